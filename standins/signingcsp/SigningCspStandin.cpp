/*
 * Plays a signing smart card on top of a real RSA provider: an acquire for the card's CSP name
 * yields a real context with the card's key imported, and the handles derived from it are
 * remembered. Later calls look their handle up in those sets; a known one gets the card's
 * behaviour and is recorded, an unknown one goes to advapi32. Settings, handle sets and record
 * share one Card under one mutex. Reset must run first, because the CSP name, reader and container
 * are empty until it or the setters fill them.
 */
#include "SigningCspStandin.h"

#include <cstring>
#include <mutex>
#include <set>

namespace signing_csp {

namespace {

// Generated from certs/ at configure time: kCardKey, kJdoeDer and so on.
#include "SigningCspFiles.inc"

template <typename Fn>
Fn RealAdvapi(const char* name) {
    static HMODULE advapi = LoadLibraryW(L"advapi32.dll");
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(advapi, name)));
}
#define REAL(fn) RealAdvapi<decltype(&fn)>(#fn)

// The handle sets decide whether a call concerns the card; the live counts in the record move
// together with them.
struct Card {
    std::mutex lock;
    std::wstring cspName;
    std::wstring reader;
    std::wstring container;
    CardCert cert = CardCert::Jdoe;
    DWORD acquireError = 0;
    bool gateClosed = false;
    Record record;
    std::set<HCRYPTPROV> contexts;
    std::set<HCRYPTKEY> keys;
    std::set<HCRYPTHASH> hashes;
};

Card& TheCard() {
    static Card card;
    return card;
}

std::vector<BYTE> Bytes(const BYTE* data, size_t size) { return std::vector<BYTE>(data, data + size); }

// Ordinal comparison that ignores case. A null name, meaning the default provider, never matches.
bool SameName(const std::wstring& a, const wchar_t* b) {
    return b != nullptr && CompareStringOrdinal(a.c_str(), -1, b, -1, TRUE) == CSTR_EQUAL;
}

// A context of Wine's RSA provider that holds the card's key pair as its
// exchange key.
BOOL OpenCardContext(HCRYPTPROV* context) {
    BYTE* blob = nullptr;
    DWORD blobSize = 0;
    // Turns the encoded private key into a key blob that CryptImportKey accepts. The buffer is
    // allocated by the decoder and has to be released with LocalFree.
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, kCardKey, sizeof(kCardKey),
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob, &blobSize)) {
        return FALSE;
    }
    // The algorithm in the blob decides which slot the imported pair fills; this one makes it the
    // exchange key, which is then found under AT_KEYEXCHANGE.
    reinterpret_cast<BLOBHEADER*>(blob)->aiKeyAlg = CALG_RSA_KEYX;
    HCRYPTPROV provider = 0;
    // A verify context has no stored key container, so the imported key disappears with the
    // context and nothing is left on disk.
    BOOL ok = REAL(CryptAcquireContextW)(&provider, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                         CRYPT_VERIFYCONTEXT);
    HCRYPTKEY imported = 0;
    if (ok) ok = CryptImportKey(provider, blob, blobSize, 0, 0, &imported);
    // The blob holds the private key in the clear, so it is wiped before being freed, whether or
    // not the import worked.
    SecureZeroMemory(blob, blobSize);
    LocalFree(blob);
    // Releases only the handle; the pair stays in the context, where GetUserKey and SignHash find
    // it.
    if (imported) REAL(CryptDestroyKey)(imported);
    if (!ok) {
        // Saved because releasing the provider may overwrite the last error.
        const DWORD error = GetLastError();
        if (provider) REAL(CryptReleaseContext)(provider, 0);
        SetLastError(error);
        return FALSE;
    }
    *context = provider;
    return TRUE;
}

BOOL WINAPI AcquireContext(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                           DWORD dwProvType, DWORD dwFlags) {
    Card& c = TheCard();
    std::unique_lock<std::mutex> guard(c.lock);
    // Requests for other providers are forwarded unrecorded, with the lock released first.
    if (!SameName(c.cspName, szProvider)) {
        guard.unlock();
        return REAL(CryptAcquireContextW)(phProv, szContainer, szProvider, dwProvType, dwFlags);
    }
    ++c.record.acquireCalls;
    c.record.containers.push_back(szContainer ? szContainer : L"");
    c.record.provTypes.push_back(dwProvType);
    c.record.flags.push_back(dwFlags);
    // Argument errors outrank the script: a null phProv or a wrong provider type replaces a
    // scripted error. The script in turn outranks the container check, so a missing card is
    // reported even for a wrong container.
    DWORD error = c.acquireError;
    if (phProv == nullptr) {
        error = ERROR_INVALID_PARAMETER;
    } else if (dwProvType != PROV_RSA_FULL) {
        // The card insists on PROV_RSA_FULL from the caller, although the context behind it is
        // opened as PROV_RSA_AES.
        error = static_cast<DWORD>(NTE_PROV_TYPE_NO_MATCH);
    } else if (error == 0 && (szContainer == nullptr ||
                              L"\\\\.\\" + c.reader + L"\\" + c.container != szContainer)) {
        error = static_cast<DWORD>(NTE_BAD_KEYSET);
    }
    if (error != 0) {
        SetLastError(error);
        return FALSE;
    }
    if (!OpenCardContext(phProv)) return FALSE;
    // Entered only after the open succeeded, so failed acquires count as calls but not as live
    // contexts.
    c.contexts.insert(*phProv);
    ++c.record.liveContexts;
    return TRUE;
}

