#pragma once
// A reader device with the emulator pipe back end, its hardware prepared, and
// emulator clients to talk to it over the real pipe.

#include <memory>
#include <string>

#include "DriverFixture.h"
#include "EmulatorClient.h"

namespace drivertest {

// Generous bounds that tell a hang from a slow run on a loaded machine.
constexpr DWORD kEventMs = 20000;
// What a channel request is allowed here: the shortest time-out the setting
// takes.
constexpr DWORD kTimeoutSettingMs = 1000;

class ChannelTest : public DriverTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Adds the device with the time-out setting and prepares its hardware.
    void StartDevice(DWORD transmitTimeoutMs = 30000);
    CardChannel* Channel() { return Context(device_)->channel; }
    // Connects a client and waits until the driver has taken it.
    void ConnectClient(emulator::EmulatorClient& client,
                       emulator::Reading reading = emulator::Reading::On);
    // Waits until the channel's present flag is as expected.
    bool WaitForPresent(bool present, DWORD timeoutMs = kEventMs);
    // Waits for the line counted that many times.
    bool WaitForCount(const std::string& message, std::size_t count, DWORD timeoutMs = kEventMs);
    std::size_t Count(const std::string& message) const;

    struct Result {
        NTSTATUS status;
        std::string response;
    };
    Result Transmit(const std::string& command, ULONG capacity = 258);

    std::unique_ptr<HardwareKey> key_;
    WDFDEVICE device_ = nullptr;
};

extern const std::string kStubLikeAtr;  // 3B 80 80 01 01

// Holds a device's wait lock until Release() or the end of the scope: the
// channel's worker then stops inside its next card-change report, between
// two reads of the pipe.
class HeldWaitLock {
public:
    explicit HeldWaitLock(WDFWAITLOCK lock) : lock_(lock) { WdfWaitLockAcquire(lock_, nullptr); }
    ~HeldWaitLock() { Release(); }
    HeldWaitLock(const HeldWaitLock&) = delete;
    HeldWaitLock& operator=(const HeldWaitLock&) = delete;
    void Release() {
        if (lock_ != nullptr) WdfWaitLockRelease(lock_);
        lock_ = nullptr;
    }

private:
    WDFWAITLOCK lock_;
};

}  // namespace drivertest
