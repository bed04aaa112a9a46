#pragma once
// One small owning wrapper per kind of close function, so that every path
// closes what it opened.

#include <windows.h>
#include <ntsecapi.h>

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

using UniqueFile = Unique<HANDLE, FileHandleTraits>;
using UniqueKernelHandle = Unique<HANDLE, KernelHandleTraits>;
using UniqueRegKey = Unique<HKEY, RegKeyTraits>;
using UniqueMutexOwnership = Unique<HANDLE, MutexOwnershipTraits>;
using UniqueLsaHandle = Unique<HANDLE, LsaHandleTraits>;

}  // namespace seldorn
