// The smart card CSP: a CryptoAPI provider DLL, registered under the name the
// sign-in asks for, that reaches the signing card through WinSCard. It reads
// the card's logon certificate and container and has the card sign hashes;
// hashing itself is done by the system's RSA provider. Every other entry
// point fails with NTE_NOT_SUPPORTED.

#include <windows.h>
#include <wincrypt.h>
#include <winscard.h>

#include <SigningCard.h>
#include <UniqueHandle.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// The provider table's description of the caller (published layout).
struct VTableProvStruc {
    // The code reads only pszProvName, but the fields before it must keep their order and size,
    // because the caller fills the structure in.
    DWORD Version;
    FARPROC FuncVerifyImage;
    FARPROC FuncReturnhWnd;
    DWORD dwProvType;
    BYTE* pbContextInfo;
    DWORD cbContextInfo;
    LPSTR pszProvName;
};

// Used when the caller's table gives no provider name.
constexpr char kDefaultName[] = "Microsoft Base Smart Card Crypto Provider";

// One card connection, found by reader and container.
class CardSession {
public:
    // Opens the reader in shared mode, so other programs can use the card too. The protocol header
    // sent with each command must match the protocol agreed on here, so pci_ is set from it; Send
    // and the methods built on it need a successful Open first.
    LONG Open(const std::wstring& reader) {
        LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, context_.put());
        if (rc != SCARD_S_SUCCESS) return rc;
        DWORD protocol = 0;
        rc = SCardConnectW(context_.get(), reader.c_str(), SCARD_SHARE_SHARED,
                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, card_.put(), &protocol);
        pci_ = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
        return rc;
    }
    // One command; false when the transmission failed. The status word is
    // split off the data.
    bool Send(const Bytes& command, Bytes& data, WORD& sw) {
        // A short command returns at most 256 data bytes and two status bytes, which fits with
        // room to spare.
        BYTE answer[600];
        DWORD length = sizeof answer;
        if (SCardTransmit(card_.get(), pci_, command.data(), static_cast<DWORD>(command.size()),
                          nullptr, answer, &length) != SCARD_S_SUCCESS ||
            length < 2)
            return false;
        // An answer ending in 90 00 gives 0x9000. An answer of exactly two bytes is valid and
        // leaves data empty.
        sw = static_cast<WORD>((answer[length - 2] << 8) | answer[length - 1]);
        data.assign(answer, answer + length - 2);
        return true;
    }
    bool Select() {
        // SELECT with 0x04 as its first parameter picks an application by its identifier; the
        // fifth byte is the identifier's length. The other commands are meant for this
        // application, so it has to be selected first.
        Bytes command = {0x00, card::kInsSelect, 0x04, 0x00, sizeof card::kApplicationId};
        command.insert(command.end(), std::begin(card::kApplicationId),
                       std::end(card::kApplicationId));
        Bytes data;
        WORD sw = 0;
        return Send(command, data, sw) && sw == card::kSwOk;
    }
    bool Container(std::string& name) {
        Bytes data;
        WORD sw = 0;
        // The last byte is the expected length, where 0x00 asks for up to 256 bytes. The answer's
        // bytes become the name as they are, with no terminator taken off.
        if (!Send({0x80, card::kInsGetData, 0x00, 0x00, 0x00}, data, sw) || sw != card::kSwOk)
            return false;
        name.assign(data.begin(), data.end());
        return true;
    }
    // Reads blocks of up to 256 bytes, using the size so far as the next offset, until a block
    // comes back short. A 700-byte certificate takes reads at 0, 256 and 512, which return 256,
    // 256 and 188 bytes. A length of exactly 512 needs a third read, which the card must answer
    // with success and no data.
    bool Certificate(Bytes& der) {
        der.clear();
        for (;;) {
            const size_t offset = der.size();
            // The offset travels in two bytes, high byte first (256 is sent as 01 00), so nothing
            // beyond 0xFFFF can be addressed.
            if (offset > 0xFFFF) return false;
            Bytes data;
            WORD sw = 0;
            if (!Send({0x00, card::kInsReadBinary, static_cast<BYTE>(offset >> 8),
                       static_cast<BYTE>(offset & 0xFF), 0x00},
                      data, sw) ||
                sw != card::kSwOk)
                return false;
            der.insert(der.end(), data.begin(), data.end());
            // A card that returns success but no bytes at all counts as having no certificate.
            if (data.size() < 256) return !der.empty();
        }
    }

