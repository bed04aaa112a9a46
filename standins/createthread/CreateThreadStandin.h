#pragma once
// Test stand-in for CreateThread: a pass-through to kernel32 that fails on
// demand, so that a test can take the product's thread-creation fallbacks.
// Linked as an object into a test program, it defines __imp_CreateThread and
// so serves every CreateThread call that code of the program makes (the C
// runtime's own threads do not come here).

#include <windows.h>

#include <vector>

namespace createthread_standin {

struct Record {
    int calls = 0;                      // every call, failed or passed through
    int failed = 0;                     // calls failed on demand
    std::vector<DWORD> callerThreads;   // id of the calling thread, per call
};

// No failures armed, an empty record.
void Reset();
// The next count calls fail with error (no thread, the last error set).
void FailNext(int count, DWORD error = ERROR_NOT_ENOUGH_MEMORY);
Record Recorded();

}  // namespace createthread_standin
