#pragma once
// Owning helpers of the tile: task-memory strings, COM references, the state
// lock and the PIN's wipe-before-free.

#include <windows.h>
#include <objbase.h>

#include <cwchar>
#include <utility>

#include "SecureWipe.h"

// A task-memory block freed with CoTaskMemFree.
template <typename T>
class TaskMem {
public:
    TaskMem() noexcept = default;
    explicit TaskMem(T* block) noexcept : block_(block) {}
    ~TaskMem() { CoTaskMemFree(block_); }
    TaskMem(const TaskMem&) = delete;
    TaskMem& operator=(const TaskMem&) = delete;

    T* get() const noexcept { return block_; }
    // For out-parameters of the allocating call; frees what it held first.
    T** put() noexcept {
        reset();
        return &block_;
    }
    void reset() noexcept { CoTaskMemFree(std::exchange(block_, nullptr)); }
    T* release() noexcept { return std::exchange(block_, nullptr); }

private:
    T* block_ = nullptr;
};
using TaskMemString = TaskMem<wchar_t>;

// One COM reference, released at the end of its scope.
template <typename T>
class ComRef {
public:
    ComRef() noexcept = default;
    // Takes over a reference the caller already added.
    explicit ComRef(T* object) noexcept : object_(object) {}
    ~ComRef() {
        if (object_) object_->Release();
    }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;

    T* get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

class StateLockGuard {
public:
    explicit StateLockGuard(CRITICAL_SECTION& lock) noexcept : lock_(lock) {
        EnterCriticalSection(&lock_);
    }
    ~StateLockGuard() { LeaveCriticalSection(&lock_); }
    StateLockGuard(const StateLockGuard&) = delete;
    StateLockGuard& operator=(const StateLockGuard&) = delete;

private:
    CRITICAL_SECTION& lock_;
};

// Zeroes every character of a secret task-memory string, frees it and sets
// it to NULL. Nothing happens for NULL.
inline void WipeAndFreeSecret(LPWSTR& secret) noexcept {
    if (!secret) return;
    seldorn::SecureWipe(secret, std::wcslen(secret) * sizeof(wchar_t));
    CoTaskMemFree(secret);
    secret = nullptr;
}
