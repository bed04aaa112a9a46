/*
 * Finds the smart card reader, the card in it and the logon certificate on it, using PC/SC for the
 * first two and CryptoAPI for the last. ProbeLogonCard joins the two searches into one yes-or-no
 * answer, taking its reader hint and provider name from the settings. WaitForCardToSettle polls
 * the reader search alone until a registered card appears or its attempts run out. Each search
 * opens its own handles and closes them before returning, so no state is kept between calls.
 */
#include "SmartCardDiscovery.h"

#include <windows.h>
#include <wincrypt.h>
#include <winscard.h>

#include <cstring>
#include <vector>

#include "Settings.h"
#include "UniqueHandle.h"

using seldorn::SCardAutoList;
using seldorn::UniqueCertContext;
using seldorn::UniqueCertStore;
using seldorn::UniqueCryptProv;
using seldorn::UniqueSCardConnection;
using seldorn::UniqueSCardContext;

namespace {

// Counted in wide characters, as SCardStatusW expects, not in bytes. A reader name that does not
// fit makes the call fail, and the card then counts as unreadable.
constexpr DWORD kReaderNameChars = 256;
constexpr DWORD kAtrBytes = 64;
constexpr int kSettleAttempts = 40;
constexpr DWORD kSettleRetryMs = 250;
constexpr DWORD kSettleFinalMs = 2000;

// The names of a PC/SC multi-string in order, never reading past size
// characters.
std::vector<std::wstring> MultiStringNames(const wchar_t* text, DWORD size) {
    std::vector<std::wstring> names;
    if (text == nullptr) return names;
    DWORD pos = 0;
    // For "A", NUL, "BC", NUL, NUL with size 6, the names start at 0 and 2, and pos 5 holds the
    // empty string that ends the list.
    while (pos < size && text[pos] != L'\0') {
        const DWORD start = pos;
        while (pos < size && text[pos] != L'\0') ++pos;
        names.emplace_back(text + start, pos - start);
        ++pos;
    }
    return names;
}

// The first reader whose name contains hint; empty when none does.
std::wstring FirstMatchingReader(const std::vector<std::wstring>& readers, const std::wstring& hint) {
    for (const std::wstring& name : readers) {
        // The match is a case-sensitive substring test. An empty hint is found in any name, so it
        // selects the first reader.
        if (name.find(hint) != std::wstring::npos) return name;
    }
    return std::wstring();
}

// The first card name registered for the connected card's ATR; empty when
// the card cannot be read or its ATR is not registered.
std::wstring RegisteredCardName(SCARDCONTEXT context, SCARDHANDLE card) {
    wchar_t readerName[kReaderNameChars] = {};
    DWORD readerChars = kReaderNameChars;
    DWORD state = 0;
    DWORD protocol = 0;
    BYTE atr[kAtrBytes] = {};
    DWORD atrBytes = kAtrBytes;
    // Only the ATR is used afterwards; the other outputs are there to satisfy the call.
    if (SCardStatusW(card, readerName, &readerChars, &state, &protocol, atr, &atrBytes) !=
        SCARD_S_SUCCESS) {
        return std::wstring();
    }

    SCardAutoList cards(context);
    const LONG listed = SCardListCardsW(context, atr, nullptr, 0, cards.buffer(), cards.length());
    if (listed != SCARD_S_SUCCESS) return std::wstring();
    const std::vector<std::wstring> names = MultiStringNames(cards.text(), cards.size());
    return names.empty() ? std::wstring() : names.front();
}

// The usage list of a certificate, read with flags 0 (extension and
// property); empty when it cannot be read.
std::vector<BYTE> EnhancedKeyUsage(PCCERT_CONTEXT cert) {
    // The first call only asks for the size, the second fills the buffer. The structure at its
    // start points to strings further inside the same buffer, so the bytes must stay alive, and
    // must not be copied elsewhere, while the list is read.
    DWORD size = 0;
    if (!CertGetEnhancedKeyUsage(cert, 0, nullptr, &size) || size == 0) return {};
    std::vector<BYTE> usage(size);
    if (!CertGetEnhancedKeyUsage(cert, 0, reinterpret_cast<PCERT_ENHKEY_USAGE>(usage.data()), &size)) {
        return {};
    }
    return usage;
}

// The certificate must name the logon usage itself: one whose list has no entries gives false,
// because the loop never runs.
bool ListsSmartCardLogon(PCCERT_CONTEXT cert) {
    const std::vector<BYTE> buffer = EnhancedKeyUsage(cert);
    if (buffer.empty()) return false;
    const auto* usage = reinterpret_cast<const CERT_ENHKEY_USAGE*>(buffer.data());
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
        const char* id = usage->rgpszUsageIdentifier[i];
        if (id != nullptr && std::strcmp(id, kSmartCardLogonUsage) == 0) return true;
    }
    return false;
}

// The key container that the certificate's key provider information names;
// false when it has none.
bool KeyContainerOf(PCCERT_CONTEXT cert, std::wstring& container) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) ||
        size == 0) {
        return false;
    }
    std::vector<BYTE> buffer(size);
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size)) {
        return false;
    }
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    if (info->pwszContainerName == nullptr) return false;
    // Copied out here because the name lies inside buffer, which is gone on return. container is
    // left untouched on every false path.
    container = info->pwszContainerName;
    return true;
}

