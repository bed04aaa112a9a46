// The card channel over a real pipe: listening, one client at a time, the
// card's coming and going, stop and start again, the pipe's access rules.

#include <aclapi.h>
#include <sddl.h>

#include <thread>

#include "ChannelFixture.h"

namespace drivertest {
namespace {

const char kListening[] = "channel: listening on \\\\.\\pipe\\Morvane (SYSTEM and Administrators only).";
const char kConnected[] = "channel: emulator connected.";
const char kDisconnected[] = "channel: emulator disconnected.";

TEST_F(ChannelTest, StartListensWithNoCardAndRequestsFailAsNotConnected) {
    StartDevice();
    EXPECT_TRUE(log_->Has("INFO", kListening));
    EXPECT_FALSE(Channel()->present);
    EXPECT_FALSE(Channel()->connected);
    const std::size_t lines = log_->Lines().size();
    EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, Transmit(std::string("\x00\xA4\x04\x00\x00", 5)).status);
    EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, Channel()->PowerDown());
    EXPECT_EQ(lines, log_->Lines().size()) << "a request without a client writes no line";
    BYTE atr[33];
    EXPECT_EQ(0u, Channel()->GetAtr(atr, sizeof atr));
}

TEST_F(ChannelTest, PipeGrantsOnlySystemAndAdministrators) {
    StartDevice();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              GetSecurityInfo(Channel()->pipe, SE_KERNEL_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, &descriptor));
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    const std::wstring sddl(text);
    LocalFree(text);
    LocalFree(descriptor);
    // Generic all is stored as the pipe's full access.
    EXPECT_TRUE(sddl == L"D:P(A;;GA;;;SY)(A;;GA;;;BA)" || sddl == L"D:P(A;;FA;;;SY)(A;;FA;;;BA)")
        << std::string(sddl.begin(), sddl.end());
}

TEST_F(ChannelTest, OneClientAtATimeAndTheNextAfterADisconnect) {
    StartDevice();
    emulator::EmulatorClient first;
    emulator::EmulatorClient second;
    ConnectClient(first);
    EXPECT_TRUE(Channel()->connected);
    EXPECT_FALSE(second.Connect(300));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_BUSY), second.LastConnectError());
    first.Disconnect();
    ASSERT_TRUE(WaitForCount(kDisconnected, 1));
    ConnectClient(second);
    EXPECT_EQ(2u, Count(kConnected));
}

TEST_F(ChannelTest, InsertAndRemoveMoveTheCardAndTheReaderState) {
    StartDevice();
    emulator::EmulatorClient client;
    ConnectClient(client);
    ASSERT_TRUE(client.Insert(kStubLikeAtr));
    ASSERT_TRUE(WaitForPresent(true));
    ASSERT_TRUE(log_->WaitFor("Card INSERTED.", kEventMs));
    BYTE atr[33] = {};
    ASSERT_EQ(5u, Channel()->GetAtr(atr, sizeof atr));
    EXPECT_EQ(kStubLikeAtr, std::string(reinterpret_cast<char*>(atr), 5));
    EXPECT_EQ(0u, Channel()->GetAtr(atr, 4)) << "an ATR that does not fit is not copied";
    EXPECT_EQ(static_cast<ULONG>(SCARD_SWALLOWED), GetCardState(Context(device_)));

    // A second insertion replaces the ATR and is reported again.
    const std::string longest(33, '\x3B');
    ASSERT_TRUE(client.Insert(longest));
    ASSERT_TRUE(WaitForCount("Card INSERTED.", 2));
    ASSERT_EQ(33u, Channel()->GetAtr(atr, sizeof atr));
    EXPECT_EQ(longest, std::string(reinterpret_cast<char*>(atr), 33));

    ASSERT_TRUE(client.Remove());
    ASSERT_TRUE(WaitForPresent(false));
    ASSERT_TRUE(log_->WaitFor("Card REMOVED.", kEventMs));
    EXPECT_EQ(0u, Channel()->GetAtr(atr, sizeof atr));
    EXPECT_EQ(static_cast<ULONG>(SCARD_ABSENT), GetCardState(Context(device_)));
    EXPECT_TRUE(Channel()->connected) << "insert and remove keep the connection";
}

TEST_F(ChannelTest, ClientThatLeavesTakesTheCardWithItAndTheNextIsServed) {
    StartDevice();
    emulator::EmulatorClient client;
    ConnectClient(client);
    ASSERT_TRUE(client.Insert(kStubLikeAtr));
    ASSERT_TRUE(WaitForPresent(true));
    client.Disconnect();
    ASSERT_TRUE(WaitForCount("Card REMOVED.", 1));
    EXPECT_FALSE(Channel()->present);
    EXPECT_FALSE(Channel()->connected);
    EXPECT_LT(log_->IndexOf(kDisconnected), log_->IndexOf("Card REMOVED."));

    emulator::EmulatorClient next;
    ConnectClient(next);
    ASSERT_TRUE(next.Insert(kStubLikeAtr));
    EXPECT_TRUE(WaitForPresent(true));
}

