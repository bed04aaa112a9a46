// A client of the smart card CSP in a process of its own, as Kerberos is one:
//   csp-client sign <container|-> <sha1|sha256> <text> [--wait]
//       acquire the named container, read KP_CERTIFICATE, sign the text's hash
//       (with --wait: only once standard input has ended)
//   csp-client store
//       acquire a verify context and list the CSP's user certificate store
//   csp-client engine
//       run the sign-in engine's own reader, card and certificate discovery
//   csp-client wait-card <reader> <present|empty>
//       wait (up to a minute) until the reader reports a card, or none
// Prints one line per result ("cert <hex>", "sig <hex>", ...) and
// "fail <step> 0x<code>" for a failing step (exit 1).

#include <windows.h>
#include <wincrypt.h>
#include <winscard.h>

#include <SmartCardDiscovery.h>
#include <StackRegistration.h>
#include <UniqueHandle.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// Writes the high nibble first and in upper case, so 0x3B gives "3B". Callers compare the text as
// a string with the tests' own Hex, so both must keep the same form.
std::string Hex(const BYTE* data, DWORD size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (DWORD i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

// Passes explicit lengths, so no terminator is counted or written. The first call only measures,
// the second fills. Empty text returns early because WideCharToMultiByte rejects a length of zero.
std::string Utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                        length, nullptr, nullptr);
    return out;
}

// Flushes each line because stdout is fully buffered when it is a pipe: a parent waiting for the
// cert line while Sign blocks for input would otherwise not see it.
void Line(const char* name, const std::string& value) {
    printf("%s %s\n", name, value.c_str());
    fflush(stdout);
}

// Reports the thread's last error, so call it directly after the failing call. In "return
// Fail(...)" the code is read before the caller's handles are released, so their cleanup can't
// overwrite it. Steps that return a code or a bool must call SetLastError first.
int Fail(const char* step) {
    printf("fail %s 0x%08lX\n", step, static_cast<unsigned long>(GetLastError()));
    fflush(stdout);
    return 1;
}

void WaitForInputToEnd() {
    char buffer[64];
    DWORD count = 0;
    // A closed pipe makes ReadFile fail and the end of a file gives a count of 0; either one ends
    // the loop. The bytes read are thrown away.
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &count, nullptr) &&
           count > 0) {
    }
}

int Sign(const wchar_t* container, const wchar_t* algorithmName, const wchar_t* text, bool wait) {
    seldorn::UniqueCryptProv prov;
    // "-" becomes a null container name, which asks the provider for its default container.
    // CRYPT_SILENT makes a call that would need a dialog fail instead of hanging an unattended
    // run.
    if (!CryptAcquireContextW(prov.put(), wcscmp(container, L"-") == 0 ? nullptr : container,
                              stackreg::kCspName, PROV_RSA_FULL, CRYPT_SILENT))
        return Fail("acquire");
    Line("acquired", "");
    seldorn::UniqueCryptKey key;
    if (!CryptGetUserKey(prov.get(), AT_KEYEXCHANGE, key.put())) return Fail("userkey");
    DWORD size = 0;
    // The null buffer asks for the size only; the second call then fills a vector of that size.
    if (!CryptGetKeyParam(key.get(), KP_CERTIFICATE, nullptr, &size, 0)) return Fail("certsize");
    std::vector<BYTE> cert(size);
    if (!CryptGetKeyParam(key.get(), KP_CERTIFICATE, cert.data(), &size, 0)) return Fail("cert");
    Line("cert", Hex(cert.data(), size));
    // The pause comes after the certificate is read and before the hash exists, with provider and
    // key still open. A test can change the card here and see what the signing step makes of it.
    if (wait) WaitForInputToEnd();

    // Every name other than sha1 selects SHA-256.
    const ALG_ID algorithm = wcscmp(algorithmName, L"sha1") == 0 ? CALG_SHA1 : CALG_SHA_256;
    seldorn::UniqueCryptHash hash;
    if (!CryptCreateHash(prov.get(), algorithm, 0, 0, hash.put())) return Fail("hash");
    // The hash covers the UTF-8 bytes without a terminator. The verifying side must hash exactly
    // the same bytes.
    const std::string data = Utf8(text);
    if (!CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(data.data()),
                       static_cast<DWORD>(data.size()), 0))
        return Fail("hashdata");
    // This call asks only for the signature's size, reusing the variable that held the
    // certificate's size. A refusal here is reported as sigsize, one in the second call as sign.
    if (!CryptSignHashW(hash.get(), AT_KEYEXCHANGE, nullptr, 0, nullptr, &size))
        return Fail("sigsize");
    std::vector<BYTE> signature(size);
    if (!CryptSignHashW(hash.get(), AT_KEYEXCHANGE, nullptr, 0, signature.data(), &size))
        return Fail("sign");
    Line("sig", Hex(signature.data(), size));
    return 0;
}

