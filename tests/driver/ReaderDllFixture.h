#pragma once
// Fixtures of the reader tests: the built Morvane.dll loaded by the
// framework host with LoadLibraryW, devices with hardware keys of the test's
// own, I/O controls sent the way the smart card service sends them, and the
// card emulator on the real emulator pipe.

// The host first: it brings the NTSTATUS values along with Win32.
#include "WdfHost.h"

#include <gtest/gtest.h>
#include <winscard.h>

#include <memory>
#include <string>
#include <vector>

#include "DriverFixture.h"
#include "EmulatorClient.h"
#include "LogTestSupport.h"

namespace readertest {

// Long enough to tell a hang from a slow run on a loaded machine.
constexpr DWORD kHangMs = 60000;

// What a completed request gave back.
struct Answer {
    NTSTATUS status = 0;
    ULONG_PTR information = 0;
    std::string output;  // the whole output buffer
    // The bytes the information counts.
    std::string Data() const { return output.substr(0, static_cast<size_t>(information)); }
};

std::string Ulong(ULONG value);
ULONG UlongAt(const std::string& bytes, size_t offset = 0);
// A transmit's input: the SCARD_IO_REQUEST header (protocol, header length),
// then `rest` (protocol information and the command).
std::string IoHeader(ULONG protocol, ULONG pciLength);
std::string Bytes(std::initializer_list<int> values);

const std::string& StubAtrBytes();

// The path of Morvane.dll beside this test program.
std::wstring MorvanePath();

class ReaderDllTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A device added for the key and its hardware prepared.
    WDFDEVICE StartDevice(const drivertest::HardwareKey& key);
    // A device with the stub card: "StubCard" = 1.
    WDFDEVICE StartStubDevice();
    // A device with the emulator pipe and a transmit time-out of its own.
    WDFDEVICE StartEmulatorDevice(DWORD transmitTimeoutMs = 30000);

    std::shared_ptr<wdfhost::Request> Send(WDFDEVICE device, ULONG code, const std::string& input,
                                           size_t outputLength);
    // Sends and waits for the completion (a failure when none comes).
    Answer Io(WDFDEVICE device, ULONG code, const std::string& input, size_t outputLength);
    static Answer AnswerOf(const wdfhost::Request& request);

    Answer Attribute(WDFDEVICE device, ULONG tag, size_t outputLength);
    ULONG State(WDFDEVICE device);
    ULONG LastError(WDFDEVICE device);
    ULONG CurrentProtocol(WDFDEVICE device);
    Answer Power(WDFDEVICE device, ULONG action, size_t outputLength = 33);
    Answer SetProtocol(WDFDEVICE device, ULONG mask, size_t outputLength = 4);
    // A transmit with the bare header and the protocol given.
    Answer Transmit(WDFDEVICE device, const std::string& command, size_t outputLength = 8 + 258,
                    ULONG protocol = SCARD_PROTOCOL_T1);

    // Connects the emulator to the device's pipe and inserts a card; returns
    // when IS_PRESENT says the card is there.
    void ConnectAndInsert(WDFDEVICE device, const std::string& atr);
    // Waits until IOCTL_SMARTCARD_IS_ABSENT completes.
    void AwaitRemoval(WDFDEVICE device);

    logtest::ScopedProgramData programData_;
    std::unique_ptr<drivertest::DriverLog> log_;
    std::unique_ptr<wdfhost::Host> host_;
    std::vector<std::unique_ptr<drivertest::HardwareKey>> keys_;
    emulator::EmulatorClient emulator_;
};

}  // namespace readertest
