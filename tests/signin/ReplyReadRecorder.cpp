#include "ReplyReadRecorder.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "UniqueHandle.h"

namespace {

using replyread::IoEvent;

std::atomic<DWORD> g_watchedThread{0};
HANDLE g_ioEvent = nullptr;  // the event of the watched thread's last read or write
std::vector<IoEvent> g_events;  // written by the watched thread only
unsigned g_exchange = 0;      // the exchanges' events closed so far
// Manual-reset, so it stays set for late waiters until it is reset.
const seldorn::UniqueKernelHandle g_clientReads(CreateEventW(nullptr, TRUE, FALSE, nullptr));

bool OnWatchedThread() { return GetCurrentThreadId() == g_watchedThread.load(); }

// The real function, looked up on first use without a guarded static: the
// thread library waits and closes handles through these same pointers, so a
// guard's own wait could come back here while the guard is held.
template <typename Fn>
Fn Kernel32(std::atomic<Fn>& cache, const char* name) {
    // Two threads may both find the cache empty; each then stores the same address, so the race is
    // harmless.
    Fn fn = cache.load();
    if (!fn) {
        fn = reinterpret_cast<Fn>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
        cache.store(fn);
    }
    return fn;
}

// Recorded as the overlapped operation begins; its event is the one whose
// waits are recorded from now on.
void RecordStart(IoEvent::Kind kind, HANDLE file, LPOVERLAPPED overlapped) {
    g_ioEvent = overlapped->hEvent;
    IoEvent event{kind, file, overlapped};
    event.tick = GetTickCount64();
    event.exchange = g_exchange;
    g_events.push_back(event);
}

BOOL WINAPI RecordingReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read,
                              LPOVERLAPPED overlapped) {
    static std::atomic<decltype(&ReadFile)> cache{nullptr};
    const auto real = Kernel32(cache, "ReadFile");
    const bool recorded = OnWatchedThread() && overlapped;
    if (recorded) RecordStart(IoEvent::Read, file, overlapped);
    const BOOL ok = real(file, buffer, size, read, overlapped);
    if (recorded) {
        const DWORD error = GetLastError();
        SetEvent(g_clientReads.get());
        SetLastError(error);
    }
    return ok;
}

BOOL WINAPI RecordingWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written,
                               LPOVERLAPPED overlapped) {
    static std::atomic<decltype(&WriteFile)> cache{nullptr};
    const auto real = Kernel32(cache, "WriteFile");
    if (OnWatchedThread() && overlapped) RecordStart(IoEvent::Write, file, overlapped);
    return real(file, data, size, written, overlapped);
}

DWORD WINAPI RecordingWaitForSingleObject(HANDLE handle, DWORD timeoutMs) {
    static std::atomic<decltype(&WaitForSingleObject)> cache{nullptr};
    const auto real = Kernel32(cache, "WaitForSingleObject");
    const bool recorded = OnWatchedThread() && handle && handle == g_ioEvent;
    const ULONGLONG tick = recorded ? GetTickCount64() : 0;
    const DWORD answer = real(handle, timeoutMs);
    if (recorded) {
        IoEvent event{IoEvent::Wait, handle, nullptr, timeoutMs, answer};
        event.tick = tick;
        g_events.push_back(event);
    }
    return answer;
}

BOOL WINAPI RecordingCancelIo(HANDLE file) {
    static std::atomic<decltype(&CancelIo)> cache{nullptr};
    const auto real = Kernel32(cache, "CancelIo");
    if (OnWatchedThread()) {
        IoEvent event{IoEvent::Cancel, file};
        event.tick = GetTickCount64();
        g_events.push_back(event);
    }
    return real(file);
}

BOOL WINAPI RecordingCancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
    static std::atomic<decltype(&CancelIoEx)> cache{nullptr};
    const auto real = Kernel32(cache, "CancelIoEx");
    if (OnWatchedThread()) {
        IoEvent event{IoEvent::Cancel, file, overlapped};
        event.tick = GetTickCount64();
        g_events.push_back(event);
    }
    return real(file, overlapped);
}

BOOL WINAPI RecordingGetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD count,
                                         BOOL wait) {
    static std::atomic<decltype(&GetOverlappedResult)> cache{nullptr};
    const auto real = Kernel32(cache, "GetOverlappedResult");
    const ULONGLONG tick = OnWatchedThread() ? GetTickCount64() : 0;
    const BOOL ok = real(file, overlapped, count, wait);
    if (OnWatchedThread()) {
        // Saved before push_back, which may allocate and change it, and put back below; after a
        // success the caller finds 0.
        const DWORD error = ok ? 0 : GetLastError();
        IoEvent event{IoEvent::Result,
                      file,
                      overlapped,
                      static_cast<DWORD>(wait),
                      static_cast<DWORD>(ok),
                      error,
                      overlapped->Internal == static_cast<ULONG_PTR>(STATUS_PENDING)};
        event.tick = tick;
        g_events.push_back(event);
        SetLastError(error);
    }
    return ok;
}