private:
    seldorn::UniqueSCardContext context_;
    seldorn::UniqueSCardConnection card_;
    LPCSCARD_IO_REQUEST pci_ = SCARD_PCI_T1;
};

// Where the card was found and what it holds.
struct CardFound {
    std::wstring reader;
    std::string container;
    Bytes certificate;
};

// The first reader (or the named one) whose card carries our application and
// the asked-for container (any, when none is asked for).
DWORD FindCard(const std::wstring& readerWanted, const std::string& containerWanted,
               CardFound& found) {
    // Serves only to list the readers; each CardSession below establishes a context of its own.
    seldorn::UniqueSCardContext context;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, context.put()) !=
        SCARD_S_SUCCESS)
        return static_cast<DWORD>(SCARD_E_NO_SERVICE);
    seldorn::SCardAutoList readers(context.get());
    if (SCardListReadersW(context.get(), nullptr, readers.buffer(), readers.length()) !=
            SCARD_S_SUCCESS ||
        readers.text() == nullptr)
        return static_cast<DWORD>(SCARD_E_NO_READERS_AVAILABLE);
    // The reason reported if no reader is tried. After that each rejected reader overwrites it, so
    // the caller sees the last reason: a wrong container in the first reader and no card in the
    // second give SCARD_E_NO_SMARTCARD.
    DWORD result = static_cast<DWORD>(readerWanted.empty() ? SCARD_E_NO_SMARTCARD
                                                           : SCARD_E_UNKNOWN_READER);
    // The list is a run of terminated names closed by an empty one, so each step skips a name and
    // its terminator.
    for (const wchar_t* name = readers.text(); *name != L'\0'; name += wcslen(name) + 1) {
        if (!readerWanted.empty() && readerWanted != name) continue;
        // Lives for one round, so the card is let go again even when it is the one chosen.
        // CPSignHash connects anew from the stored reader name.
        CardSession session;
        if (session.Open(name) != SCARD_S_SUCCESS || !session.Select()) {
            result = static_cast<DWORD>(SCARD_E_NO_SMARTCARD);
            continue;
        }
        std::string container;
        Bytes certificate;
        if (!session.Container(container) || !session.Certificate(certificate)) {
            result = static_cast<DWORD>(SCARD_E_COMM_DATA_LOST);
            continue;
        }
        if (!containerWanted.empty() && containerWanted != container) {
            result = static_cast<DWORD>(NTE_BAD_KEYSET);
            continue;
        }
        found = {name, container, std::move(certificate)};
        return ERROR_SUCCESS;
    }
    return result;
}

// Converts from the ANSI code page in two passes, the first for the length. Empty text returns
// early because MultiByteToWideChar treats a source length of 0 as an error.
std::wstring Widen(const std::string& text) {
    if (text.empty()) return {};
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

// What CPAcquireContext learned, kept until CPReleaseContext. The certificate and container are
// copies from that moment; no card connection is held open.
struct Provider {
    std::string name;  // the name the provider was registered and acquired under
    CardFound card;
    seldorn::UniqueCryptProv hashing;  // the system's RSA provider, for hashes only
};
// The algorithm is kept beside the system's hash because the card's sign command needs its code.
struct Hash {
    seldorn::UniqueCryptHash hash;
    ALG_ID algorithm;
};
// Holds no key material. CPSignHash goes by the key spec it is given and does not look at key
// handles.
struct Key {
    DWORD keySpec;
};

// Live handles, so that a stale or foreign one fails cleanly.
template <typename T>
class Handles {
public:
    // The handle is the object's address, taken before the pointer is moved. The set owns the
    // object from here on, and its address stays the same until Remove.
    ULONG_PTR Add(std::unique_ptr<T> object) {
        std::lock_guard<std::mutex> guard(lock_);
        const ULONG_PTR handle = reinterpret_cast<ULONG_PTR>(object.get());
        objects_.insert(std::move(object));
        return handle;
    }
    // Compares addresses and does not dereference the caller's value, so an arbitrary number
    // simply isn't found. The lock is released on return, so the pointer is good only until the
    // same handle is removed.
    T* Find(ULONG_PTR handle) {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& object : objects_)
            if (reinterpret_cast<ULONG_PTR>(object.get()) == handle) return object.get();
        return nullptr;
    }
    bool Remove(ULONG_PTR handle) {
        // Declared before the guard and so destroyed after it: the object's destructor, which may
        // call into the system, runs with the lock already released.
        std::unique_ptr<T> gone;
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = objects_.begin(); it != objects_.end(); ++it) {
            if (reinterpret_cast<ULONG_PTR>(it->get()) == handle) {
                // Elements of a set are const, hence the cast. The emptied pointer would break the
                // set's order, but erasing by iterator does no comparison and follows at once.
                gone = std::move(const_cast<std::unique_ptr<T>&>(*it));
                objects_.erase(it);
                return true;
            }
        }
        return false;
    }

