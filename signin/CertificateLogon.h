#pragma once
// The sign-in engine's last step: make sure the virtual card is armed for the
// account, find the reader, card and logon container, check whose card it
// is, look up the Kerberos package and pack a KERB_CERTIFICATE_LOGON (byte
// offsets in place of pointers) with an empty PIN: the armed card needs none.

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

struct FidoTapState;

// On success *buf holds the credential in task memory (CoTaskMemAlloc), now
// the caller's. On failure *buf is null, *size and *authPackage are 0 and
// *err (when err is given) holds a sentence for the user.
// preArmedUpn non-empty: the card was provisioned and armed in this sign-in.
// Otherwise a valid tap is completed, or a fresh touch is taken with pinUtf8.
// *resolvedUpn receives the account that arming named, also on a refusal.
// A domain or user name longer than 32766 characters does not fit the
// credential's 16-bit counts and is refused (0x8007089A), never cut.
HRESULT BuildCertificateLogon(const std::wstring& domain, const std::wstring& user, BYTE** buf,
                              ULONG* size, ULONG* authPackage, std::wstring* err,
                              const std::wstring* preArmedUpn, const std::string& pinUtf8,
                              std::wstring* resolvedUpn, FidoTapState* tap,
                              const std::function<void()>* onTapped);

// A KERB_SMARTCARD_CSP_INFO block: the 40-byte header, then the name pool
// (two NULs, then each name with its NUL), offsets counted in characters.
std::vector<BYTE> BuildCspInfo(const std::wstring& card, const std::wstring& reader,
                               const std::wstring& container, const std::wstring& csp);

// Records the pool's current length as offset, then appends text and a NUL.
void AppendCspString(std::vector<wchar_t>& pool, const std::wstring& text, ULONG& offset);

// The Kerberos package id through an untrusted LSA connection. Each NTSTATUS
// becomes an HRESULT with HRESULT_FROM_NT; *authPackage is set only on
// success.
HRESULT RetrieveAuthPackage(ULONG* authPackage);
