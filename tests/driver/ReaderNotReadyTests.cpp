// A device whose card channel is missing answers every I/O control with
// STATUS_DEVICE_NOT_READY and records nothing. The framework never presents
// a request to such a device through any public path (device add fails
// before the channel exists, and cleanup frees it only with the device), so
// this one test runs the driver linked into the program and takes the
// channel out of the device context for the time of the requests.

#include "DriverFixture.h"

#include <winscard.h>

#include <string>

namespace drivertest {
namespace {

std::string Ulong(ULONG value) { return std::string(reinterpret_cast<const char*>(&value), sizeof(value)); }

class NotReadyTest : public DriverTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(NotReadyTest, AnswersNotReadyAndLeavesTheLastError) {
    HardwareKey key(UniqueInstance());
    key.SetDword(L"StubCard", 1);
    const WDFDEVICE device = AddDevice(key);
    ASSERT_EQ(STATUS_SUCCESS, host_->PrepareHardware(device));
    PMVN_DEVICE_CONTEXT context = Context(device);
    context->lastError = STATUS_IO_TIMEOUT;
    CardChannel* channel = context->channel;
    context->channel = nullptr;

    const auto request = host_->SendIoControl(device, GetParam(), Ulong(SCARD_ATTR_VENDOR_NAME), 64);
    const bool completed = request->WaitCompleted(60000);
    context->channel = channel;
    ASSERT_TRUE(completed);
    EXPECT_EQ(STATUS_DEVICE_NOT_READY, request->Status());
    EXPECT_EQ(0u, request->Information());
    EXPECT_EQ(STATUS_IO_TIMEOUT, context->lastError);
}

INSTANTIATE_TEST_SUITE_P(Codes, NotReadyTest,
                         ::testing::Values(IOCTL_SMARTCARD_POWER, IOCTL_SMARTCARD_GET_ATTRIBUTE,
                                           IOCTL_SMARTCARD_TRANSMIT, IOCTL_SMARTCARD_IS_PRESENT,
                                           IOCTL_SMARTCARD_IS_ABSENT, IOCTL_SMARTCARD_GET_LAST_ERROR,
                                           IOCTL_SMARTCARD_EJECT));

}  // namespace
}  // namespace drivertest