int Store() {
    seldorn::UniqueCryptProv prov;
    // A verify context names no key container, which is enough for asking the provider for its
    // certificate store.
    if (!CryptAcquireContextW(prov.put(), nullptr, stackreg::kCspName, PROV_RSA_FULL,
                              CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
        return Fail("acquire");
    // The provider writes a store handle, not certificate data, into the buffer, hence the size of
    // the handle. The caller owns that handle and hands it to the wrapper below.
    HCERTSTORE raw = nullptr;
    DWORD size = sizeof raw;
    if (!CryptGetProvParam(prov.get(), PP_USER_CERTSTORE, reinterpret_cast<BYTE*>(&raw), &size, 0))
        return Fail("certstore");
    seldorn::UniqueCertStore store(raw);
    // Each call frees the certificate passed in as the previous one, so the body must not free it
    // and may use continue freely. The loop ends on null, when nothing is left to free.
    for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store.get(), nullptr); cert != nullptr;
         cert = CertEnumCertificatesInStore(store.get(), cert)) {
        Line("store-cert", Hex(cert->pbCertEncoded, cert->cbCertEncoded));
        DWORD infoSize = 0;
        // A certificate without key provider information still has its store-cert line, but no
        // container, provider or keyspec lines.
        if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr,
                                               &infoSize))
            continue;
        std::vector<BYTE> buffer(infoSize);
        if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(),
                                               &infoSize))
            continue;
        // The name pointers in this structure point into the same buffer, so the buffer has to
        // stay alive and unresized until the lines are printed.
        const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
        Line("store-container", Utf8(info->pwszContainerName ? info->pwszContainerName : L""));
        Line("store-provider", Utf8(info->pwszProvName ? info->pwszProvName : L""));
        Line("store-keyspec", std::to_string(info->dwKeySpec));
    }
    return 0;
}

int Engine() {
    std::wstring reader, card, container, upn;
    if (!FindReaderAndCard(L"Tavlin Virtual Smart Card Reader", reader, card)) {
        // The search reports failure only through its bool, so the error is cleared to keep Fail
        // from printing a stale, unrelated code.
        SetLastError(0);
        return Fail("reader");
    }
    Line("engine-reader", Utf8(reader));
    Line("engine-card", Utf8(card));
    if (!FindLogonCertificate(stackreg::kCspName, container, &upn)) {
        SetLastError(0);
        return Fail("certificate");
    }
    Line("engine-container", Utf8(container));
    return 0;
}

int WaitCard(const wchar_t* reader, bool present) {
    seldorn::UniqueSCardContext context;
    LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, context.put());
    if (rc != SCARD_S_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return Fail("context");
    }
    SCARD_READERSTATEW state{};
    state.szReader = reader;
    // With SCARD_STATE_UNAWARE the first call returns the present state at once, so a card that is
    // already there is noticed without waiting for a change.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const DWORD wanted = present ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        rc = SCardGetStatusChangeW(context.get(), 60000, &state, 1);
        if (rc == SCARD_S_SUCCESS && (state.dwEventState & wanted) != 0) break;
        // The time is checked only after a call has returned, and an unsuitable state before the
        // deadline leads to another round.
        if (GetTickCount64() - start > 60000) {
            SetLastError(static_cast<DWORD>(rc));
            return Fail("wait");
        }
        // No such reader yet (its host is starting): look again shortly.
        if (rc != SCARD_S_SUCCESS || (state.dwEventState & SCARD_STATE_UNKNOWN) != 0) Sleep(200);
        // The state just seen becomes the known one, so the next call blocks until something
        // differs. The changed flag is only a report and is taken out: empty plus changed, 0x12,
        // is passed back as 0x10.
        state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
    }
    Line("card", present ? "present" : "empty");
    return 0;
}

}  // namespace

// Exit codes are 0 for success, 1 for a failed step and 2 for wrong usage. argc includes the
// program name, so sign has 5 arguments, or 6 with --wait. The count is tested before argv is
// indexed, which keeps the comparisons within the array.
int wmain(int argc, wchar_t** argv) {
    if ((argc == 5 || (argc == 6 && wcscmp(argv[5], L"--wait") == 0)) && wcscmp(argv[1], L"sign") == 0)
        return Sign(argv[2], argv[3], argv[4], argc == 6);
    if (argc == 2 && wcscmp(argv[1], L"store") == 0) return Store();
    if (argc == 2 && wcscmp(argv[1], L"engine") == 0) return Engine();
    // Any last word other than present is taken as empty.
    if (argc == 4 && wcscmp(argv[1], L"wait-card") == 0)
        return WaitCard(argv[2], wcscmp(argv[3], L"present") == 0);
    fputs("usage: csp-client sign <container|-> <sha1|sha256> <text> [--wait] | store | engine"
          " | wait-card <reader> <present|empty>\n",
          stderr);
    return 2;
}
