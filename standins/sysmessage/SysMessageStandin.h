#pragma once
// Test stand-in around the system message lookup: pass-throughs of
// FormatMessageW and LocalFree (replaced through their __imp_ pointers) that
// record how the text was asked for and count every buffer that
// FormatMessageW allocated until LocalFree frees it. Wine's own functions do
// the work.

#include <windows.h>

#include <vector>

namespace sysmessage_standin {

struct Lookup {
    DWORD flags = 0;
    DWORD code = 0;
    DWORD language = 0;
    bool allocated = false;  // the call handed out a buffer
};

struct Record {
    std::vector<Lookup> lookups;
    int liveBuffers = 0;  // allocated by FormatMessageW and not yet freed
};

void Reset();
Record Recorded();

}  // namespace sysmessage_standin
