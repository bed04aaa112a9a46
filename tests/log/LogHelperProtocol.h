#pragma once
// What the log tests and their helper program agree on.

#include <string>

namespace logtest {

// log_test_helper.exe hold <ready event> <quit event>
//   takes "Global\SeldornLog", signals ready, keeps it until quit is
//   signalled, then releases it; exit code 0 only when that release worked.
// log_test_helper.exe abandon <ready event>
//   takes the mutex, signals ready and exits without releasing it.
// log_test_helper.exe write <tag> <process index> <threads> <lines>
//   writes the lines of ConcurrentMessage from that many threads at once.
constexpr wchar_t kHoldCommand[] = L"hold";
constexpr wchar_t kAbandonCommand[] = L"abandon";
constexpr wchar_t kWriteCommand[] = L"write";

// A message whose every byte depends on its writer and sequence number, so a
// line mixed from two writers cannot pass for either.
inline std::string ConcurrentMessage(int process, int thread, int line) {
    std::string message = "p=" + std::to_string(process) + " t=" + std::to_string(thread) +
                          " n=" + std::to_string(line) + " ";
    for (int i = 0; i < 160; ++i)
        message += static_cast<char>('a' + (process * 7 + thread * 5 + line * 3 + i) % 26);
    return message;
}

}  // namespace logtest
