/*
 * Plays a smart card provider behind three CryptoAPI functions, so that a test can script the
 * certificates on a card and the failures in reaching them. An acquire under the scripted provider
 * name issues a handle of our own; later calls are told apart by that handle, and everything else
 * goes to the real advapi32. Asking such a handle for the user store builds a new memory store
 * from the script. The record and the kept store references then show whether the caller released
 * what it got. All state sits in one Csp object under its lock.
 */
#include "CspStandin.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace csp_standin {

namespace {

// Generated from certs/*.der at configure time: kLogonUpnDer and so on.
#include "CspStandinCertificates.inc"

using AcquireFn = decltype(&CryptAcquireContextW);
using GetParamFn = decltype(&CryptGetProvParam);
using ReleaseFn = decltype(&CryptReleaseContext);

// The real advapi32 functions, for every provider that is not ours.
template <typename Fn>
Fn RealAdvapi(const char* name) {
    static HMODULE advapi = LoadLibraryW(L"advapi32.dll");
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(advapi, name)));
}

// The helpers that take a Csp do not lock; their caller must already hold lock, which is not
// recursive.
struct Csp {
    std::mutex lock;
    std::wstring name = L"Microsoft Base Smart Card Crypto Provider";
    std::vector<StoreCert> certs;
    DWORD acquireError = 0;
    DWORD storeError = 0;
    bool nullStore = false;
    Record record;
    // One heap byte per handle, so our handles never equal a real provider's.
    std::set<HCRYPTPROV> providers;
    // Slots outlive the release of their handle. That keeps the address from being issued again
    // and lets WasOurs recognise a second release.
    std::vector<std::unique_ptr<char>> handleSlots;
    std::vector<HCERTSTORE> keptStores;
};

Csp& TheCsp() {
    // Built on first use, so calls made while other objects are still being initialised find it
    // ready.
    static Csp csp;
    return csp;
}

bool IsOurs(Csp& c, HCRYPTPROV provider) { return c.providers.count(provider) != 0; }

// A handle that we issued and that was released already.
bool WasOurs(Csp& c, HCRYPTPROV provider) {
    for (const auto& slot : c.handleSlots) {
        if (reinterpret_cast<HCRYPTPROV>(slot.get()) == provider) return true;
    }
    return false;
}

bool SameCspName(const std::wstring& a, const wchar_t* b) {
    // The comparison ignores case. A null provider name never matches, so a request for a default
    // provider goes to advapi32.
    return b != nullptr && CompareStringOrdinal(a.c_str(), -1, b, -1, TRUE) == CSTR_EQUAL;
}

bool AddCertificate(HCERTSTORE store, const StoreCert& cert, const std::wstring& cspName) {
    PCCERT_CONTEXT added = nullptr;
    // Adding always, without a duplicate check, lets a script hold the same certificate twice. The
    // properties below are set on the returned context, which is the store's own copy.
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, cert.der.data(),
                                          static_cast<DWORD>(cert.der.size()), CERT_STORE_ADD_ALWAYS,
                                          &added)) {
        return false;
    }
    bool ok = true;
    if (cert.keyProv != KeyProv::None) {
        CRYPT_KEY_PROV_INFO info = {};
        // A key that is present but not of the Container kind gets provider information with a
        // null container name.
        info.pwszContainerName =
            cert.keyProv == KeyProv::Container ? const_cast<LPWSTR>(cert.container.c_str()) : nullptr;
        info.pwszProvName = const_cast<LPWSTR>(cspName.c_str());
        // The same type that StandinAcquireContext insists on, so a caller that follows this
        // information back to the provider is accepted.
        info.dwProvType = PROV_RSA_FULL;
        info.dwKeySpec = AT_KEYEXCHANGE;
        ok = CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info) != FALSE;
    }
    // This sets the usage property, which is separate from the usage extension inside the
    // certificate. An empty list leaves the property unset.
    if (ok && !cert.usageProperty.empty()) {
        std::vector<LPSTR> ids;
        for (const std::string& id : cert.usageProperty) ids.push_back(const_cast<LPSTR>(id.c_str()));
        CERT_ENHKEY_USAGE usage = {static_cast<DWORD>(ids.size()), ids.data()};
        ok = CertSetEnhancedKeyUsage(added, &usage) != FALSE;
    }
    // A context still held here would keep the store open and make AllStoresReleased report a leak
    // that is not the caller's.
    CertFreeCertificateContext(added);
    return ok;
}