TEST_F(ChannelTest, ReleaseWithAClientConnectedDropsItAndReportsTheCardRemoved) {
    StartDevice();
    emulator::EmulatorClient client;
    ConnectClient(client);
    ASSERT_TRUE(client.Insert(kStubLikeAtr));
    ASSERT_TRUE(WaitForPresent(true));
    EXPECT_EQ(STATUS_SUCCESS, host_->ReleaseHardware(device_));
    EXPECT_TRUE(client.WaitForDisconnected(kEventMs));
    EXPECT_FALSE(Channel()->present);
    EXPECT_FALSE(Channel()->connected);
    EXPECT_FALSE(Channel()->running);
    const int removed = log_->IndexOf("Card REMOVED.");
    ASSERT_GE(removed, 0);
    EXPECT_LT(removed, log_->IndexOf("Device released."));
    EXPECT_EQ(INVALID_HANDLE_VALUE, Channel()->pipe);
    EXPECT_EQ(nullptr, Channel()->stopEvent);
    EXPECT_EQ(nullptr, Channel()->responseEvent);
    EXPECT_TRUE(log_->Messages("WARN").empty());
}

TEST_F(ChannelTest, ReleaseWhileWaitingForAClientEndsTheWorkerAndStartRunsAgain) {
    StartDevice();
    EXPECT_EQ(STATUS_SUCCESS, host_->ReleaseHardware(device_));
    EXPECT_EQ(nullptr, Channel()->worker);
    EXPECT_TRUE(log_->Messages("WARN").empty()) << "the worker ends at once, not abandoned";
    EXPECT_EQ(-1, log_->IndexOf("Card REMOVED.")) << "no card was there to remove";

    ASSERT_EQ(STATUS_SUCCESS, host_->PrepareHardware(device_));
    EXPECT_EQ(2u, Count(kListening));
    emulator::EmulatorClient client;
    ConnectClient(client);
}

TEST_F(ChannelTest, StartWhileRunningDoesNothing) {
    StartDevice();
    const HANDLE pipe = Channel()->pipe;
    EXPECT_EQ(STATUS_SUCCESS, Channel()->Start());
    EXPECT_EQ(pipe, Channel()->pipe);
    EXPECT_EQ(1u, Count(kListening));
}

TEST_F(ChannelTest, StopTwiceOrNeverStartedDoesNothingTheSecondTime) {
    StartDevice();
    Channel()->Stop();
    const std::size_t lines = log_->Lines().size();
    Channel()->Stop();
    EXPECT_EQ(lines, log_->Lines().size());

    CardChannel never(device_, FALSE, 1000);
    never.Stop();
    never.Stop();
    EXPECT_EQ(lines, log_->Lines().size());
}

TEST_F(ChannelTest, StopWhileARequestWaitsFailsItAsNotConnected) {
    StartDevice();
    emulator::EmulatorClient client;
    client.SetScript([](const emulator::Received&) { return emulator::Never(); });
    ConnectClient(client);
    ASSERT_TRUE(client.Insert(kStubLikeAtr));
    ASSERT_TRUE(WaitForPresent(true));
    NTSTATUS status = STATUS_PENDING;
    std::thread request([&] { status = Transmit(std::string("\x80\xCA\x00\x00\x00", 5)).status; });
    ASSERT_TRUE(client.WaitForFrames(1, kEventMs));
    EXPECT_EQ(STATUS_SUCCESS, host_->ReleaseHardware(device_));
    request.join();
    EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, status);
    EXPECT_TRUE(log_->Messages("ERROR").empty()) << "a stop is no time-out";
}

TEST_F(ChannelTest, ConnectionMadeBeforeTheWorkerWaitsIsTaken) {
    // The client opens the pipe between the worker's connections: while the
    // worker is still ending the previous one.
    StartDevice();
    emulator::EmulatorClient first;
    ConnectClient(first);
    emulator::EmulatorClient second;
    std::thread opener([&] { EXPECT_TRUE(second.Connect(kEventMs)); });
    first.Disconnect();
    opener.join();
    ASSERT_TRUE(WaitForCount(kConnected, 2));
    ASSERT_TRUE(second.Insert(kStubLikeAtr));
    EXPECT_TRUE(WaitForPresent(true));
}

TEST_F(ChannelTest, PipeThatCannotBeCreatedFailsThePreparationAndLeavesTheChannelStopped) {
    // A server of another party holds the name with its one instance.
    const HANDLE squatter =
        CreateNamedPipeW(L"\\\\.\\pipe\\Morvane", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 512, 512,
                         0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, squatter);
    key_->SetDword(L"TransmitTimeoutMs", 30000);
    device_ = AddDevice(*key_);
    ASSERT_NE(nullptr, device_);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, host_->PrepareHardware(device_));
    CloseHandle(squatter);
    const std::vector<std::string> errors = log_->Messages("ERROR");
    ASSERT_EQ(2u, errors.size());
    EXPECT_EQ("channel: CreateNamedPipe failed (231).", errors[0]);
    EXPECT_EQ("PrepareHardware: card channel failed to start (0xC0000001).", errors[1]);
    EXPECT_FALSE(Channel()->running);
    EXPECT_EQ(nullptr, Channel()->stopEvent);
    EXPECT_EQ(nullptr, Channel()->responseEvent);
    EXPECT_EQ(nullptr, Channel()->worker);

    // With the name free again, a later preparation succeeds.
    EXPECT_EQ(STATUS_SUCCESS, host_->PrepareHardware(device_));
}