private:
    std::mutex lock_;
    std::set<std::unique_ptr<T>> objects_;
};

// One table for each type, so a hash handle passed as a provider is not found. They are shared by
// all threads of the process, each under its own lock.
Handles<Provider> g_providers;
Handles<Hash> g_hashes;
Handles<Key> g_keys;

// Lets an entry point set the last error and return FALSE in one statement.
BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Copies a result out the CryptoAPI way: size query, ERROR_MORE_DATA.
BOOL CopyOut(const void* data, DWORD size, BYTE* buffer, DWORD* length) {
    if (length == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (buffer == nullptr) {
        *length = size;
        return TRUE;
    }
    // The needed size is reported along with the error: 900 bytes for a 512-byte buffer sets
    // *length to 900 and copies nothing.
    if (*length < size) {
        *length = size;
        return Fail(ERROR_MORE_DATA);
    }
    memcpy(buffer, data, size);
    *length = size;
    return TRUE;
}

// "\\.\reader\container", "\\.\reader\" or a bare container name.
void SplitContainer(const char* text, std::wstring& reader, std::string& container) {
    reader.clear();
    container.clear();
    if (text == nullptr) return;
    std::string name(text);
    if (name.rfind("\\\\.\\", 0) == 0) {
        // The search starts behind the four-character prefix. "\\.\Reader 0\logon" gives reader
        // "Reader 0" and container "logon"; without another backslash the whole rest is the reader
        // and the container stays empty, which FindCard takes as any.
        const size_t end = name.find('\\', 4);
        reader = Widen(name.substr(4, end == std::string::npos ? std::string::npos : end - 4));
        if (end != std::string::npos) container = name.substr(end + 1);
    } else {
        container = name;
    }
}

// Builds an in-memory store with the card's certificate and attaches the names of the provider and
// container, so that whoever picks the certificate can find its private key through this provider.
// The caller owns the returned store; null means failure, with the reason left in the last error.
HCERTSTORE UserCertStore(const Provider& provider) {
    seldorn::UniqueCertStore store(
        CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!store) return nullptr;
    PCCERT_CONTEXT added = nullptr;
    if (!CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING,
                                          provider.card.certificate.data(),
                                          static_cast<DWORD>(provider.card.certificate.size()),
                                          CERT_STORE_ADD_ALWAYS, &added))
        return nullptr;
    // The add handed out a context of its own, which has to be freed here separately from the
    // store.
    seldorn::UniqueCertContext cert(added);
    std::wstring container = Widen(provider.card.container);
    std::wstring name = Widen(provider.name);
    // Only points into container and name, so both strings must outlive the call that sets the
    // property.
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = container.data();
    info.pwszProvName = name.data();
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_KEYEXCHANGE;
    if (!CertSetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
        return nullptr;
    return store.release();
}

}  // namespace

