#pragma once
// Reading a log file the way its writers share it.

#include <windows.h>

#include <string>

#include "UniqueHandle.h"

namespace logtest {

// The whole file, or nothing when it does not exist. A log writer opens the
// file denying all sharing and drops its line when that fails, so a reader
// that opened it outside the log mutex's turn could make a line vanish;
// reading inside the turn keeps every line.
inline std::string ReadLogInItsTurn(const std::wstring& path) {
    const seldorn::UniqueKernelHandle mutex(CreateMutexW(nullptr, FALSE, L"Global\\SeldornLog"));
    const DWORD wait = mutex ? WaitForSingleObject(mutex.get(), 10000) : WAIT_FAILED;
    const bool owned = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    std::string bytes;
    {
        // Closed before the turn ends.
        const seldorn::UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE |
                                                       FILE_SHARE_DELETE,
                                                   nullptr, OPEN_EXISTING, 0, nullptr));
        char chunk[65536];
        DWORD got = 0;
        while (file && ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr) && got > 0)
            bytes.append(chunk, got);
    }
    if (owned) ReleaseMutex(mutex.get());
    return bytes;
}

}  // namespace logtest
