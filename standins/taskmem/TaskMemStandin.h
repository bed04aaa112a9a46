#pragma once
// Pass-through of task memory for tests: CoTaskMemAlloc, CoTaskMemFree and
// SHStrDupW go to Wine's own functions, and every block handed out through
// them is tracked, so a test sees how many are still alive (a leak), which
// texts they hold, and what a block held when it was freed (a secret left in
// it). SHStrDupW can be made to fail.
//
// Linked as objects into a test program; the three functions are dllimport
// in the mingw headers, so their __imp_ pointers are defined. Only calls made
// from the test program's own code (product libraries included) pass here;
// allocations inside Wine's DLLs do not.

#include <windows.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace taskmem_standin {

struct Counts {
    unsigned allocations = 0;  // blocks handed out (CoTaskMemAlloc, SHStrDupW)
    unsigned frees = 0;        // of those, freed
    unsigned live = 0;         // handed out and not yet freed
    unsigned foreignFrees = 0; // CoTaskMemFree of a non-NULL block not handed out here
};

// Forgets every block and count; nothing fails.
void Reset();
Counts Recorded();
// The texts of live blocks that SHStrDupW handed out.
std::vector<std::wstring> LiveStrings();
// The n-th SHStrDupW call from now (0-based) answers hr and hands out NULL.
void FailDup(unsigned n, HRESULT hr);
// Called with each tracked block and its size just before it is freed, on
// the freeing thread. An empty function stops it.
void OnFree(std::function<void(const void*, std::size_t)> observer);

}  // namespace taskmem_standin