extern "C" {

// Reads the card before it hands out a handle, even for CRYPT_VERIFYCONTEXT, so acquiring fails
// when no suitable card is present. The provider enters the table last; each earlier failure frees
// it and leaves *phProv untouched.
BOOL WINAPI CPAcquireContext(HCRYPTPROV* phProv, LPCSTR pszContainer, DWORD dwFlags,
                             VTableProvStruc* pVTable) {
    if (phProv == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if ((dwFlags & ~(CRYPT_VERIFYCONTEXT | CRYPT_SILENT | CRYPT_MACHINE_KEYSET)) != 0)
        return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));  // no key sets are made or deleted
    auto provider = std::make_unique<Provider>();
    provider->name = pVTable != nullptr && pVTable->pszProvName != nullptr ? pVTable->pszProvName
                                                                           : kDefaultName;
    std::wstring reader;
    std::string container;
    SplitContainer(pszContainer, reader, container);
    // A verify context names no key container, though a reader alone, as in "\\.\reader\", is
    // accepted.
    if ((dwFlags & CRYPT_VERIFYCONTEXT) != 0 && !container.empty())
        return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    const DWORD found = FindCard(reader, container, provider->card);
    if (found != ERROR_SUCCESS) return Fail(found);
    // CRYPT_VERIFYCONTEXT gives a context without stored keys, which is enough for hashes and
    // random numbers. The AES provider type is the one that also offers the SHA-2 hashes.
    if (!CryptAcquireContextW(provider->hashing.put(), nullptr, MS_ENH_RSA_AES_PROV_W,
                              PROV_RSA_AES, CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
        return Fail(GetLastError());
    *phProv = g_providers.Add(std::move(provider));
    return TRUE;
}

// Destroys the Provider and with it the system context it holds. A second release of the same
// handle finds nothing and fails with NTE_BAD_UID.
BOOL WINAPI CPReleaseContext(HCRYPTPROV hProv, DWORD) {
    return g_providers.Remove(hProv) ? TRUE : Fail(static_cast<DWORD>(NTE_BAD_UID));
}

BOOL WINAPI CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                           DWORD) {
    Provider* provider = g_providers.Find(hProv);
    if (provider == nullptr) return Fail(static_cast<DWORD>(NTE_BAD_UID));
    switch (dwParam) {
    case PP_USER_CERTSTORE: {
        if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
        // The size query and the size check come before the store is built. A store made earlier
        // would have no owner if its handle could not be delivered.
        if (pbData == nullptr) return CopyOut(nullptr, sizeof(HCERTSTORE), nullptr, pdwDataLen);
        if (*pdwDataLen < sizeof(HCERTSTORE)) {
            *pdwDataLen = sizeof(HCERTSTORE);
            return Fail(ERROR_MORE_DATA);
        }
        HCERTSTORE store = UserCertStore(*provider);
        if (store == nullptr) return Fail(GetLastError());
        return CopyOut(&store, sizeof store, pbData, pdwDataLen);
    }
    // Both parameters give the same name. The size counts the terminating zero, so a
    // five-character name needs 6 bytes.
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER: {
        const std::string& text = provider->card.container;
        return CopyOut(text.c_str(), static_cast<DWORD>(text.size() + 1), pbData, pdwDataLen);
    }
    case PP_NAME:
        return CopyOut(provider->name.c_str(), static_cast<DWORD>(provider->name.size() + 1),
                       pbData, pdwDataLen);
    default:
        return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
    }
}

BOOL WINAPI CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    if (g_providers.Find(hProv) == nullptr) return Fail(static_cast<DWORD>(NTE_BAD_UID));
    if (phUserKey == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // The card offers one key, under AT_KEYEXCHANGE; asking for AT_SIGNATURE gives NTE_NO_KEY.
    // Each successful call adds a new entry, which lasts until CPDestroyKey.
    if (dwKeySpec != AT_KEYEXCHANGE) return Fail(static_cast<DWORD>(NTE_NO_KEY));
    *phUserKey = g_keys.Add(std::make_unique<Key>(Key{dwKeySpec}));
    return TRUE;
}

BOOL WINAPI CPDestroyKey(HCRYPTPROV, HCRYPTKEY hKey) {
    return g_keys.Remove(hKey) ? TRUE : Fail(static_cast<DWORD>(NTE_BAD_KEY));
}

BOOL WINAPI CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData,
                          DWORD* pdwDataLen, DWORD) {
    Provider* provider = g_providers.Find(hProv);
    if (provider == nullptr) return Fail(static_cast<DWORD>(NTE_BAD_UID));
    // The key handle only has to be live. The certificate itself comes from the provider, as it
    // was read when the context was acquired.
    if (g_keys.Find(hKey) == nullptr) return Fail(static_cast<DWORD>(NTE_BAD_KEY));
    switch (dwParam) {
    case KP_CERTIFICATE: {
        const Bytes& der = provider->card.certificate;
        return CopyOut(der.data(), static_cast<DWORD>(der.size()), pbData, pdwDataLen);
    }
    case KP_ALGID: {
        const ALG_ID algorithm = CALG_RSA_KEYX;
        return CopyOut(&algorithm, sizeof algorithm, pbData, pdwDataLen);
    }
    default:
        return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
    }
}

