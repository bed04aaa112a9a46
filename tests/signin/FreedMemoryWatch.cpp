/*
 * Replaces the global operator new and delete, so that a test can learn which texts sit in memory
 * as it is released and can make one chosen allocation fail. Each delete form goes through
 * Release, which lets the thread's current watch search the block before it is freed. A watch
 * registers itself in a thread-local pointer once its needles are copied, and Stop or the
 * destructor clears that pointer. A second watch on the same thread takes the place of the first.
 */
#include "FreedMemoryWatch.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
thread_local FreedMemoryWatch* t_watch = nullptr;
thread_local std::size_t t_refusedSize = 0;

// Blocks start zeroed, so a needle found in a released block was written
// during its life, not left there by an earlier owner of the same memory
// (another thread's or the test's own unzeroed copies).
void* AllocateZeroed(std::size_t size) noexcept {
    void* p = std::malloc(size ? size : 1);
    // _msize can exceed the requested size, and Release scans all of it, so all of it is zeroed.
    if (p) std::memset(p, 0, _msize(p));
    return p;
}

void* Allocate(std::size_t size) {
    if (t_refusedSize != 0 && size == t_refusedSize) {
        // Cleared before the throw, so the refusal happens once. The nothrow forms do not look at
        // it.
        t_refusedSize = 0;
        throw std::bad_alloc();
    }
    if (void* p = AllocateZeroed(size)) return p;
    throw std::bad_alloc();
}

void Release(void* p) noexcept {
    if (!p) return;
    if (FreedMemoryWatch* watch = t_watch) watch->Scan(p, _msize(p));
    std::free(p);
}
}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateZeroed(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateZeroed(size);
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

void RefuseNextAllocationOf(std::size_t bytes) { t_refusedSize = bytes; }

FreedMemoryWatch::FreedMemoryWatch(std::initializer_list<std::string_view> needles)
    : needles_(needles.begin(), needles.end()) {
    Begin();
}

FreedMemoryWatch::FreedMemoryWatch(const std::vector<std::string>& needles) : needles_(needles) {
    Begin();
}

void FreedMemoryWatch::Begin() {
    // The flags are sized before the watch is registered, so Scan can set them without allocating.
    seen_.assign(needles_.size(), 0);
    watching_ = true;
    t_watch = this;
}

FreedMemoryWatch::~FreedMemoryWatch() {
    if (t_watch == this) t_watch = nullptr;
}

std::vector<std::string> FreedMemoryWatch::Stop() {
    // Must come first: growing the list below releases memory that may hold needles.
    if (t_watch == this) t_watch = nullptr;
    watching_ = false;
    std::vector<std::string> found;
    for (size_t i = 0; i < needles_.size(); ++i)
        if (seen_[i]) found.push_back(needles_[i]);
    return found;
}

void FreedMemoryWatch::Scan(const void* block, size_t size) noexcept {
    if (!watching_) return;
    const char* begin = static_cast<const char*>(block);
    const char* end = begin + size;
    for (size_t i = 0; i < needles_.size(); ++i) {
        const std::string& needle = needles_[i];
        // An empty needle would match in any block.
        if (seen_[i] || needle.empty()) continue;
        if (std::search(begin, end, needle.begin(), needle.end()) != end) seen_[i] = 1;
    }
}
