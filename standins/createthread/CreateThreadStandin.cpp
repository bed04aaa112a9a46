/*
 * Counts every redirected CreateThread call and makes a set number of them fail before the rest
 * reach kernel32. The script and the record share g_lock, which is released before the real call.
 */
#include "CreateThreadStandin.h"

#include <mutex>

namespace createthread_standin {
namespace {

std::mutex g_lock;
int g_failNext = 0;
DWORD g_failError = ERROR_NOT_ENOUGH_MEMORY;
Record g_record;

HANDLE WINAPI StandinCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack,
                                  LPTHREAD_START_ROUTINE routine, LPVOID param, DWORD flags,
                                  LPDWORD threadId) {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        ++g_record.calls;
        g_record.callerThreads.push_back(GetCurrentThreadId());
        // Failures are used up in call order by whichever thread calls: after FailNext(2), calls
        // one and two fail and the third passes, leaving calls at 3 and failed at 2.
        if (g_failNext > 0) {
            --g_failNext;
            ++g_record.failed;
            SetLastError(g_failError);
            return nullptr;
        }
    }
    static const auto real = reinterpret_cast<decltype(&CreateThread)>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateThread")));
    return real(security, stack, routine, param, flags, threadId);
}

}  // namespace

void Reset() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_failNext = 0;
    g_failError = ERROR_NOT_ENOUGH_MEMORY;
    g_record = Record();
}

void FailNext(int count, DWORD error) {
    std::lock_guard<std::mutex> guard(g_lock);
    // Replaces what is left of an earlier count instead of adding to it; 0 disarms.
    g_failNext = count;
    g_failError = error;
}

Record Recorded() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_record;
}

}  // namespace createthread_standin

extern "C" decltype(&CreateThread) __imp_CreateThread = createthread_standin::StandinCreateThread;