BOOL WINAPI CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                         HCRYPTHASH* phHash) {
    Provider* provider = g_providers.Find(hProv);
    if (provider == nullptr) return Fail(static_cast<DWORD>(NTE_BAD_UID));
    if (phHash == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // Refusing algorithms without a card code here lets CPSignHash put the code into its command
    // without checking again. Keyed hashes are refused as well.
    if (hKey != 0 || dwFlags != 0 || card::HashCode(Algid) == 0)
        return Fail(static_cast<DWORD>(NTE_BAD_ALGID));  // the card signs these hashes only
    auto hash = std::make_unique<Hash>();
    hash->algorithm = Algid;
    // The object goes into the table only once the system's hash exists, so a failure here frees
    // it and no handle is given out.
    if (!CryptCreateHash(provider->hashing.get(), Algid, 0, 0, hash->hash.put()))
        return Fail(GetLastError());
    *phHash = g_hashes.Add(std::move(hash));
    return TRUE;
}

BOOL WINAPI CPDestroyHash(HCRYPTPROV, HCRYPTHASH hHash) {
    return g_hashes.Remove(hHash) ? TRUE : Fail(static_cast<DWORD>(NTE_BAD_HASH));
}

BOOL WINAPI CPHashData(HCRYPTPROV, HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen,
                       DWORD dwFlags) {
    Hash* hash = g_hashes.Find(hHash);
    if (hash == nullptr) return Fail(static_cast<DWORD>(NTE_BAD_HASH));
    // The system's provider does the hashing and sets the last error itself, so its result is
    // passed on as it is.
    return CryptHashData(hash->hash.get(), pbData, dwDataLen, dwFlags);
}

BOOL WINAPI CPSetHashParam(HCRYPTPROV, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData,
                           DWORD dwFlags) {
    Hash* hash = g_hashes.Find(hHash);
    if (hash == nullptr) return Fail(static_cast<DWORD>(NTE_BAD_HASH));
    // Setting HP_HASHVAL supplies a digest computed elsewhere; CPSignHash then reads it back like
    // one built up through CPHashData.
    if (dwParam != HP_HASHVAL) return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
    return CryptSetHashParam(hash->hash.get(), dwParam, pbData, dwFlags);
}

BOOL WINAPI CPGetHashParam(HCRYPTPROV, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData,
                           DWORD* pdwDataLen, DWORD dwFlags) {
    Hash* hash = g_hashes.Find(hHash);
    if (hash == nullptr) return Fail(static_cast<DWORD>(NTE_BAD_HASH));
    if (dwParam != HP_ALGID && dwParam != HP_HASHSIZE && dwParam != HP_HASHVAL)
        return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
    // Size queries and short buffers are handled by the system's call. Reading HP_HASHVAL finishes
    // the hash, after which no more data can be added to it.
    return CryptGetHashParam(hash->hash.get(), dwParam, pbData, pdwDataLen, dwFlags);
}

// Takes the signature's size from the certificate, the digest from the system's hash and the
// signature from the card, over a connection opened for this one call. Arguments are checked
// first, so a bad handle or flag fails without card traffic.
BOOL WINAPI CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR,
                       DWORD dwFlags, BYTE* pbSignature, DWORD* pdwSigLen) {
    Provider* provider = g_providers.Find(hProv);
    if (provider == nullptr) return Fail(static_cast<DWORD>(NTE_BAD_UID));
    Hash* hash = g_hashes.Find(hHash);
    if (hash == nullptr) return Fail(static_cast<DWORD>(NTE_BAD_HASH));
    if (pdwSigLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (dwKeySpec != AT_KEYEXCHANGE) return Fail(static_cast<DWORD>(NTE_NO_KEY));
    if (dwFlags != 0) return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));

    seldorn::UniqueCertContext cert(CertCreateCertificateContext(
        X509_ASN_ENCODING, provider->card.certificate.data(),
        static_cast<DWORD>(provider->card.certificate.size())));
    if (!cert) return Fail(GetLastError());
    // Rounds the key length in bits up to whole bytes: 2048 bits give 256, and 2047 would too.
    const DWORD size =
        (CertGetPublicKeyLength(X509_ASN_ENCODING, &cert.get()->pCertInfo->SubjectPublicKeyInfo) +
         7) / 8;
    // A size query ends here, before the hash is finished and the card is asked to sign, so
    // callers can ask for the size first at little cost.
    if (pbSignature == nullptr || *pdwSigLen < size) {
        const bool query = pbSignature == nullptr;
        *pdwSigLen = size;
        return query ? TRUE : Fail(ERROR_MORE_DATA);
    }

    // Large enough for SHA-512, the longest of the SHA-2 digests.
    BYTE value[64];
    DWORD valueLength = sizeof value;
    if (!CryptGetHashParam(hash->hash.get(), HP_HASHVAL, value, &valueLength, 0))
        return Fail(GetLastError());
    // The card may have been swapped since the context was acquired: sign
    // only with the container this context names.
    CardSession session;
    std::string container;
    // Whatever keeps the card from being reached again is reported as a removed card.
    if (session.Open(provider->card.reader) != SCARD_S_SUCCESS || !session.Select() ||
        !session.Container(container))
        return Fail(static_cast<DWORD>(SCARD_W_REMOVED_CARD));
    if (container != provider->card.container) return Fail(static_cast<DWORD>(NTE_BAD_KEYSET));
    // Header, digest length, digest and a final 0x00 asking for up to 256 bytes back. For a
    // 32-byte SHA-256 digest that makes 5 + 32 + 1 = 38 bytes.
    Bytes command = {0x80, card::kInsSign, card::HashCode(hash->algorithm), 0x00,
                     static_cast<BYTE>(valueLength)};
    command.insert(command.end(), value, value + valueLength);
    command.push_back(0x00);
    Bytes signature;
    WORD sw = 0;
    if (!session.Send(command, signature, sw)) return Fail(static_cast<DWORD>(SCARD_E_COMM_DATA_LOST));
    // Kept apart from the general failure below, so that the caller can tell a card that wants
    // authentication first from one that could not sign.
    if (sw == card::kSwGateClosed) return Fail(static_cast<DWORD>(SCARD_W_CARD_NOT_AUTHENTICATED));
    // The length must match exactly, because the copy below takes size bytes from the signature.
    if (sw != card::kSwOk || signature.size() != size) return Fail(static_cast<DWORD>(NTE_FAIL));
    std::reverse(signature.begin(), signature.end());  // CryptoAPI order: least significant first
    return CopyOut(signature.data(), size, pbSignature, pdwSigLen);
}

