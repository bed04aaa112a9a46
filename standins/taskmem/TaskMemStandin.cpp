/*
 * Wraps three task memory functions through their import pointers and keeps a map of the blocks
 * they handed out. Allocations and string copies enter the map after the real call; a free looks
 * the block up, takes it out, lets the observer see its contents, and then releases it. String
 * copies can be refused by call number before the real function is reached. One mutex guards all
 * of this state, and it is not held while the real functions or the observer run.
 */
#include "TaskMemStandin.h"

#include <objbase.h>
#include <shlwapi.h>

#include <cwchar>
#include <map>
#include <mutex>
#include <set>

namespace {

struct Block {
    std::size_t size;
    bool text;
};

struct State {
    std::map<void*, Block> live;
    taskmem_standin::Counts counts;
    unsigned dupCalls = 0;
    std::map<unsigned, HRESULT> failDup;
    std::function<void(const void*, std::size_t)> observer;
};

std::mutex g_lock;
State g_state;

template <typename Fn>
Fn Real(const wchar_t* module, const char* name) {
    // The module is loaded if it is not yet present, and the reference is kept, so the function
    // pointers cached by the callers stay valid.
    HMODULE handle = LoadLibraryW(module);
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(handle, name)));
}

void Track(void* block, std::size_t size, bool text) {
    if (!block) return;
    std::lock_guard<std::mutex> guard(g_lock);
    g_state.live[block] = {size, text};
    ++g_state.counts.allocations;
    ++g_state.counts.live;
}

LPVOID WINAPI StandinCoTaskMemAlloc(SIZE_T size) {
    static auto real = Real<decltype(&CoTaskMemAlloc)>(L"ole32.dll", "CoTaskMemAlloc");
    void* block = real(size);
    Track(block, size, false);
    return block;
}

void WINAPI StandinCoTaskMemFree(LPVOID block) {
    static auto real = Real<decltype(&CoTaskMemFree)>(L"ole32.dll", "CoTaskMemFree");
    if (block) {
        // The observer is copied out and called after the lock is released. It may therefore call
        // Recorded or the other functions here, which would deadlock on the non-recursive mutex
        // otherwise.
        std::function<void(const void*, std::size_t)> observer;
        std::size_t size = 0;
        bool tracked = false;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            auto it = g_state.live.find(block);
            if (it != g_state.live.end()) {
                tracked = true;
                size = it->second.size;
                // The entry is removed before the real free, because the address may be reused at
                // once by another thread's allocation.
                g_state.live.erase(it);
                ++g_state.counts.frees;
                --g_state.counts.live;
                observer = g_state.observer;
            } else {
                ++g_state.counts.foreignFrees;
            }
        }
        // The block is still allocated here, so the observer can read all size bytes of it.
        if (tracked && observer) observer(block, size);
    }
    real(block);
}

HRESULT WINAPI StandinSHStrDupW(LPCWSTR source, LPWSTR* copy) {
    static auto real = Real<decltype(&SHStrDupW)>(L"shlwapi.dll", "SHStrDupW");
    HRESULT refusal = S_OK;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Refused calls use up a number too, so planned failures keep their positions.
        const unsigned n = g_state.dupCalls++;
        auto it = g_state.failDup.find(n);
        if (it != g_state.failDup.end()) refusal = it->second;
    }
    if (FAILED(refusal)) {
        if (copy) *copy = nullptr;
        return refusal;
    }
    const HRESULT hr = real(source, copy);
    // The size covers the terminator: a copy of "ab" is tracked as (2 + 1) * 2 = 6 bytes on this
    // platform.
    if (SUCCEEDED(hr) && copy && *copy)
        Track(*copy, (std::wcslen(*copy) + 1) * sizeof(wchar_t), true);
    return hr;
}

}  // namespace

extern "C" {
decltype(&CoTaskMemAlloc) __imp_CoTaskMemAlloc = StandinCoTaskMemAlloc;
decltype(&CoTaskMemFree) __imp_CoTaskMemFree = StandinCoTaskMemFree;
decltype(&SHStrDupW) __imp_SHStrDupW = StandinSHStrDupW;
}

namespace taskmem_standin {

void Reset() {
    std::lock_guard<std::mutex> guard(g_lock);
    // Blocks still alive at this point are forgotten, not freed; freeing one later counts as a
    // foreign free.
    g_state = State();
}

Counts Recorded() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_state.counts;
}

std::vector<std::wstring> LiveStrings() {
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<std::wstring> texts;
    // Reading the texts under the lock keeps them valid: a tracked block must leave the map, under
    // the same lock, before StandinCoTaskMemFree releases it.
    for (const auto& [block, info] : g_state.live)
        if (info.text) texts.emplace_back(static_cast<const wchar_t*>(block));
    return texts;
}

void FailDup(unsigned n, HRESULT hr) {
    std::lock_guard<std::mutex> guard(g_lock);
    // The offset is turned into an absolute call number. After 3 calls, n = 1 plans call number 4,
    // so the next call (number 3) passes and the one after it is refused.
    g_state.failDup[g_state.dupCalls + n] = hr;
}

void OnFree(std::function<void(const void*, std::size_t)> observer) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_state.observer = std::move(observer);
}

}  // namespace taskmem_standin