// A fresh memory store that enumerates the scripted certificates in script
// order; null on failure. Wine's memory store enumerates the certificate
// added last first, so they are added from the back.
HCERTSTORE BuildStore(const std::vector<StoreCert>& certs, const std::wstring& cspName) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (store == nullptr) return nullptr;
    // For a script of A, B, C the order of adding is C, B, A, and enumeration then gives A, B, C.
    for (auto cert = certs.rbegin(); cert != certs.rend(); ++cert) {
        if (!AddCertificate(store, *cert, cspName)) {
            CertCloseStore(store, 0);
            return nullptr;
        }
    }
    return store;
}

std::vector<BYTE> Bytes(const BYTE* data, size_t size) { return std::vector<BYTE>(data, data + size); }

}  // namespace

std::vector<BYTE> CertificateDer(TestCert cert) {
    switch (cert) {
    case TestCert::LogonWithUpn: return Bytes(kLogonUpnDer, sizeof(kLogonUpnDer));
    case TestCert::LogonWithOtherUpn: return Bytes(kLogonOtherUpnDer, sizeof(kLogonOtherUpnDer));
    case TestCert::LogonWithoutUpn: return Bytes(kLogonNoUpnDer, sizeof(kLogonNoUpnDer));
    case TestCert::NoUsageExtension: return Bytes(kNoUsageDer, sizeof(kNoUsageDer));
    case TestCert::EmptyUsageExtension: return Bytes(kEmptyUsageDer, sizeof(kEmptyUsageDer));
    case TestCert::OtherUsagesOnly: return Bytes(kOtherUsagesDer, sizeof(kOtherUsagesDer));
    case TestCert::LookalikeUsages: return Bytes(kLookalikeUsagesDer, sizeof(kLookalikeUsagesDer));
    }
    // Reached only by a value outside the enumerators; the result is then empty.
    return {};
}

StoreCert Cert(TestCert cert, std::wstring container) {
    return StoreCert{CertificateDer(cert), std::move(container), KeyProv::Container, {}};
}

void Reset() {
    Csp& c = TheCsp();
    std::lock_guard<std::mutex> guard(c.lock);
    c.name = L"Microsoft Base Smart Card Crypto Provider";
    c.certs.clear();
    c.acquireError = 0;
    c.storeError = 0;
    c.nullStore = false;
    c.record = Record();
    // Handles and stores from before are forgotten. A handle used after this is taken for a
    // foreign one and sent to advapi32, and AllStoresReleased has to be asked first if its answer
    // is to cover the earlier stores.
    c.providers.clear();
    c.handleSlots.clear();
    c.keptStores.clear();
}

void SetCspName(const std::wstring& name) {
    Csp& c = TheCsp();
    std::lock_guard<std::mutex> guard(c.lock);
    // Decides only which later acquires are ours and what new stores name as provider; handles
    // already issued stay valid.
    c.name = name;
}

void SetStore(std::vector<StoreCert> certs) {
    Csp& c = TheCsp();
    std::lock_guard<std::mutex> guard(c.lock);
    // Stores already handed out keep their contents, as each one is built when it is requested.
    c.certs = std::move(certs);
}

void FailAcquire(DWORD error) {
    Csp& c = TheCsp();
    std::lock_guard<std::mutex> guard(c.lock);
    c.acquireError = error;
}

void FailUserStore(DWORD error) {
    Csp& c = TheCsp();
    std::lock_guard<std::mutex> guard(c.lock);
    c.storeError = error;
}

void HandOutNullStore() {
    Csp& c = TheCsp();
    std::lock_guard<std::mutex> guard(c.lock);
    c.nullStore = true;
}

Record Recorded() {
    Csp& c = TheCsp();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.record;
}

bool AllStoresReleased() {
    Csp& c = TheCsp();
    std::lock_guard<std::mutex> guard(c.lock);
    bool released = true;
    for (HCERTSTORE store : c.keptStores) {
        // Fails with CRYPT_E_PENDING_CLOSE while another reference to the
        // store, or a certificate context taken from it, is still held.
        if (!CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG)) released = false;
    }
    // Each close gave up our reference even when it reported a pending one, so the list must not
    // be walked again. A second call therefore returns true unless new stores were handed out.
    c.keptStores.clear();
    return released;
}

}  // namespace csp_standin

using namespace csp_standin;

