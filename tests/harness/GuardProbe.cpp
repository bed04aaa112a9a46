// A gtest program whose tests end in the ways a broken test program can end,
// for the checks that the test wrapper, the test discovery and the Wine
// prefix read each one right (guard-test.sh).
//
//   guard_probe.exe --silent-first=MARKER ...   the first start (MARKER
//       absent) writes nothing and waits, as a start Wine never ran
//   guard_probe.exe --silent-first-with-child=MARKER ...   the same, after
//       starting a Windows child that waits (--hold) on the same output
//   guard_probe.exe --page-fault-first=MARKER ...   the first start crashes
//       before writing anything (Wine's "Unhandled" line, status 5)
//   guard_probe.exe --unknown-exception-first=MARKER ...   the same with an
//       exception code of its own (Wine's "Unhandled" line, status 1)
//   guard_probe.exe --exception-status-first=MARKER ...   the same, ended by
//       its own exception filter with the code (status 5, Wine says nothing)
//   guard_probe.exe --hold                      waits five minutes, writing nothing
//   guard_probe.exe --crash                     writes one line, then crashes
//   GUARD_PROBE_LIST_NOTHING=1 in the environment: ends with status 0 before
//       gtest lists or runs anything, as a program whose static
//       initializer ended it

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Crash() {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
}

LONG WINAPI EndWithTheExceptionCode(EXCEPTION_POINTERS* exception) {
    ExitProcess(exception->ExceptionRecord->ExceptionCode);
}

// True on the start that found no marker (and left one for the next).
bool FirstStart(const char* marker) {
    const HANDLE file =
        CreateFileA(marker, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

// The value of "--name=VALUE" when arg is that option and this is the first
// start, else null.
const char* FirstStartOf(const char* arg, const char* option) {
    const size_t length = std::strlen(option);
    if (std::strncmp(arg, option, length) != 0 || arg[length] != '=') return nullptr;
    return FirstStart(arg + length + 1) ? arg + length + 1 : nullptr;
}

// A child of this program that waits on the same output, named after the
// marker so that the guard test can find it.
void StartWaitingChild(const char* marker) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string line = std::string("\"") + self + "\" --hold --child-of=" + marker;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        ExitProcess(7);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

}  // namespace

TEST(GuardProbe, Passes) { EXPECT_EQ(2, 1 + 1); }

TEST(GuardProbe, Fails) { EXPECT_EQ(3, 1 + 1); }

TEST(GuardProbe, PassesItsChecksThenCrashes) {
    EXPECT_EQ(2, 1 + 1);
    Crash();
}

TEST(GuardProbe, CrashesAfterTheSummary) {
    EXPECT_EQ(2, 1 + 1);
    std::atexit(Crash);
}

TEST(GuardProbe, EndsWithStatusZeroMidTest) {
    EXPECT_EQ(2, 1 + 1);
    std::fflush(stdout);
    ExitProcess(0);
}

// Run through ctest by the discovery checks (discovery/CMakeLists.txt).
TEST(Discovered, SkipsThenCrashesAtExit) {
    std::atexit(Crash);
    GTEST_SKIP() << "skipped";
}

TEST(Discovered, FailsWithTheSkipTextInItsMessage) {
    FAIL() << "\n[  SKIPPED ] is only the text of this failure";
}

TEST(Discovered, DISABLED_IsDisabled) { EXPECT_EQ(2, 1 + 1); }

int main(int argc, char** argv) {
    if (std::getenv("GUARD_PROBE_LIST_NOTHING")) return 0;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (FirstStartOf(arg, "--silent-first")) {
            Sleep(60000);
            return 0;
        }
        if (const char* marker = FirstStartOf(arg, "--silent-first-with-child")) {
            StartWaitingChild(marker);
            Sleep(60000);
            return 0;
        }
        if (FirstStartOf(arg, "--page-fault-first")) Crash();
        if (FirstStartOf(arg, "--unknown-exception-first")) RaiseException(0xE0000001, 0, 0, nullptr);
        if (FirstStartOf(arg, "--exception-status-first")) {
            SetUnhandledExceptionFilter(EndWithTheExceptionCode);
            Crash();
        }
        if (std::strcmp(arg, "--hold") == 0) {
            Sleep(300000);
            return 0;
        }
        if (std::strcmp(arg, "--crash") == 0) {
            std::puts("about to crash");
            std::fflush(stdout);
            Crash();
        }
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
