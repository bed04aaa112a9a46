#pragma once
// Records how the control pipe client writes a request and reads a reply, so
// that a test sees the time-out of every wait without waiting the time-outs
// out. The test program's ReadFile, WriteFile, WaitForSingleObject, CancelIo,
// CancelIoEx and GetOverlappedResult (and CloseHandle, to know when the
// exchange's event is gone) go through recording pass-throughs to the real
// kernel32 ones (ReplyReadRecorder.cpp); only the watched thread's overlapped
// operations are recorded, so the card service stand-in's threads and the
// log's writes are left alone.

#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

namespace replyread {

struct IoEvent {
    enum Kind { Read, Write, Wait, Cancel, Result } kind;
    HANDLE handle = nullptr;                 // pipe (Read, Write, Cancel, Result) or event (Wait)
    const OVERLAPPED* overlapped = nullptr;  // Read, Write, Result; Cancel: CancelIoEx's
    DWORD value = 0;                         // Wait: its time-out; Result: its wait flag
    DWORD answer = 0;                        // Wait: its result; Result: the call's BOOL
    DWORD error = 0;                         // Result: the last error after a FALSE
    bool stillPending = false;               // Result: the record still pending afterwards
    ULONGLONG tick = 0;                      // GetTickCount64() as the call began
    unsigned exchange = 0;                   // counts the exchanges' events closed before it
};

// Records the calling thread from now on; forgets what was recorded.
void WatchThisThread();
// Stops recording; the record stays.
void StopWatching();
std::vector<IoEvent> Events();
// Set once the watched thread has started a read (it stays set until the
// next WatchThisThread), for a card service that answers only then.
HANDLE ClientReads();

// Every wait for a byte of a reply (waits for a write are not counted) was
// given what was left of timeoutMs,
// counted from the request's write: at most timeoutMs less the time from the
// first read of that exchange to the read being waited for, at least timeoutMs less the time
// from callStart (GetTickCount64() taken before the exchange began) to the
// wait. Both bounds come from the tick count the client itself reads, so they
// hold however loaded the machine is. Fails too when there was no wait.
::testing::AssertionResult WaitsGetWhatIsLeftOf(DWORD timeoutMs, ULONGLONG callStart);
// Milliseconds from the first read of an exchange to the last read of it that
// was waited for, the longest of the exchanges:
// unless this is above 0, the bounds above cannot tell a time-out for the
// whole reply from one for each byte.
ULONGLONG WaitedReadSpan();

}  // namespace replyread