std::wstring UpnOf(PCCERT_CONTEXT cert) {
    const DWORD length = CertGetNameStringW(cert, CERT_NAME_UPN_TYPE, 0, nullptr, nullptr, 0);
    if (length <= 1) return std::wstring();
    std::vector<wchar_t> buffer(length);
    const DWORD copied = CertGetNameStringW(cert, CERT_NAME_UPN_TYPE, 0, nullptr, buffer.data(), length);
    if (copied <= 1) return std::wstring();
    return std::wstring(buffer.data(), copied - 1);
}

// The first certificate of the store that lists the logon usage and names a
// key container, and that container.
UniqueCertContext FirstLogonCertificate(HCERTSTORE store, std::wstring& container) {
    UniqueCertContext cert;
    for (;;) {
        // The enumeration frees the context it is handed.
        cert.reset(CertEnumCertificatesInStore(store, cert.release()));
        if (!cert) return cert;
        // The usage test runs first, so container is written only for the certificate that is
        // returned.
        if (ListsSmartCardLogon(cert.get()) && KeyContainerOf(cert.get(), container)) return cert;
    }
}

}  // namespace

// True means that a matching reader exists, not that a card was found. card is written only when a
// registered name turns up, so callers pass it in empty and test it afterwards.
bool FindReaderAndCard(const std::wstring& hint, std::wstring& reader, std::wstring& card) {
    SCARDCONTEXT rawContext = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &rawContext) != SCARD_S_SUCCESS) {
        return false;
    }
    const UniqueSCardContext context(rawContext);

    SCardAutoList readers(context.get());
    if (SCardListReadersW(context.get(), nullptr, readers.buffer(), readers.length()) !=
            SCARD_S_SUCCESS ||
        readers.text() == nullptr) {
        return false;
    }
    reader = FirstMatchingReader(MultiStringNames(readers.text(), readers.size()), hint);
    if (reader.empty()) return false;

    SCARDHANDLE rawCard = 0;
    DWORD activeProtocol = 0;
    if (SCardConnectW(context.get(), reader.c_str(), SCARD_SHARE_SHARED,
                      SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &rawCard,
                      &activeProtocol) == SCARD_S_SUCCESS) {
        // Declared after the context, so it is destroyed first and the card is disconnected while
        // its context is still valid.
        const UniqueSCardConnection connection(rawCard);
        const std::wstring name = RegisteredCardName(context.get(), connection.get());
        if (!name.empty()) card = name;
    }
    return true;
}

// container and upn change only on success; upn may be null, and becomes empty if the certificate
// has none.
bool FindLogonCertificate(const std::wstring& csp, std::wstring& container, std::wstring* upn) {
    HCRYPTPROV rawProvider = 0;
    // CRYPT_VERIFYCONTEXT opens the provider without naming a key container, which is what this
    // search has yet to find.
    if (!CryptAcquireContextW(&rawProvider, nullptr, csp.c_str(), PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        return false;
    }
    const UniqueCryptProv provider(rawProvider);

    HCERTSTORE rawStore = nullptr;
    DWORD storeSize = sizeof(rawStore);
    if (!CryptGetProvParam(provider.get(), PP_USER_CERTSTORE, reinterpret_cast<BYTE*>(&rawStore),
                           &storeSize, 0)) {
        return false;
    }
    const UniqueCertStore store(rawStore);
    if (!store) return false;

    std::wstring found;
    // Certificate, store and provider are released in that order, the reverse of their
    // declaration, so nothing outlives what it came from.
    const UniqueCertContext cert = FirstLogonCertificate(store.get(), found);
    if (!cert) return false;

    container = found;
    if (upn != nullptr) *upn = UpnOf(cert.get());
    return true;
}

bool ProbeLogonCard() {
    const std::wstring csp = ReadSmartCardSetting(kCspValue, kDefaultCspName);
    const std::wstring hint = ReadSmartCardSetting(kReaderValue, kDefaultReaderName);

    std::wstring reader;
    std::wstring card;
    if (!FindReaderAndCard(hint, reader, card) || reader.empty() || card.empty()) return false;

    // A configured container settles the question, and the certificate search is skipped.
    if (!ReadSmartCardSetting(kContainerValue, std::wstring()).empty()) return true;

    std::wstring container;
    return FindLogonCertificate(csp, container, nullptr);
}

// Returns nothing, so a caller cannot tell a found card from a timeout. The hint is read again on
// each attempt, so a changed setting takes effect during the wait.
void WaitForCardToSettle() {
    for (int attempt = 1; attempt <= kSettleAttempts; ++attempt) {
        std::wstring reader;
        std::wstring card;
        const std::wstring hint = ReadSmartCardSetting(kReaderValue, kDefaultReaderName);
        if (FindReaderAndCard(hint, reader, card) && !card.empty()) break;
        Sleep(kSettleRetryMs);
    }
    // Runs in both cases. A card found on the third attempt costs 2 × 250 + 2000 = 2500 ms of
    // sleep; no card costs 40 × 250 + 2000 = 12000 ms, plus the time of the searches.
    Sleep(kSettleFinalMs);
}
