// The card service stand-in, as far as the control pipe tests rely on it:
// what "busy" means to a client, and that a connection closed by the
// stand-in still delivers every byte it sent.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "AmbrelProtocol.h"
#include "AmbrelStandin.h"

namespace {

HANDLE OpenClient() {
    return CreateFileW(kAmbrelControlPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

TEST(AmbrelStandin, BusyHolderMakesEveryOpenBusyUntilStopped) {
    ambrel::AmbrelStandin standin;
    standin.StartBusy();
    EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    EXPECT_FALSE(WaitNamedPipeW(kAmbrelControlPipeName, 100));

    standin.Stop();
    EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(AmbrelStandin, ClosedConnectionStillDeliversWhatWasSent) {
    ambrel::AmbrelStandin standin;
    const std::string sent = R"({"ok":true,"pad":")" + std::string(10000, 'p') + "\"}";
    standin.Queue(ambrel::ClosedWithoutLineFeed(sent));
    standin.Start();

    HANDLE client = OpenClient();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(client, "{\"cmd\":\"status\"}\n", 17, &count, nullptr));
    std::string received;
    char buffer[512];
    while (ReadFile(client, buffer, sizeof buffer, &count, nullptr) && count > 0)
        received.append(buffer, count);
    const DWORD endError = GetLastError();
    CloseHandle(client);

    EXPECT_EQ(received, sent);
    EXPECT_EQ(endError, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    standin.Stop();
    EXPECT_EQ(standin.Requests(), std::vector<std::string>{"{\"cmd\":\"status\"}\n"});
}

}  // namespace
