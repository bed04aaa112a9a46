// The writers' turn-taking on "Global\SeldornLog": bounded wait, the line
// written whatever the wait gave, and a release only of what was obtained.
// These tests hold the machine-wide mutex, so they run alone.

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>

#include "Log.h"
#include "LogHelperProtocol.h"
#include "LogTestSupport.h"

using namespace logtest;

// Releasing a mutex one does not own has no visible effect in Win32 (the call
// just fails), so a pass-through stand-in records the calls of each thread.
namespace {

thread_local int t_releaseCalls = 0;
thread_local int t_failedReleases = 0;

BOOL WINAPI RecordingReleaseMutex(HANDLE mutex) {
    static const auto real = reinterpret_cast<decltype(&ReleaseMutex)>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "ReleaseMutex"));
    const BOOL ok = real(mutex);
    ++t_releaseCalls;
    if (!ok) ++t_failedReleases;
    return ok;
}

// A writer thread that a test marks stops at the door of its wait on the
// mutex: it signals its door's arrival event and goes on into the real wait only
// once the test signals its go event. The test then knows for certain that
// the writer has not obtained the mutex yet.
struct WaitDoor {
    HANDLE arrived = nullptr;
    HANDLE go = nullptr;
};
thread_local WaitDoor t_door;

// The real wait is looked up without a guarded static: the thread library
// waits through this same pointer, so a guard's own wait could come back here
// while the guard is held.
DWORD WINAPI DoorWaitForSingleObject(HANDLE handle, DWORD timeoutMs) {
    static std::atomic<decltype(&WaitForSingleObject)> cache{nullptr};
    auto real = cache.load();
    if (!real) {
        real = reinterpret_cast<decltype(&WaitForSingleObject)>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "WaitForSingleObject"));
        cache.store(real);
    }
    if (t_door.arrived) {
        const WaitDoor door = std::exchange(t_door, WaitDoor{});
        SetEvent(door.arrived);
        real(door.go, INFINITE);
    }
    return real(handle, timeoutMs);
}

}  // namespace

extern "C" {
decltype(&ReleaseMutex) __imp_ReleaseMutex = RecordingReleaseMutex;
decltype(&WaitForSingleObject) __imp_WaitForSingleObject = DoorWaitForSingleObject;
}

namespace {

constexpr wchar_t kMutexName[] = L"Global\\SeldornLog";
constexpr DWORD kHelperStartMs = 30000;

class LogMutexTest : public ::testing::Test {
protected:
    void SetUp() override {
        t_releaseCalls = 0;
        t_failedReleases = 0;
    }

    // Writes one line; its duration in milliseconds.
    ULONGLONG TimedLine(const char* message) const {
        const ULONGLONG start = GetTickCount64();
        LogWrite("Turns", "INFO", "%s", message);
        return GetTickCount64() - start;
    }

    std::vector<std::string> Messages() const {
        std::vector<std::string> messages;
        for (const std::string& line : SplitCrLfLines(ReadBytes(LogFileOf(programData.Root(), L"Turns"))))
            messages.push_back(ParseLine(line).message);
        return messages;
    }