namespace {

BOOL WINAPI StandinAcquireContext(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                                  DWORD dwProvType, DWORD dwFlags) {
    Csp& c = TheCsp();
    std::unique_lock<std::mutex> guard(c.lock);
    if (!SameCspName(c.name, szProvider)) {
        guard.unlock();
        return RealAdvapi<AcquireFn>("CryptAcquireContextW")(phProv, szContainer, szProvider, dwProvType,
                                                              dwFlags);
    }
    // Recorded before any check, so failed calls count too. The three lists grow together: the
    // same index in each belongs to the same call.
    ++c.record.acquireCalls;
    c.record.provTypes.push_back(dwProvType);
    c.record.flags.push_back(dwFlags);
    c.record.containerGiven.push_back(szContainer != nullptr);
    DWORD error = c.acquireError;
    // Faults in the arguments override the scripted error, so a wrong provider type is reported as
    // such even while FailAcquire is in force.
    if (phProv == nullptr) {
        error = ERROR_INVALID_PARAMETER;
    } else if (dwProvType != PROV_RSA_FULL) {
        error = static_cast<DWORD>(NTE_PROV_TYPE_NO_MATCH);
    }
    if (error != 0) {
        // The output gets a recognisable value on failure, so a caller that releases it anyway
        // shows up in badReleases.
        if (phProv != nullptr) *phProv = kFailedProvider;
        SetLastError(error);
        return FALSE;
    }
    c.handleSlots.push_back(std::make_unique<char>());
    const HCRYPTPROV provider = reinterpret_cast<HCRYPTPROV>(c.handleSlots.back().get());
    c.providers.insert(provider);
    ++c.record.liveContexts;
    *phProv = provider;
    return TRUE;
}

BOOL WINAPI StandinGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                DWORD dwFlags) {
    Csp& c = TheCsp();
    std::unique_lock<std::mutex> guard(c.lock);
    if (!IsOurs(c, hProv)) {
        guard.unlock();
        return RealAdvapi<GetParamFn>("CryptGetProvParam")(hProv, dwParam, pbData, pdwDataLen, dwFlags);
    }
    if (dwParam != PP_USER_CERTSTORE || pdwDataLen == nullptr) {
        SetLastError(static_cast<DWORD>(NTE_BAD_TYPE));
        return FALSE;
    }
    // Comes before the size query, so a scripted failure already hits a caller that first asks for
    // the size.
    if (c.storeError != 0) {
        SetLastError(c.storeError);
        return FALSE;
    }
    // The usual two-step protocol: a null buffer only reports the size of a store handle, and
    // builds and records nothing.
    if (pbData == nullptr) {
        *pdwDataLen = sizeof(HCERTSTORE);
        return TRUE;
    }
    if (*pdwDataLen < sizeof(HCERTSTORE)) {
        *pdwDataLen = sizeof(HCERTSTORE);
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    HCERTSTORE store = nullptr;
    // With a null store scripted, the call still succeeds but hands out a null handle, which is
    // neither kept nor counted.
    if (!c.nullStore) {
        store = BuildStore(c.certs, c.name);
        if (store == nullptr) {
            SetLastError(static_cast<DWORD>(NTE_FAIL));
            return FALSE;
        }
        // Our own reference tells later whether the caller let go of the store.
        c.keptStores.push_back(CertDuplicateStore(store));
        ++c.record.storesHandedOut;
    }
    *reinterpret_cast<HCERTSTORE*>(pbData) = store;
    *pdwDataLen = sizeof(HCERTSTORE);
    return TRUE;
}

BOOL WINAPI StandinReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    Csp& c = TheCsp();
    std::unique_lock<std::mutex> guard(c.lock);
    if (IsOurs(c, hProv)) {
        // Only the live entry goes; the slot stays, so that releasing the same handle again falls
        // into the branch below.
        c.providers.erase(hProv);
        --c.record.liveContexts;
        return TRUE;
    }
    // Kept away from advapi32, which did not issue these values. An acquire followed by two
    // releases ends with liveContexts back where it was and one bad release.
    if (hProv == kFailedProvider || WasOurs(c, hProv)) {
        ++c.record.badReleases;
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    guard.unlock();
    return RealAdvapi<ReleaseFn>("CryptReleaseContext")(hProv, dwFlags);
}

}  // namespace

extern "C" {
// The three pointers belong together: a handle issued by the first means nothing to the real
// versions of the other two.
AcquireFn __imp_CryptAcquireContextW = StandinAcquireContext;
GetParamFn __imp_CryptGetProvParam = StandinGetProvParam;
ReleaseFn __imp_CryptReleaseContext = StandinReleaseContext;
}
