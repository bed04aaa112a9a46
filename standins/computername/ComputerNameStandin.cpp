/*
 * Redirects GetComputerNameExW so that a NetBIOS name read can be scripted to fail or to return a
 * chosen name. The globals hold the script and the read count under g_lock; a read with nothing
 * scripted, or of another format, reaches kernel32.
 */
#include "ComputerNameStandin.h"

#include <cstring>
#include <mutex>

namespace {

std::mutex g_lock;
bool g_answer = false;
std::wstring g_name;
DWORD g_error = 0;
unsigned g_reads = 0;

BOOL WINAPI StandinGetComputerNameEx(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size) {
    if (format == ComputerNameNetBIOS) {
        std::lock_guard<std::mutex> guard(g_lock);
        // Counted before the outcome is known, so failed, sizing and passed-through reads count
        // too.
        ++g_reads;
        // An error wins over a scripted name. FailNetBios leaves the name in place, so
        // FailNetBios(0) brings it back.
        if (g_error) {
            SetLastError(g_error);
            return FALSE;
        }
        if (g_answer) {
            // The size must leave room for the terminator: "PC1" with a size of 3 fails and
            // reports 4, while 4 succeeds and reports 3, the length without it.
            if (!buffer || *size <= g_name.size()) {
                *size = static_cast<DWORD>(g_name.size() + 1);
                SetLastError(ERROR_MORE_DATA);
                return FALSE;
            }
            std::memcpy(buffer, g_name.c_str(), (g_name.size() + 1) * sizeof(wchar_t));
            *size = static_cast<DWORD>(g_name.size());
            return TRUE;
        }
    }
    static auto real = reinterpret_cast<decltype(&GetComputerNameExW)>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetComputerNameExW")));
    return real(format, buffer, size);
}

}  // namespace

extern "C" {
decltype(&GetComputerNameExW) __imp_GetComputerNameExW = StandinGetComputerNameEx;
}

namespace computername_standin {

void Reset() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_answer = false;
    g_name.clear();
    g_error = 0;
    g_reads = 0;
}
void AnswerNetBios(const std::wstring& name) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_answer = true;
    g_name = name;
    g_error = 0;
}
void FailNetBios(DWORD error) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_error = error;
}
unsigned NetBiosReads() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_reads;
}

}  // namespace computername_standin