// Once the exchange's event is closed, its handle value can come back for
// another object (the log's mutex): it is no longer the exchange's.
BOOL WINAPI ForgettingCloseHandle(HANDLE handle) {
    static std::atomic<decltype(&CloseHandle)> cache{nullptr};
    const auto real = Kernel32(cache, "CloseHandle");
    if (OnWatchedThread() && handle && handle == g_ioEvent) {
        g_ioEvent = nullptr;
        ++g_exchange;
    }
    return real(handle);
}

// Stops at 0 where the unsigned subtraction would wrap: 1000 less 300 gives 700, 1000 less 1200
// gives 0.
ULONGLONG Less(DWORD timeoutMs, ULONGLONG spent) {
    return spent < timeoutMs ? timeoutMs - spent : 0;
}

// visit(wait, the first read of its exchange, the read it waits for), for
// every recorded wait for a read.
template <typename Visit>
void ForEachWait(Visit visit) {
    const IoEvent* firstRead = nullptr;
    const IoEvent* lastRead = nullptr;
    for (const IoEvent& event : g_events) {
        if (event.kind == IoEvent::Write) lastRead = nullptr;  // the waits that follow are its
        if (event.kind == IoEvent::Read) {
            if (!firstRead || firstRead->exchange != event.exchange) firstRead = &event;
            lastRead = &event;
        }
        if (event.kind == IoEvent::Wait && lastRead) visit(event, *firstRead, *lastRead);
    }
}

}  // namespace

extern "C" {
decltype(&CloseHandle) __imp_CloseHandle = ForgettingCloseHandle;
decltype(&ReadFile) __imp_ReadFile = RecordingReadFile;
decltype(&WaitForSingleObject) __imp_WaitForSingleObject = RecordingWaitForSingleObject;
decltype(&WriteFile) __imp_WriteFile = RecordingWriteFile;
decltype(&CancelIo) __imp_CancelIo = RecordingCancelIo;
decltype(&CancelIoEx) __imp_CancelIoEx = RecordingCancelIoEx;
decltype(&GetOverlappedResult) __imp_GetOverlappedResult = RecordingGetOverlappedResult;
}

namespace replyread {

void WatchThisThread() {
    g_events.clear();
    g_ioEvent = nullptr;
    g_exchange = 0;
    ResetEvent(g_clientReads.get());
    g_watchedThread.store(GetCurrentThreadId());
}

void StopWatching() { g_watchedThread.store(0); }

std::vector<IoEvent> Events() { return g_events; }

HANDLE ClientReads() { return g_clientReads.get(); }

::testing::AssertionResult WaitsGetWhatIsLeftOf(DWORD timeoutMs, ULONGLONG callStart) {
    unsigned waits = 0;
    std::string failure;
    ForEachWait([&](const IoEvent& wait, const IoEvent& firstRead, const IoEvent& read) {
        ++waits;
        // With 1000 ms, callStart at tick 0, the first read at 10, this read at 210 and the wait
        // at 215, most is 800 and least 785: a wait of 800 passes, a fresh 1000 fails.
        const ULONGLONG most = Less(timeoutMs, read.tick - firstRead.tick);
        const ULONGLONG least = Less(timeoutMs, wait.tick - callStart);
        if (failure.empty() && (wait.value > most || wait.value < least))
            failure = "wait " + std::to_string(waits) + " was given " +
                      std::to_string(wait.value) + " ms; what was left of " +
                      std::to_string(timeoutMs) + " ms lay between " + std::to_string(least) +
                      " and " + std::to_string(most);
    });
    if (!failure.empty()) return ::testing::AssertionFailure() << failure;
    if (waits == 0) return ::testing::AssertionFailure() << "no byte of the reply was waited for";
    return ::testing::AssertionSuccess() << waits << " wait(s) within what was left";
}

ULONGLONG WaitedReadSpan() {
    ULONGLONG span = 0;
    ForEachWait([&](const IoEvent&, const IoEvent& firstRead, const IoEvent& read) {
        // Reads that were never waited for do not count: with reads at 10, 210 and 400 and only
        // the second waited for, the span is 200.
        span = std::max(span, read.tick - firstRead.tick);
    });
    return span;
}

}  // namespace replyread
