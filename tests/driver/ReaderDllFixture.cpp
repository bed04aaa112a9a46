/*
 * Runs one test against one load of the driver DLL: SetUp opens the log and loads the DLL into a
 * new framework host, and TearDown takes both apart again. The start helpers write a hardware key,
 * then add a device for it and prepare its hardware. The I/O helpers pack their arguments into
 * byte strings and pass through Io, which sends the request, waits for it and copies the result
 * into an Answer. The emulator is connected after the device has started, because the device's
 * pipe has to exist by then.
 */
#include "ReaderDllFixture.h"

#include <cstring>

namespace readertest {

// Copies the value in memory order, which is little-endian on Windows: 254 becomes FE 00 00 00.
std::string Ulong(ULONG value) {
    std::string bytes(sizeof(value), '\0');
    std::memcpy(&bytes[0], &value, sizeof(value));
    return bytes;
}

// A string too short for four bytes at the offset gives 0, so a test that must tell a missing
// value from a zero has to check the status or the byte count as well.
ULONG UlongAt(const std::string& bytes, size_t offset) {
    ULONG value = 0;
    if (bytes.size() >= offset + sizeof(value)) std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

std::string IoHeader(ULONG protocol, ULONG pciLength) { return Ulong(protocol) + Ulong(pciLength); }

// Taking int lets a caller write 0x90 without a narrowing error; the cast keeps the low eight
// bits, and zero bytes are kept like others.
std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int value : values) bytes += static_cast<char>(value);
    return bytes;
}

const std::string& StubAtrBytes() {
    static const std::string atr = Bytes({0x3B, 0x80, 0x80, 0x01, 0x01});
    return atr;
}

std::wstring MorvanePath() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring self(path, length);
    // Without a backslash rfind gives npos, and npos + 1 wraps to 0, which leaves the bare file
    // name.
    return self.substr(0, self.rfind(L'\\') + 1) + L"Morvane.dll";
}

void ReaderDllTest::SetUp() {
    log_ = std::make_unique<drivertest::DriverLog>();
    host_ = std::make_unique<wdfhost::Host>();
    ASSERT_EQ(STATUS_SUCCESS, host_->LoadDll(MorvanePath()));
}

// The order matters: the client leaves the pipe before the driver is unloaded, the faults are read
// after the unload so that its own faults count too, and the keys outlive the devices added for
// them.
void ReaderDllTest::TearDown() {
    emulator_.Disconnect();
    host_->Unload();
    EXPECT_TRUE(host_->Faults().empty()) << ::testing::PrintToString(host_->Faults());
    host_.reset();
    keys_.clear();
}

// Gtest's ASSERT macros need a void function, so failures here are recorded and the test goes on;
// a failed add returns nullptr.
WDFDEVICE ReaderDllTest::StartDevice(const drivertest::HardwareKey& key) {
    WDFDEVICE device = nullptr;
    EXPECT_EQ(STATUS_SUCCESS, host_->AddDevice(key.Instance(), &device));
    if (device != nullptr) EXPECT_EQ(STATUS_SUCCESS, host_->PrepareHardware(device));
    return device;
}

WDFDEVICE ReaderDllTest::StartStubDevice() {
    // The key is kept in keys_ so that it lasts until TearDown, and its own instance name keeps
    // its values apart from other devices'.
    keys_.push_back(std::make_unique<drivertest::HardwareKey>(drivertest::UniqueInstance()));
    keys_.back()->SetDword(L"StubCard", 1);
    return StartDevice(*keys_.back());
}

WDFDEVICE ReaderDllTest::StartEmulatorDevice(DWORD transmitTimeoutMs) {
    keys_.push_back(std::make_unique<drivertest::HardwareKey>(drivertest::UniqueInstance()));
    keys_.back()->SetDword(L"StubCard", 0);
    keys_.back()->SetDword(L"TransmitTimeoutMs", transmitTimeoutMs);
    return StartDevice(*keys_.back());
}

std::shared_ptr<wdfhost::Request> ReaderDllTest::Send(WDFDEVICE device, ULONG code,
                                                      const std::string& input, size_t outputLength) {
    return host_->SendIoControl(device, code, input, outputLength);
}

Answer ReaderDllTest::AnswerOf(const wdfhost::Request& request) {
    Answer answer;
    answer.status = request.Status();
    answer.information = request.Information();
    answer.output = request.Output();
    return answer;
}

Answer ReaderDllTest::Io(WDFDEVICE device, ULONG code, const std::string& input, size_t outputLength) {
    const auto request = Send(device, code, input, outputLength);
    EXPECT_TRUE(request->WaitCompleted(kHangMs)) << "I/O control 0x" << std::hex << code << " never completed";
    if (!request->Completed()) {
        // A request that hangs is cancelled and given a second wait, so that the answer is
        // normally read after the request has ended.
        host_->CancelRequest(request);
        request->WaitCompleted(kHangMs);
    }
    return AnswerOf(*request);
}

Answer ReaderDllTest::Attribute(WDFDEVICE device, ULONG tag, size_t outputLength) {
    return Io(device, IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(tag), outputLength);
}

ULONG ReaderDllTest::State(WDFDEVICE device) {
    const Answer answer = Io(device, IOCTL_SMARTCARD_GET_STATE, "", 4);
    EXPECT_EQ(STATUS_SUCCESS, answer.status);
    return UlongAt(answer.output);
}

ULONG ReaderDllTest::LastError(WDFDEVICE device) {
    const Answer answer = Io(device, IOCTL_SMARTCARD_GET_LAST_ERROR, "", 4);
    EXPECT_EQ(STATUS_SUCCESS, answer.status);
    EXPECT_EQ(4u, answer.information);
    return UlongAt(answer.output);
}

ULONG ReaderDllTest::CurrentProtocol(WDFDEVICE device) {
    const Answer answer = Attribute(device, SCARD_ATTR_CURRENT_PROTOCOL_TYPE, 4);
    EXPECT_EQ(STATUS_SUCCESS, answer.status);
    return UlongAt(answer.output);
}

Answer ReaderDllTest::Power(WDFDEVICE device, ULONG action, size_t outputLength) {
    return Io(device, IOCTL_SMARTCARD_POWER, Ulong(action), outputLength);
}

Answer ReaderDllTest::SetProtocol(WDFDEVICE device, ULONG mask, size_t outputLength) {
    return Io(device, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(mask), outputLength);
}

Answer ReaderDllTest::Transmit(WDFDEVICE device, const std::string& command, size_t outputLength,
                               ULONG protocol) {
    return Io(device, IOCTL_SMARTCARD_TRANSMIT, IoHeader(protocol, 8) + command, outputLength);
}

// The wait on IS_PRESENT keeps later requests from overtaking the driver's handling of the
// insertion. A failed ASSERT leaves just this helper, not the calling test.
void ReaderDllTest::ConnectAndInsert(WDFDEVICE device, const std::string& atr) {
    ASSERT_TRUE(emulator_.Connect(kHangMs)) << emulator_.LastConnectError();
    ASSERT_TRUE(emulator_.Insert(atr));
    const Answer present = Io(device, IOCTL_SMARTCARD_IS_PRESENT, "", 0);
    ASSERT_EQ(STATUS_SUCCESS, present.status);
}

void ReaderDllTest::AwaitRemoval(WDFDEVICE device) {
    const Answer absent = Io(device, IOCTL_SMARTCARD_IS_ABSENT, "", 0);
    ASSERT_EQ(STATUS_SUCCESS, absent.status);
}

}  // namespace readertest
