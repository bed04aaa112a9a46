// Lines per second of LogWrite against the floor of a writer that caches
// nothing: a bare open, append and close of the same line, in the same run.

#include <windows.h>

#include <share.h>
#include <stdio.h>

#include <string>

#include "Log.h"

namespace {

constexpr int kLines = 5000;
const char kMessage[] = "GetSerialization: bench line with a typical length of text";

double Seconds(LARGE_INTEGER start, LARGE_INTEGER end) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
}

double LogWriteLinesPerSecond() {
    LARGE_INTEGER start, end;
    QueryPerformanceCounter(&start);
    // The changing number makes LogWrite format each line anew, so formatting is part of its
    // figure.
    for (int i = 0; i < kLines; ++i) LogWrite("Bench", "INFO", "%s %d", kMessage, i);
    QueryPerformanceCounter(&end);
    return kLines / Seconds(start, end);
}

double BareLinesPerSecond(const std::wstring& path) {
    char line[256];
    // Formatted once, before the clock starts, so the loop below times file work alone.
    snprintf(line, sizeof line, "2025-03-07 09:05:03.042  pid=%-5lu tid=%-5lu  INFO   %s %d\n",
             GetCurrentProcessId(), GetCurrentThreadId(), kMessage, 0);
    LARGE_INTEGER start, end;
    QueryPerformanceCounter(&start);
    for (int i = 0; i < kLines; ++i) {
        // Append mode creates the file on the first pass, but not its folder. _SH_DENYRW shuts out
        // other opens until fclose.
        if (FILE* file = _wfsopen(path.c_str(), L"at", _SH_DENYRW)) {
            fputs(line, file);
            fclose(file);
        }
    }
    QueryPerformanceCounter(&end);
    return kLines / Seconds(start, end);
}

// Deletes contents before the folder itself, since RemoveDirectoryW accepts only an empty
// directory.
void RemoveFolderTree(const std::wstring& folder) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = data.cFileName;
            // Without this skip the recursion would re-enter the same folder or climb to its
            // parent. continue still runs the loop's FindNextFileW, so the search moves on.
            if (name == L"." || name == L"..") continue;
            const std::wstring path = folder + L"\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveFolderTree(path);
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(find, &data));
        // The search handle is closed first because an open one would keep the directory from
        // going away.
        FindClose(find);
    }
    RemoveDirectoryW(folder.c_str());
}

}  // namespace

int main() {
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    // The process id keeps two runs from sharing, and deleting, one folder.
    const std::wstring base = std::wstring(temp) + L"seldorn-logbench-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(base.c_str(), nullptr);
    SetEnvironmentVariableW(L"ProgramData", base.c_str());

    // The bare writer depends on this call too: its file goes into the Logs folder that is made
    // here.
    LogWrite("Bench", "INFO", "%s", "warm-up");  // creates the folders
    const double logWrite = LogWriteLinesPerSecond();
    const double bare = BareLinesPerSecond(base + L"\\Seldorn\\Logs\\Bare.log");
    // Runs only after both measurements, as both logs live below base.
    RemoveFolderTree(base);

    printf("LogWrite:                 %.0f lines/s\n", logWrite);
    printf("bare open-append-close:   %.0f lines/s\n", bare);
    printf("ratio LogWrite/bare:      %.2f\n", logWrite / bare);
    return 0;
}
