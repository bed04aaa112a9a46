#pragma once
// Pass-through of CreateThread for tests: every call goes to Wine's own
// function, is counted, and can be made to fail with a chosen error, so that
// a test shows what happens when a thread cannot be started.
//
// Linked as objects into a test program; CreateThread is dllimport in the
// mingw headers, so its __imp_ pointer is defined. Only CreateThread calls of
// the test program's own code pass here (std::thread does not use it).

#include <windows.h>

namespace thread_standin {

// Nothing fails; the count starts again at 0.
void Reset();
// The n-th CreateThread call from now (0-based) fails with error.
void FailCall(unsigned n, DWORD error);
// CreateThread calls since the last Reset, failed ones included.
unsigned Calls();

}  // namespace thread_standin
