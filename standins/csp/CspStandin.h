#pragma once
// Test stand-in for the smart card CSP, which Wine does not have. Linked as
// objects into a test program, it defines the import pointers
// __imp_CryptAcquireContextW, __imp_CryptGetProvParam and
// __imp_CryptReleaseContext. Calls for the stand-in's CSP name (compared
// without regard to case, as CSP names are) are answered here; every other
// CSP name and every other provider handle goes to the real advapi32.
//
// The CSP answers PP_USER_CERTSTORE with a fresh real crypt32 memory store
// that holds the scripted certificates, each with its
// CERT_KEY_PROV_INFO_PROP_ID as scripted. Its provider handles and stores are
// counted until released, so a test can check that nothing stayed open.
//
// A failed CryptAcquireContextW writes kFailedProvider into the caller's
// handle, so that a caller that releases it is caught.

#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

namespace csp_standin {

inline const HCRYPTPROV kFailedProvider = 0xBADC5B;

// The checked-in test certificates (real DER, made with openssl; see
// certs/make-certs.sh). Every one is issued to CN=Test Card User.
enum class TestCert {
    LogonWithUpn,        // usages: smart card logon, client auth; UPN jdoe@corp.example.com
                         // (behind an e-mail name in the alternative name)
    LogonWithOtherUpn,   // usages: smart card logon; UPN asmith@corp.example.com
    LogonWithoutUpn,     // usages: smart card logon, client auth; no alternative name
    NoUsageExtension,    // no enhanced key usage extension at all
    EmptyUsageExtension, // an enhanced key usage extension that lists nothing
    OtherUsagesOnly,     // usages: client auth, e-mail protection; UPN jdoe@corp.example.com
    LookalikeUsages,     // usages: 1.3.6.1.4.1.311.20.2 and 1.3.6.1.4.1.311.20.2.22, near the
                         // logon usage but not it; UPN jdoe@corp.example.com
};
std::vector<BYTE> CertificateDer(TestCert cert);

// How a store certificate's key provider information is set.
enum class KeyProv {
    Container,       // CERT_KEY_PROV_INFO_PROP_ID naming container
    NullContainer,   // CERT_KEY_PROV_INFO_PROP_ID without a container name
    None,            // no key provider information
};

struct StoreCert {
    std::vector<BYTE> der;
    std::wstring container;
    KeyProv keyProv = KeyProv::Container;
    // Non-empty: these usage identifiers are also set on the store's copy as
    // its CERT_ENHKEY_USAGE_PROP_ID property (as Windows stores usages that
    // an administrator set on a certificate).
    std::vector<std::string> usageProperty;
};

StoreCert Cert(TestCert cert, std::wstring container);

struct Record {
    int acquireCalls = 0;          // for the stand-in's CSP
    int liveContexts = 0;          // acquired and not yet released
    int badReleases = 0;           // CryptReleaseContext of an unknown stand-in handle
    int storesHandedOut = 0;
    std::vector<DWORD> provTypes;  // of every acquire for the stand-in's CSP
    std::vector<DWORD> flags;
    std::vector<bool> containerGiven;  // whether a container name was passed
};

// CSP name "Microsoft Base Smart Card Crypto Provider", an empty store, no
// failures, an empty record. Outstanding handles and stores are forgotten.
void Reset();

void SetCspName(const std::wstring& name);
void SetStore(std::vector<StoreCert> certs);

// CryptAcquireContextW for the stand-in's CSP fails with error (a card that
// cannot be read, say SCARD_E_NO_SMARTCARD).
void FailAcquire(DWORD error);
// CryptGetProvParam(PP_USER_CERTSTORE) fails with error.
void FailUserStore(DWORD error);
// CryptGetProvParam(PP_USER_CERTSTORE) succeeds but hands out no store.
void HandOutNullStore();

Record Recorded();

// True when every store handed out since Reset has been closed and every
// certificate context taken from it freed. Closes the stand-in's own
// references, so call it once, at the end of a test.
bool AllStoresReleased();

}  // namespace csp_standin