BOOL WINAPI ReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    Card& c = TheCard();
    {
        std::lock_guard<std::mutex> guard(c.lock);
        // Forgotten before the real release, because the handle value may be given out again as
        // soon as that is done. Contexts of other providers are not in the set and leave the count
        // alone.
        if (c.contexts.erase(hProv) != 0) --c.record.liveContexts;
    }
    return REAL(CryptReleaseContext)(hProv, dwFlags);
}

BOOL WINAPI GetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    Card& c = TheCard();
    std::lock_guard<std::mutex> guard(c.lock);
    if (c.contexts.count(hProv) == 0) return REAL(CryptGetUserKey)(hProv, dwKeySpec, phUserKey);
    // Recorded before the real call, so a request for a key the card lacks, such as AT_SIGNATURE,
    // is visible too.
    c.record.keySpecs.push_back(dwKeySpec);
    if (!REAL(CryptGetUserKey)(hProv, dwKeySpec, phUserKey)) return FALSE;
    c.keys.insert(*phUserKey);
    ++c.record.liveKeys;
    return TRUE;
}

BOOL WINAPI DestroyKey(HCRYPTKEY hKey) {
    Card& c = TheCard();
    {
        std::lock_guard<std::mutex> guard(c.lock);
        // Same order as in ReleaseContext: forget first, then destroy.
        if (c.keys.erase(hKey) != 0) --c.record.liveKeys;
    }
    return REAL(CryptDestroyKey)(hKey);
}

BOOL WINAPI GetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    Card& c = TheCard();
    std::unique_lock<std::mutex> guard(c.lock);
    // Other parameters, even of the card's own key, are answered by the real provider.
    if (c.keys.count(hKey) == 0 || dwParam != KP_CERTIFICATE) {
        guard.unlock();
        return REAL(CryptGetKeyParam)(hKey, dwParam, pbData, pdwDataLen, dwFlags);
    }
    // Looked up at each query, so a certificate changed by SetCertificate shows on keys that are
    // already open.
    const std::vector<BYTE> der = CertificateDer(c.cert);
    if (der.empty()) {
        SetLastError(static_cast<DWORD>(SCARD_E_NO_SUCH_CERTIFICATE));
        return FALSE;
    }
    if (pdwDataLen == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The caller's capacity is saved before the needed size overwrites it. For a 900-byte
    // certificate, a null buffer returns TRUE with 900; a 500-byte buffer returns ERROR_MORE_DATA,
    // also with 900, and copies nothing.
    const DWORD capacity = *pdwDataLen;
    *pdwDataLen = static_cast<DWORD>(der.size());
    if (pbData == nullptr) return TRUE;
    if (capacity < der.size()) {
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::memcpy(pbData, der.data(), der.size());
    return TRUE;
}

BOOL WINAPI CreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
    Card& c = TheCard();
    std::lock_guard<std::mutex> guard(c.lock);
    if (!REAL(CryptCreateHash)(hProv, Algid, hKey, dwFlags, phHash)) return FALSE;
    // The hash belongs to the card if its context does. This membership is what later sends
    // SignHash through the gate.
    if (c.contexts.count(hProv) != 0) {
        c.hashes.insert(*phHash);
        ++c.record.liveHashes;
    }
    return TRUE;
}

BOOL WINAPI DestroyHash(HCRYPTHASH hHash) {
    Card& c = TheCard();
    {
        std::lock_guard<std::mutex> guard(c.lock);
        // Hashes of other providers are not in the set, so destroying them does not change the
        // count.
        if (c.hashes.erase(hHash) != 0) --c.record.liveHashes;
    }
    return REAL(CryptDestroyHash)(hHash);
}

