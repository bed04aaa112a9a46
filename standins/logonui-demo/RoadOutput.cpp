/*
 * Writes the road's timed and plain lines to standard output, converts between UTF-16 and UTF-8,
 * and reads log files. Step stamps a line with the time since the shared start, and both Step and
 * Plain end in WriteLine, where one lock keeps lines whole.
 */
#include "RoadOutput.h"

#include "LogTurn.h"
#include "UniqueHandle.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <mutex>

namespace road {

namespace {

// The road's programs share one start: a child is handed its parent's start
// in kStartVariable (the performance counter is one clock for all processes).
LARGE_INTEGER StartCounter() {
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    char text[32] = {};
    if (GetEnvironmentVariableA(kStartVariable, text, sizeof text) > 0) {
        const long long inherited = std::strtoll(text, nullptr, 10);
        // Text that is no number parses as 0, and a start later than now would give negative
        // times; in both cases this process keeps its own start.
        if (inherited > 0 && inherited <= start.QuadPart) start.QuadPart = inherited;
    } else {
        // Only children started after this point inherit the value, so the first timed line has to
        // come before the first child.
        SetEnvironmentVariableA(kStartVariable, std::to_string(start.QuadPart).c_str());
    }
    return start;
}

std::mutex& OutputLock() {
    static std::mutex lock;
    return lock;
}

void WriteLine(const std::string& line) {
    std::lock_guard<std::mutex> guard(OutputLock());
    const std::string bytes = line + "\n";
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    // A piped stdout is fully buffered, so without the flush a reading parent would get lines
    // late.
    std::fflush(stdout);
}

}  // namespace

double SecondsSinceStart() {
    static const LARGE_INTEGER start = StartCounter();
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    // With a frequency of 10,000,000, a difference of 12,340,000 counts gives 1.234 seconds.
    return double(now.QuadPart - start.QuadPart) / double(frequency.QuadPart);
}

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    const int size = static_cast<int>(text.size());
    // The first call only measures, the second fills. An em dash is one wchar_t but three bytes,
    // so the length cannot be taken from the input.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::string();
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, &out[0], bytes, nullptr, nullptr);
    return out;
}

std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    const int size = static_cast<int>(utf8.size());
    const int chars = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    if (chars <= 0) return std::wstring();
    std::wstring out(static_cast<size_t>(chars), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, &out[0], chars);
    return out;
}

void Step(const std::string& text) {
    char stamp[32];
    // The time is taken before the output lock, so lines from two threads can appear slightly out
    // of time order.
    std::snprintf(stamp, sizeof stamp, "[%7.3f s] ", SecondsSinceStart());
    WriteLine(stamp + text);
}

void Step(const std::wstring& text) { Step(Utf8(text)); }

void Plain(const std::string& text) { WriteLine(text); }

std::string ReadLogFile(const std::wstring& tag) {
    wchar_t folder[MAX_PATH] = {};
    GetEnvironmentVariableW(L"ProgramData", folder, MAX_PATH);
    return logtest::ReadLogInItsTurn(std::wstring(folder) + L"\\Seldorn\\Logs\\" + tag + L".log");
}

}  // namespace road
