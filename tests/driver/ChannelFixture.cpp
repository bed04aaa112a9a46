#include "ChannelFixture.h"

#include <vector>

namespace drivertest {

const std::string kStubLikeAtr("\x3B\x80\x80\x01\x01", 5);

void ChannelTest::SetUp() {
    DriverTest::SetUp();
    key_ = std::make_unique<HardwareKey>(UniqueInstance());
}

void ChannelTest::TearDown() {
    // The base class unloads the driver first, so the registry key outlives the device that was
    // added from it.
    DriverTest::TearDown();
    key_.reset();
}

void ChannelTest::StartDevice(DWORD transmitTimeoutMs) {
    // The setting is read during the add, so it has to be written before it.
    key_->SetDword(L"TransmitTimeoutMs", transmitTimeoutMs);
    device_ = AddDevice(*key_);
    ASSERT_NE(nullptr, device_);
    ASSERT_EQ(STATUS_SUCCESS, host_->PrepareHardware(device_));
}

void ChannelTest::ConnectClient(emulator::EmulatorClient& client, emulator::Reading reading) {
    const std::size_t before = Count("channel: emulator connected.");
    ASSERT_TRUE(client.Connect(kEventMs, emulator::kPipeName, reading))
        << client.LastConnectError();
    ASSERT_TRUE(WaitForCount("channel: emulator connected.", before + 1));
}

bool ChannelTest::WaitForPresent(bool present, DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while ((Channel()->present != FALSE) != present) {
        if (GetTickCount64() >= deadline) return false;
        Sleep(5);
    }
    return true;
}

std::size_t ChannelTest::Count(const std::string& message) const {
    std::size_t count = 0;
    for (const LogLine& line : log_->Lines()) {
        if (line.message == message) ++count;
    }
    return count;
}

bool ChannelTest::WaitForCount(const std::string& message, std::size_t count, DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (Count(message) < count) {
        if (GetTickCount64() >= deadline) return false;
        Sleep(25);
    }
    return true;
}

ChannelTest::Result ChannelTest::Transmit(const std::string& command, ULONG capacity) {
    // The extra byte keeps the buffer non-empty at capacity 0.
    std::vector<BYTE> response(capacity + 1);
    ULONG length = 0xFFFFFFFF;
    const NTSTATUS status =
        Channel()->Transmit(reinterpret_cast<const BYTE*>(command.data()),
                            static_cast<ULONG>(command.size()), response.data(), capacity, &length);
    EXPECT_LE(length, capacity);
    return {status, std::string(reinterpret_cast<const char*>(response.data()),
                                length <= capacity ? length : 0)};
}

}  // namespace drivertest
