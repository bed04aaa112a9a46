// Second process for the log tests: holds or abandons the log mutex, or
// writes lines from several threads at once.

#include <windows.h>

#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "Log.h"
#include "LogHelperProtocol.h"
#include "UniqueHandle.h"

namespace {

// Ends the helper after two minutes if quit is never signalled, so a test that died cannot leave
// the machine-wide mutex held.
constexpr DWORD kQuitWaitMs = 120000;

seldorn::UniqueKernelHandle OpenEvent(const wchar_t* name) {
    return seldorn::UniqueKernelHandle(OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name));
}

// The wait has no limit, and WAIT_ABANDONED counts as failure too, so the caller then exits with 2
// without signalling ready.
seldorn::UniqueKernelHandle TakeLogMutex() {
    seldorn::UniqueKernelHandle mutex(CreateMutexW(nullptr, FALSE, L"Global\\SeldornLog"));
    if (!mutex || WaitForSingleObject(mutex.get(), INFINITE) != WAIT_OBJECT_0) return {};
    return mutex;
}

int Hold(const wchar_t* readyName, const wchar_t* quitName) {
    const seldorn::UniqueKernelHandle ready = OpenEvent(readyName);
    const seldorn::UniqueKernelHandle quit = OpenEvent(quitName);
    if (!ready || !quit) return 2;
    const seldorn::UniqueKernelHandle mutex = TakeLogMutex();
    if (!mutex) return 2;
    // Signalled only once the mutex is owned: a test that sees ready can rely on its own lines
    // having to wait.
    SetEvent(ready.get());
    if (WaitForSingleObject(quit.get(), kQuitWaitMs) != WAIT_OBJECT_0) return 4;
    return ReleaseMutex(mutex.get()) ? 0 : 3;
}

int Abandon(const wchar_t* readyName) {
    const seldorn::UniqueKernelHandle ready = OpenEvent(readyName);
    if (!ready) return 2;
    seldorn::UniqueKernelHandle mutex = TakeLogMutex();
    if (!mutex) return 2;
    SetEvent(ready.get());
    // ExitProcess runs no destructors of locals and ends the owning thread, so the next waiter
    // gets WAIT_ABANDONED, provided another handle keeps the mutex object alive.
    ExitProcess(0);  // still owning the mutex
}

int Write(const wchar_t* wideTag, int process, int threads, int lines) {
    const std::wstring tagText(wideTag);
    const std::string tag(tagText.begin(), tagText.end());
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        // t is copied because the loop changes it; the rest is taken by reference, which holds
        // because every writer is joined before Write returns.
        writers.emplace_back([&, t] {
            for (int n = 0; n < lines; ++n)
                LogWrite(tag.c_str(), "INFO", "%s", logtest::ConcurrentMessage(process, t, n).c_str());
        });
    }
    for (std::thread& writer : writers) writer.join();
    return 0;
}

}  // namespace

// argc counts the program name, so hold with its two events needs 4. An unknown command or a wrong
// count gives 1.
int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == logtest::kHoldCommand && argc == 4) return Hold(argv[2], argv[3]);
    if (command == logtest::kAbandonCommand && argc == 3) return Abandon(argv[2]);
    if (command == logtest::kWriteCommand && argc == 6)
        return Write(argv[2], _wtoi(argv[3]), _wtoi(argv[4]), _wtoi(argv[5]));
    return 1;
}
