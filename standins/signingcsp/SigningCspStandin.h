#pragma once
// Test stand-in for a smart card CSP whose card signs, for programs that
// check what a certificate logon asks of the card (the Kerberos stand-in).
// Linked as objects into a test program, it defines the import pointers of
// CryptAcquireContextW, CryptReleaseContext, CryptGetUserKey,
// CryptGetKeyParam, CryptDestroyKey, CryptCreateHash, CryptDestroyHash and
// CryptSignHashW. An acquire for the stand-in's CSP name (any letter case)
// opens a context of Wine's real RSA provider holding the card's key pair,
// so hashing and signing are Wine's own; the stand-in adds what a card has
// on top: the container it answers for, the certificate behind
// KP_CERTIFICATE, and a sign gate. Every other provider goes to advapi32.
// Not to be linked together with csp_standin, which defines some of the
// same pointers.

#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

namespace signing_csp {

// The card's certificates (real DER made with openssl, see certs/). All but
// JdoeOtherKey are for the card's own key pair.
enum class CardCert {
    Jdoe,          // UPN jdoe@corp.example.com, smart card logon usage
    Asmith,        // UPN asmith@corp.example.com
    NoUpn,         // an e-mail name only, no principal name
    JdoeOtherKey,  // UPN jdoe@corp.example.com, for another key pair than the card's
    None,          // the card holds no certificate
};
std::vector<BYTE> CertificateDer(CardCert cert);

inline const wchar_t kDefaultReader[] = L"Tavlin Virtual Smart Card Reader 0";
inline const wchar_t kDefaultContainer[] = L"seldorn-logon-jdoe";

struct Record {
    int acquireCalls = 0;                // for the stand-in's CSP
    std::vector<std::wstring> containers;  // as passed, "" for none
    std::vector<DWORD> provTypes;
    std::vector<DWORD> flags;
    int liveContexts = 0;  // acquired and not yet released
    int liveKeys = 0;      // user keys of the card not yet destroyed
    int liveHashes = 0;    // hashes on the card's context not yet destroyed
    std::vector<DWORD> keySpecs;            // of CryptGetUserKey and CryptSignHash calls
    std::vector<std::vector<BYTE>> signedHashes;  // hash values the card was asked to sign
};

// CSP name "Microsoft Base Smart Card Crypto Provider", the card in
// kDefaultReader with kDefaultContainer and CardCert::Jdoe, gate open, no
// failures, an empty record.
void Reset();

void SetCspName(const std::wstring& name);
// The one container the card answers for, as \\.\reader\container.
void SetCard(const std::wstring& reader, const std::wstring& container);
void SetCertificate(CardCert cert);
// CryptAcquireContextW for the card fails with error (say SCARD_E_NO_SMARTCARD).
void FailAcquire(DWORD error);
// A closed gate: CryptSignHashW on the card fails with SCARD_W_SECURITY_VIOLATION.
void CloseSignGate(bool closed);

Record Recorded();

}  // namespace signing_csp
