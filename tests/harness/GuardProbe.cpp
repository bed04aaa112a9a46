// A gtest program whose tests end in the ways a broken test program can end,
// for the checks that the test wrapper and the Wine prefix read each one
// right (guard-test.sh).
//
//   guard_probe.exe --silent-first=MARKER ...   the first start (MARKER
//       absent) writes nothing and waits, as a start Wine never ran
//   guard_probe.exe --hold                      waits five minutes, writing nothing
//   guard_probe.exe --crash                     writes one line, then crashes

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void Crash() {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
}

// True on the start that found no marker (and left one for the next).
bool FirstStart(const char* marker) {
    const HANDLE file =
        CreateFileA(marker, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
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

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strncmp(arg, "--silent-first=", 15) == 0 && FirstStart(arg + 15)) {
            Sleep(60000);
            return 0;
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
