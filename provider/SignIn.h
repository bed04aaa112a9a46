#pragma once
// The sign-in core of a tile: from the click on Sign In to a packed
// certificate logon wrapped for LogonUI.

#include <windows.h>

#include <CredentialProvider.h>

#include <string>

class CCredential;

// Always S_OK. The outcome is the response: CPGSR_RETURN_CREDENTIAL_FINISHED
// with a filled serialization (its buffer now the caller's), or
// CPGSR_NO_CREDENTIAL_NOT_FINISHED with a zeroed serialization and the reason
// or a prompt on the tile's status line. The optional text and icon are
// cleared and left so. Blocks for the whole sign-in: run it off LogonUI's
// thread.
HRESULT RunSignIn(CCredential* tile, CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization,
                  PWSTR* optionalText, CREDENTIAL_PROVIDER_STATUS_ICON* optionalIcon);

// Zeroes the characters of both PIN copies in place; lengths and buffers stay.
void WipePinCopies(std::wstring* pinCopy, std::string* pinUtf8);

// The tile's PIN as the sign-in core holds it for one call: wide and UTF-8
// (empty for an empty or absent PIN). Both are made where they live, never
// moved, and zeroed on every way out of the call.
struct PinCopies {
    std::wstring wide;
    std::string utf8;

    explicit PinCopies(const wchar_t* pin);
    ~PinCopies();
    PinCopies(const PinCopies&) = delete;
    PinCopies& operator=(const PinCopies&) = delete;
    void Wipe();
};

// The host part of a server URL: everything up to and including the first
// "://" dropped, then cut before the first ':' or '/'.
std::wstring HostFromUrl(std::wstring url);
