/*
 * Numbers the thread creations that go through the import pointer and refuses those whose number
 * has a planned error, without reaching the real function. The counter and the plan share one
 * mutex, which is released before the real thread is created. FailCall counts from the current
 * number, so calls made before it do not shift the plan.
 */
#include "ThreadStandin.h"

#include <map>
#include <mutex>

namespace {

std::mutex g_lock;
unsigned g_calls = 0;
std::map<unsigned, DWORD> g_failures;

HANDLE WINAPI StandinCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize,
                                  LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                                  LPDWORD threadId) {
    DWORD error = 0;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // The number is taken whether or not the call then fails. A planned error of 0 reads as no
        // failure, and the call passes.
        auto it = g_failures.find(g_calls++);
        if (it != g_failures.end()) error = it->second;
    }
    if (error) {
        SetLastError(error);
        return nullptr;
    }
    static auto real = reinterpret_cast<decltype(&CreateThread)>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateThread")));
    return real(security, stackSize, start, parameter, flags, threadId);
}

}  // namespace

extern "C" {
decltype(&CreateThread) __imp_CreateThread = StandinCreateThread;
}

namespace thread_standin {

void Reset() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_calls = 0;
    g_failures.clear();
}
void FailCall(unsigned n, DWORD error) {
    std::lock_guard<std::mutex> guard(g_lock);
    // With 2 calls already made, n = 0 plans number 2, which is the very next call.
    g_failures[g_calls + n] = error;
}
unsigned Calls() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_calls;
}

}  // namespace thread_standin