BOOL WINAPI CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
    Provider* provider = g_providers.Find(hProv);
    if (provider == nullptr) return Fail(static_cast<DWORD>(NTE_BAD_UID));
    // The random bytes come from the system's provider; the card is not involved.
    return CryptGenRandom(provider->hashing.get(), dwLen, pbBuffer);
}

// Not offered by this provider.
BOOL WINAPI CPSetProvParam(HCRYPTPROV, DWORD, const BYTE*, DWORD) {
    // CryptoAPI looks up a provider's entry points by name, so the refused ones still need a
    // function that reports the refusal.
    return Fail(static_cast<DWORD>(NTE_NOT_SUPPORTED));
}
BOOL WINAPI CPGenKey(HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY*) {
    return Fail(static_cast<DWORD>(NTE_NOT_SUPPORTED));
}
BOOL WINAPI CPDeriveKey(HCRYPTPROV, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY*) {
    return Fail(static_cast<DWORD>(NTE_NOT_SUPPORTED));
}
BOOL WINAPI CPSetKeyParam(HCRYPTPROV, HCRYPTKEY, DWORD, const BYTE*, DWORD) {
    return Fail(static_cast<DWORD>(NTE_NOT_SUPPORTED));
}
// A Key holds just its spec, so there is nothing to export from it; the public key is in the
// certificate that CPGetKeyParam returns for KP_CERTIFICATE.
BOOL WINAPI CPExportKey(HCRYPTPROV, HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, BYTE*, DWORD*) {
    return Fail(static_cast<DWORD>(NTE_NOT_SUPPORTED));
}
BOOL WINAPI CPImportKey(HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*) {
    return Fail(static_cast<DWORD>(NTE_NOT_SUPPORTED));
}
BOOL WINAPI CPEncrypt(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*, DWORD) {
    return Fail(static_cast<DWORD>(NTE_NOT_SUPPORTED));
}
BOOL WINAPI CPDecrypt(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*) {
    return Fail(static_cast<DWORD>(NTE_NOT_SUPPORTED));
}
BOOL WINAPI CPHashSessionKey(HCRYPTPROV, HCRYPTHASH, HCRYPTKEY, DWORD) {
    return Fail(static_cast<DWORD>(NTE_NOT_SUPPORTED));
}
BOOL WINAPI CPVerifySignature(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, LPCWSTR,
                              DWORD) {
    return Fail(static_cast<DWORD>(NTE_NOT_SUPPORTED));
}

}  // extern "C"
