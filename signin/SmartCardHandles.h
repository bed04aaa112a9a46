#pragma once
// Owning wrappers for what smart card discovery opens: PC/SC contexts, card
// connections and auto-allocated lists, CSP contexts, certificate stores and
// certificate contexts.

#include <windows.h>
#include <wincrypt.h>
#include <winscard.h>

#include <utility>

#include "UniqueHandle.h"

namespace seldorn {

struct SCardContextTraits {
    static SCARDCONTEXT invalid() noexcept { return 0; }
    static bool valid(SCARDCONTEXT h) noexcept { return h != 0; }
    static void close(SCARDCONTEXT h) noexcept { ::SCardReleaseContext(h); }
};
// A lookup connection: left as it is, neither reset nor powered down.
struct SCardLeaveCardTraits {
    static SCARDHANDLE invalid() noexcept { return 0; }
    static bool valid(SCARDHANDLE h) noexcept { return h != 0; }
    static void close(SCARDHANDLE h) noexcept { ::SCardDisconnect(h, SCARD_LEAVE_CARD); }
};
struct CryptProvTraits {
    static HCRYPTPROV invalid() noexcept { return 0; }
    static bool valid(HCRYPTPROV h) noexcept { return h != 0; }
    static void close(HCRYPTPROV h) noexcept { ::CryptReleaseContext(h, 0); }
};
struct CertStoreTraits {
    static HCERTSTORE invalid() noexcept { return nullptr; }
    static bool valid(HCERTSTORE h) noexcept { return h != nullptr; }
    static void close(HCERTSTORE h) noexcept { ::CertCloseStore(h, 0); }
};
struct CertContextTraits {
    static PCCERT_CONTEXT invalid() noexcept { return nullptr; }
    static bool valid(PCCERT_CONTEXT h) noexcept { return h != nullptr; }
    static void close(PCCERT_CONTEXT h) noexcept { ::CertFreeCertificateContext(h); }
};

using UniqueSCardContext = Unique<SCARDCONTEXT, SCardContextTraits>;
using UniqueSCardConnection = Unique<SCARDHANDLE, SCardLeaveCardTraits>;
using UniqueCryptProv = Unique<HCRYPTPROV, CryptProvTraits>;
using UniqueCertStore = Unique<HCERTSTORE, CertStoreTraits>;
using UniqueCertContext = Unique<PCCERT_CONTEXT, CertContextTraits>;

// A multi-string that PC/SC allocated (SCARD_AUTOALLOCATE) on a context;
// freed with SCardFreeMemory on that context.
class SCardAutoList {
public:
    explicit SCardAutoList(SCARDCONTEXT context) noexcept : context_(context) {}
    ~SCardAutoList() {
        if (text_ != nullptr) ::SCardFreeMemory(context_, text_);
    }
    SCardAutoList(const SCardAutoList&) = delete;
    SCardAutoList& operator=(const SCardAutoList&) = delete;

    // What the allocating call writes to: pass as its buffer argument, with
    // length() preset to SCARD_AUTOALLOCATE as its count.
    LPWSTR buffer() noexcept { return reinterpret_cast<LPWSTR>(&text_); }
    DWORD* length() noexcept { return &length_; }

    const wchar_t* text() const noexcept { return text_; }
    DWORD size() const noexcept { return length_; }

private:
    SCARDCONTEXT context_;
    LPWSTR text_ = nullptr;
    DWORD length_ = SCARD_AUTOALLOCATE;
};

}  // namespace seldorn