    ScopedProgramData programData;
};

seldorn::UniqueKernelHandle NamedEvent(const std::wstring& name) {
    return seldorn::UniqueKernelHandle(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
}

// What a wait of another thread on the mutex gives at once. Obtained
// ownership is handed back right away.
DWORD ThirdPartyWait() {
    DWORD result = WAIT_FAILED;
    std::thread([&] {
        const seldorn::UniqueKernelHandle mutex(CreateMutexW(nullptr, FALSE, kMutexName));
        if (!mutex) return;
        result = WaitForSingleObject(mutex.get(), 0);
        if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(mutex.get());
    }).join();
    return result;
}

TEST_F(LogMutexTest, FreeMutexIsTakenAndReleasedOnce) {
    EXPECT_LT(TimedLine("free"), 1500u);
    EXPECT_EQ(t_releaseCalls, 1);
    EXPECT_EQ(t_failedReleases, 0);
    EXPECT_EQ(ThirdPartyWait(), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(Messages(), std::vector<std::string>{"free"});
}

TEST_F(LogMutexTest, MutexHeldByAnotherProcessDelaysEachLineAboutTwoSeconds) {
    const std::wstring readyName = UniqueName(L"SeldornLogTestReady");
    const std::wstring quitName = UniqueName(L"SeldornLogTestQuit");
    const seldorn::UniqueKernelHandle ready = NamedEvent(readyName);
    const seldorn::UniqueKernelHandle quit = NamedEvent(quitName);
    ASSERT_TRUE(ready && quit);
    const Process holder = StartHelper(std::wstring(kHoldCommand) + L" " + readyName + L" " + quitName);
    ASSERT_EQ(WaitForSingleObject(ready.get(), kHelperStartMs), static_cast<DWORD>(WAIT_OBJECT_0));

    for (const char* message : {"late one", "late two"}) {
        const ULONGLONG elapsed = TimedLine(message);
        EXPECT_GE(elapsed, 1900u) << message;
        EXPECT_LT(elapsed, 4000u) << message;
    }

    EXPECT_EQ(t_releaseCalls, 0) << "released a mutex it never obtained";
    EXPECT_EQ(ThirdPartyWait(), static_cast<DWORD>(WAIT_TIMEOUT)) << "the holder lost the mutex";
    SetEvent(quit.get());
    EXPECT_EQ(WaitForExit(holder, kHelperStartMs), 0u) << "the holder could not release its mutex";
    EXPECT_EQ(Messages(), (std::vector<std::string>{"late one", "late two"}));
}

TEST_F(LogMutexTest, MutexAbandonedByADeadOwnerIsTakenAndReleased) {
    const std::wstring readyName = UniqueName(L"SeldornLogTestReady");
    const seldorn::UniqueKernelHandle ready = NamedEvent(readyName);
    ASSERT_TRUE(ready);
    // Keeps the mutex object alive after its owner dies.
    const seldorn::UniqueKernelHandle mutex(CreateMutexW(nullptr, FALSE, kMutexName));
    ASSERT_TRUE(mutex);
    const Process owner = StartHelper(std::wstring(kAbandonCommand) + L" " + readyName);
    ASSERT_EQ(WaitForSingleObject(ready.get(), kHelperStartMs), static_cast<DWORD>(WAIT_OBJECT_0));
    ASSERT_EQ(WaitForExit(owner, kHelperStartMs), 0u);

    EXPECT_LT(TimedLine("after the owner died"), 1500u);
    EXPECT_EQ(t_releaseCalls, 1);
    EXPECT_EQ(t_failedReleases, 0);
    EXPECT_EQ(ThirdPartyWait(), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(Messages(), std::vector<std::string>{"after the owner died"});
}

TEST_F(LogMutexTest, NameTakenByAnotherKindOfObjectStillWritesTheLine) {
    // CreateMutexW fails for a name that an event already has.
    const seldorn::UniqueKernelHandle squatter = NamedEvent(kMutexName);
    ASSERT_TRUE(squatter);
    ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    ASSERT_EQ(CreateMutexW(nullptr, FALSE, kMutexName), nullptr);

    EXPECT_LT(TimedLine("without the mutex"), 1500u);
    EXPECT_EQ(t_releaseCalls, 0);
    EXPECT_EQ(Messages(), std::vector<std::string>{"without the mutex"});
}

// Two writers that both found the file full and both rotated it would leave
// in ".1" the nearly empty file of the first instead of the old lines: the
// size is looked at only by the writer that holds the mutex.
TEST_F(LogMutexTest, FullFileIsRotatedOnlyByTheWriterThatHoldsTheMutex) {
    const std::wstring file = LogFileOf(programData.Root(), L"Turns");
    CreateFolders(LogFolderOf(programData.Root()));
    std::string oldLines(1048576 - 12, 'o');
    oldLines += "last old\r\n\r\n";
    WriteBytes(file, oldLines);

    const std::wstring readyName = UniqueName(L"SeldornLogTestReady");
    const std::wstring quitName = UniqueName(L"SeldornLogTestQuit");
    const seldorn::UniqueKernelHandle ready = NamedEvent(readyName);
    const seldorn::UniqueKernelHandle quit = NamedEvent(quitName);
    const seldorn::UniqueKernelHandle arrived(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const seldorn::UniqueKernelHandle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(ready && quit && arrived && go);
    const Process holder = StartHelper(std::wstring(kHoldCommand) + L" " + readyName + L" " + quitName);
    ASSERT_EQ(WaitForSingleObject(ready.get(), kHelperStartMs), static_cast<DWORD>(WAIT_OBJECT_0));

    std::thread writer([&] {
        t_door = {arrived.get(), go.get()};
        LogWrite("Turns", "INFO", "%s", "first of the new file");
    });
    const bool atTheWait = WaitForSingleObject(arrived.get(), kHelperStartMs) == WAIT_OBJECT_0;
    // The writer stands at its wait for the mutex, which the helper holds.
    EXPECT_TRUE(atTheWait);
    EXPECT_FALSE(Exists(file + L".1")) << "rotated before it held the mutex";
    EXPECT_EQ(ReadBytes(file).size(), oldLines.size());

    SetEvent(quit.get());
    EXPECT_EQ(WaitForExit(holder, kHelperStartMs), 0u) << "the holder could not release its mutex";
    SetEvent(go.get());
    writer.join();

    EXPECT_EQ(ReadBytes(file + L".1"), oldLines);
    EXPECT_EQ(Messages(), std::vector<std::string>{"first of the new file"});
}

}  // namespace