BOOL WINAPI SignHash(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                     BYTE* pbSignature, DWORD* pdwSigLen) {
    Card& c = TheCard();
    std::unique_lock<std::mutex> guard(c.lock);
    if (c.hashes.count(hHash) == 0) {
        guard.unlock();
        return REAL(CryptSignHashW)(hHash, dwKeySpec, szDescription, dwFlags, pbSignature, pdwSigLen);
    }
    // Checked before the size query is told apart, so a closed gate refuses that as well.
    if (c.gateClosed) {
        SetLastError(static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
        return FALSE;
    }
    // A null buffer only asks for the signature length. Skipping it means the usual pair of calls,
    // length and then signature, is recorded as one signing.
    if (pbSignature != nullptr) {
        c.record.keySpecs.push_back(dwKeySpec);
        // Room for 64 bytes, the length of a SHA-512 value; shorter hashes report their own size.
        BYTE value[64];
        DWORD size = sizeof(value);
        // Reading the value finishes the hash, so no more data can be added to it; signing would
        // finish it anyway.
        if (CryptGetHashParam(hHash, HP_HASHVAL, value, &size, 0))
            c.record.signedHashes.push_back(Bytes(value, size));
    }
    return REAL(CryptSignHashW)(hHash, dwKeySpec, szDescription, dwFlags, pbSignature, pdwSigLen);
}

}  // namespace

// Touches no shared state and takes no lock, which lets GetKeyParam call it while holding one. An
// empty result means the card has no certificate.
std::vector<BYTE> CertificateDer(CardCert cert) {
    switch (cert) {
    case CardCert::Jdoe: return Bytes(kJdoeDer, sizeof(kJdoeDer));
    case CardCert::Asmith: return Bytes(kAsmithDer, sizeof(kAsmithDer));
    case CardCert::NoUpn: return Bytes(kNoUpnDer, sizeof(kNoUpnDer));
    case CardCert::JdoeOtherKey: return Bytes(kJdoeOtherKeyDer, sizeof(kJdoeOtherKeyDer));
    case CardCert::None: return {};
    }
    return {};
}

// Open handles are forgotten, not released. Used afterwards, they are treated as another
// provider's, so closing them does not disturb the new counts.
void Reset() {
    Card& c = TheCard();
    std::lock_guard<std::mutex> guard(c.lock);
    c.cspName = L"Microsoft Base Smart Card Crypto Provider";
    c.reader = kDefaultReader;
    c.container = kDefaultContainer;
    c.cert = CardCert::Jdoe;
    c.acquireError = 0;
    c.gateClosed = false;
    c.record = Record();
    c.contexts.clear();
    c.keys.clear();
    c.hashes.clear();
}

// Affects later acquires only; contexts that are already open remain the card's.
void SetCspName(const std::wstring& name) {
    std::lock_guard<std::mutex> guard(TheCard().lock);
    TheCard().cspName = name;
}

void SetCard(const std::wstring& reader, const std::wstring& container) {
    std::lock_guard<std::mutex> guard(TheCard().lock);
    TheCard().reader = reader;
    TheCard().container = container;
}

void SetCertificate(CardCert cert) {
    std::lock_guard<std::mutex> guard(TheCard().lock);
    TheCard().cert = cert;
}

// Stays in force for later acquires; an error of 0 lifts it.
void FailAcquire(DWORD error) {
    std::lock_guard<std::mutex> guard(TheCard().lock);
    TheCard().acquireError = error;
}

// Takes effect on the next signing, including for hashes created earlier; false opens the gate
// again.
void CloseSignGate(bool closed) {
    std::lock_guard<std::mutex> guard(TheCard().lock);
    TheCard().gateClosed = closed;
}

// A copy taken under the lock, unaffected by later calls.
Record Recorded() {
    std::lock_guard<std::mutex> guard(TheCard().lock);
    return TheCard().record;
}

}  // namespace signing_csp

extern "C" {
// C linkage gives these pointers the names that dllimport calls refer to. CryptImportKey and
// CryptGetHashParam are not replaced, so the code above can call them plainly.
decltype(&CryptAcquireContextW) __imp_CryptAcquireContextW = signing_csp::AcquireContext;
decltype(&CryptReleaseContext) __imp_CryptReleaseContext = signing_csp::ReleaseContext;
decltype(&CryptGetUserKey) __imp_CryptGetUserKey = signing_csp::GetUserKey;
decltype(&CryptDestroyKey) __imp_CryptDestroyKey = signing_csp::DestroyKey;
decltype(&CryptGetKeyParam) __imp_CryptGetKeyParam = signing_csp::GetKeyParam;
decltype(&CryptCreateHash) __imp_CryptCreateHash = signing_csp::CreateHash;
decltype(&CryptDestroyHash) __imp_CryptDestroyHash = signing_csp::DestroyHash;
decltype(&CryptSignHashW) __imp_CryptSignHashW = signing_csp::SignHash;
}