TEST_F(ChannelTest, PrepareWithoutAChannelFailsSilently) {
    key_->SetDword(L"TransmitTimeoutMs", 30000);
    device_ = AddDevice(*key_);
    ASSERT_NE(nullptr, device_);
    EvtDeviceCleanup(device_);
    const std::size_t lines = log_->Lines().size();
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, host_->PrepareHardware(device_));
    EXPECT_EQ(lines, log_->Lines().size());
}

}  // namespace
}  // namespace drivertest

namespace drivertest {
namespace {

// A worker held up past the stop's wait: here it is stuck reporting the
// card's removal while the test holds the device's wait lock.
TEST_F(ChannelTest, WorkerThatDoesNotEndInTimeIsAbandonedAndReapedLater) {
    StartDevice();
    emulator::EmulatorClient client;
    ConnectClient(client);
    ASSERT_TRUE(client.Insert(kStubLikeAtr));
    ASSERT_TRUE(WaitForPresent(true));
    HeldWaitLock held(Context(device_)->lock);
    std::thread release([&] { host_->ReleaseHardware(device_); });
    const bool warned =
        log_->WaitFor("channel: worker did not exit within 5s; abandoning it.", kEventMs + 5000);
    held.Release();
    release.join();
    EXPECT_TRUE(warned);
    EXPECT_TRUE(log_->Has("WARN", "channel: worker did not exit within 5s; abandoning it."));
    EXPECT_EQ(nullptr, Channel()->worker);
    EXPECT_FALSE(Channel()->running);

    // The next start waits for the abandoned worker, then serves again.
    ASSERT_EQ(STATUS_SUCCESS, host_->PrepareHardware(device_));
    emulator::EmulatorClient next;
    ConnectClient(next);
    ASSERT_TRUE(next.Insert(kStubLikeAtr));
    EXPECT_TRUE(WaitForPresent(true));
}

// The channel is freed only after a worker that a stop left running has
// ended: the device's cleanup waits for it, here while it is held reporting
// the card's removal.
TEST_F(ChannelTest, CleanupWaitsForAnAbandonedWorkerBeforeFreeingTheChannel) {
    StartDevice();
    emulator::EmulatorClient client;
    ConnectClient(client);
    ASSERT_TRUE(client.Insert(kStubLikeAtr));
    ASSERT_TRUE(WaitForPresent(true));
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), Channel()->worker, GetCurrentProcess(), &copy,
                                SYNCHRONIZE, FALSE, 0));
    seldorn::UniqueKernelHandle worker(copy);

    HeldWaitLock held(Context(device_)->lock);
    EXPECT_EQ(STATUS_SUCCESS, host_->ReleaseHardware(device_));
    ASSERT_TRUE(log_->Has("WARN", "channel: worker did not exit within 5s; abandoning it."));
    seldorn::UniqueKernelHandle cleanedUp(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    bool workerEndedFirst = false;
    std::thread cleanup([&] {
        EvtDeviceCleanup(device_);
        workerEndedFirst = WaitForSingleObject(worker.get(), 0) == WAIT_OBJECT_0;
        SetEvent(cleanedUp.get());
    });
    // A cleanup that does not wait returns well within this while the worker
    // is still held; one that waits returns only after the release below.
    WaitForSingleObject(cleanedUp.get(), 2000);
    held.Release();
    cleanup.join();
    EXPECT_TRUE(workerEndedFirst) << "the channel was freed while its worker still ran";
    EXPECT_EQ(nullptr, Context(device_)->channel);
}

// Only a stop ends the listening: a wait for the next client that another
// thread cancels (a cancel of all the pipe's operations) listens again.
TEST_F(ChannelTest, ListenCancelledByAnotherThreadListensAgain) {
    StartDevice();
    // With no client, the worker's wait for one is the pipe's only operation.
    // Wine's CancelIoEx reports success whether or not it found one, so the
    // wait is cancelled over and over for a while: nearly all of those calls
    // find it pending, and each must leave the worker listening.
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(CancelIoEx(Channel()->pipe, nullptr) || GetLastError() == ERROR_NOT_FOUND);
        Sleep(1);
    }
    emulator::EmulatorClient client;
    ConnectClient(client);
    ASSERT_TRUE(client.Insert(kStubLikeAtr));
    EXPECT_TRUE(WaitForPresent(true));
    EXPECT_TRUE(log_->Messages("ERROR").empty()) << log_->Dump();
}

}  // namespace
}  // namespace drivertest
