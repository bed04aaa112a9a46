// A gtest program whose tests start a child of their own through the stack
// tests' child helper, the child ending in a way that must fail the test
// (guard-test.sh). It is its own child:
//
//   child_guard_probe.exe --crash-after-stopped   prints "ready", and when its
//       input ends, "stopped", then crashes
//   child_guard_probe.exe --end-unasked           prints "ready" and ends (0)
//   child_guard_probe.exe --ignore-stop           prints "ready" and never ends

#include <ChildProcess.h>

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr DWORD kChildMs = 120000;  // a hang, not a loaded machine
const std::wstring kSelf = L"child_guard_probe.exe";

void Crash() {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
}

void Say(const char* line) {
    std::puts(line);
    std::fflush(stdout);
}

}  // namespace

TEST(ChildGuardProbe, ChildCrashesAfterItStopped) {
    stacktest::ChildProcess child;
    ASSERT_TRUE(child.Start(kSelf, L"--crash-after-stopped", false));
    ASSERT_TRUE(child.WaitForLine("ready", kChildMs)) << child.Output();
    child.Stop(kChildMs);
}

TEST(ChildGuardProbe, ChildEndsBeforeItIsAskedToStop) {
    stacktest::ChildProcess child;
    ASSERT_TRUE(child.Start(kSelf, L"--end-unasked", false));
    // No such line: the wait ends with the child's output, which Wine closes
    // as it ends the process, so the child has ended by then.
    ASSERT_FALSE(child.WaitForLine("stopped", kChildMs)) << child.Output();
    child.Stop(kChildMs);
}

// The same child, left to its helper's end without a word about it.
TEST(ChildGuardProbe, ChildEndsUncheckedBeforeItsTestEnds) {
    stacktest::ChildProcess child;
    ASSERT_TRUE(child.Start(kSelf, L"--end-unasked", false));
    ASSERT_FALSE(child.WaitForLine("stopped", kChildMs)) << child.Output();
}

TEST(ChildGuardProbe, ChildDoesNotEndWhenAskedToStop) {
    stacktest::ChildProcess child;
    ASSERT_TRUE(child.Start(kSelf, L"--ignore-stop", false));
    ASSERT_TRUE(child.WaitForLine("ready", kChildMs)) << child.Output();
    child.Stop(2000);  // it never ends, however long the wait
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--crash-after-stopped") == 0) {
            Say("ready");
            while (std::getchar() != EOF) {
            }
            Say("stopped");
            Crash();
        }
        if (std::strcmp(argv[i], "--end-unasked") == 0) {
            Say("ready");
            return 0;
        }
        if (std::strcmp(argv[i], "--ignore-stop") == 0) {
            Say("ready");
            Sleep(INFINITE);
        }
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
