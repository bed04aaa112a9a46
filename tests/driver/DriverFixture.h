#pragma once
// Shared fixtures of the driver tests: the driver bound into a framework host,
// a hardware key of the test's own in the registry, and the driver's log.

#include "Device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CardChannel.h"
#include "LogTestSupport.h"
#include "WdfHost.h"

namespace drivertest {

// The device's hardware key: created on demand, deleted with the object.
class HardwareKey {
public:
    explicit HardwareKey(std::wstring instance);
    ~HardwareKey();
    HardwareKey(const HardwareKey&) = delete;
    HardwareKey& operator=(const HardwareKey&) = delete;

    const std::wstring& Instance() const { return instance_; }
    void SetDword(const wchar_t* name, DWORD value) const;
    void SetString(const wchar_t* name, const wchar_t* value) const;
    void Delete(const wchar_t* name) const;

private:
    std::wstring instance_;
};

struct LogLine {
    std::string level;
    std::string message;
};

// The driver's log lines written since the object was made.
class DriverLog {
public:
    DriverLog();
    std::vector<LogLine> Lines() const;
    std::vector<std::string> Messages(const std::string& level) const;
    // Lines whose message starts with the prefix.
    std::vector<LogLine> WithPrefix(const std::string& prefix) const;
    bool Has(const std::string& level, const std::string& message) const;
    // Index of the first line with that message, or -1.
    int IndexOf(const std::string& message) const;
    // Waits until a line with that message is there.
    bool WaitFor(const std::string& message, DWORD timeoutMs) const;
    // Every line, for failure messages.
    std::string Dump() const;

private:
    std::wstring path_;
    std::size_t skip_ = 0;
};

// A unique hardware-key instance name for one test.
std::wstring UniqueInstance();

// A framework host with the driver of this program bound, a ProgramData of
// the test's own for the log, and no faults left at the end.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Adds a device for the key; fails the test when the add fails.
    WDFDEVICE AddDevice(const HardwareKey& key);
    PMVN_DEVICE_CONTEXT Context(WDFDEVICE device) { return GetDeviceContext(device); }
    // The unit number taken from a "Device added:" line's message.
    static ULONG UnitOf(const std::string& deviceAddedMessage);

    logtest::ScopedProgramData programData_;
    std::unique_ptr<DriverLog> log_;
    std::unique_ptr<wdfhost::Host> host_;
};

std::string Hex(const std::string& bytes);

}  // namespace drivertest
