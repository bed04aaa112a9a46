#pragma once
// One small owning wrapper per kind of close function, so that every path
// closes what it opened.

#include <windows.h>
#include <ntsecapi.h>
#include <wincrypt.h>
#include <winscard.h>

#include <utility>

namespace seldorn {

template <typename T, typename Traits>
class Unique {
public:
    Unique() noexcept = default;
    explicit Unique(T value) noexcept : value_(value) {}
    ~Unique() { reset(); }

    Unique(const Unique&) = delete;
    Unique& operator=(const Unique&) = delete;
    Unique(Unique&& other) noexcept : value_(other.release()) {}
    Unique& operator=(Unique&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    T get() const noexcept { return value_; }
    explicit operator bool() const noexcept { return Traits::valid(value_); }

    T release() noexcept { return std::exchange(value_, Traits::invalid()); }
    void reset(T value = Traits::invalid()) noexcept {
        T old = std::exchange(value_, value);
        if (Traits::valid(old)) Traits::close(old);
    }
    // For out-parameters of the opening call; releases what it held first.
    T* put() noexcept {
        reset();
        return &value_;
    }

private:
    T value_ = Traits::invalid();
};

// CreateFile and friends report failure as INVALID_HANDLE_VALUE.
struct FileHandleTraits {
    static HANDLE invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static bool valid(HANDLE h) noexcept { return h != INVALID_HANDLE_VALUE && h != nullptr; }
    static void close(HANDLE h) noexcept { ::CloseHandle(h); }
};
// Events, mutexes and threads report failure as NULL.
struct KernelHandleTraits {
    static HANDLE invalid() noexcept { return nullptr; }
    static bool valid(HANDLE h) noexcept { return h != nullptr; }
    static void close(HANDLE h) noexcept { ::CloseHandle(h); }
};
// Ownership of a mutex that a wait obtained: released, not closed.
struct MutexOwnershipTraits {
    static HANDLE invalid() noexcept { return nullptr; }
    static bool valid(HANDLE h) noexcept { return h != nullptr; }
    static void close(HANDLE h) noexcept { ::ReleaseMutex(h); }
};
struct RegKeyTraits {
    static HKEY invalid() noexcept { return nullptr; }
    static bool valid(HKEY h) noexcept { return h != nullptr; }
    static void close(HKEY h) noexcept { ::RegCloseKey(h); }
};

// An LSA connection from LsaConnectUntrusted.
struct LsaHandleTraits {
    static HANDLE invalid() noexcept { return nullptr; }
    static bool valid(HANDLE h) noexcept { return h != nullptr; }
    static void close(HANDLE h) noexcept { ::LsaDeregisterLogonProcess(h); }
};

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

struct CryptKeyTraits {
    static HCRYPTKEY invalid() noexcept { return 0; }
    static bool valid(HCRYPTKEY h) noexcept { return h != 0; }
    static void close(HCRYPTKEY h) noexcept { ::CryptDestroyKey(h); }
};
struct CryptHashTraits {
    static HCRYPTHASH invalid() noexcept { return 0; }
    static bool valid(HCRYPTHASH h) noexcept { return h != 0; }
    static void close(HCRYPTHASH h) noexcept { ::CryptDestroyHash(h); }
};
// Memory that the system allocated with LocalAlloc for the caller.
struct LocalMemoryTraits {
    static HLOCAL invalid() noexcept { return nullptr; }
    static bool valid(HLOCAL h) noexcept { return h != nullptr; }
    static void close(HLOCAL h) noexcept { ::LocalFree(h); }
};

using UniqueFile = Unique<HANDLE, FileHandleTraits>;
using UniqueKernelHandle = Unique<HANDLE, KernelHandleTraits>;
using UniqueRegKey = Unique<HKEY, RegKeyTraits>;
using UniqueMutexOwnership = Unique<HANDLE, MutexOwnershipTraits>;
using UniqueLsaHandle = Unique<HANDLE, LsaHandleTraits>;
using UniqueSCardContext = Unique<SCARDCONTEXT, SCardContextTraits>;
using UniqueSCardConnection = Unique<SCARDHANDLE, SCardLeaveCardTraits>;
using UniqueCryptProv = Unique<HCRYPTPROV, CryptProvTraits>;
using UniqueCertStore = Unique<HCERTSTORE, CertStoreTraits>;
using UniqueCertContext = Unique<PCCERT_CONTEXT, CertContextTraits>;
using UniqueCryptKey = Unique<HCRYPTKEY, CryptKeyTraits>;
using UniqueCryptHash = Unique<HCRYPTHASH, CryptHashTraits>;
using UniqueLocalMemory = Unique<HLOCAL, LocalMemoryTraits>;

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
