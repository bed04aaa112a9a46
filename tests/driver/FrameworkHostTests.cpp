// The framework host's buffers as the I/O manager gives them: a buffered
// control's input and output are one system buffer, and only what the
// completion counts reaches the sender; a direct control keeps two. Driven
// through the bound driver's own framework calls on requests the test owns.

#include "DriverFixture.h"

#include <winioctl.h>

#include <cstring>
#include <string>

namespace drivertest {
namespace {

// CTL_CODE keeps the transfer method in the low two bits of the code, so the code alone tells the
// host to treat this control as direct.
constexpr ULONG kDirectControl =
    CTL_CODE(FILE_DEVICE_SMARTCARD, 0x800, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);

// The pointers are borrowed from the request, so the tests read through them only before they
// complete it.
struct Buffers {
    unsigned char* input = nullptr;
    size_t inputLength = 0;
    unsigned char* output = nullptr;
    size_t outputLength = 0;
};

// The minimum of 1 makes an empty buffer an error, so both sides of the request must be non-empty.
// A failed retrieval is only recorded and can leave a null pointer here, which is why callers
// assert on one before using it.
Buffers Retrieve(WDFREQUEST request) {
    Buffers buffers;
    PVOID input = nullptr;
    PVOID output = nullptr;
    EXPECT_EQ(STATUS_SUCCESS, WdfRequestRetrieveInputBuffer(request, 1, &input, &buffers.inputLength));
    EXPECT_EQ(STATUS_SUCCESS, WdfRequestRetrieveOutputBuffer(request, 1, &output, &buffers.outputLength));
    buffers.input = static_cast<unsigned char*>(input);
    buffers.output = static_cast<unsigned char*>(output);
    return buffers;
}

class FrameworkHostTest : public DriverTest {};

TEST_F(FrameworkHostTest, ABufferedControlHasOneSystemBufferHoldingTheInput) {
    const auto request = host_->CreateRequest(IOCTL_SMARTCARD_TRANSMIT, "abcd", 16);
    const Buffers buffers = Retrieve(request->Handle());
    // Two null pointers would pass the equality check below.
    ASSERT_NE(nullptr, buffers.input);
    EXPECT_EQ(buffers.input, buffers.output);
    EXPECT_EQ(4u, buffers.inputLength);
    // One address, but two lengths: 4 bytes of input and 16 of output, with the 12 bytes after the
    // input reading as zero.
    EXPECT_EQ(16u, buffers.outputLength);
    EXPECT_EQ(std::string("abcd", 4) + std::string(12, '\0'),
              std::string(reinterpret_cast<const char*>(buffers.output), 16));
    // A longer input than output: the buffer holds the whole input.
    const auto longer = host_->CreateRequest(IOCTL_SMARTCARD_TRANSMIT, std::string(40, 'i'), 4);
    const Buffers shared = Retrieve(longer->Handle());
    EXPECT_EQ(shared.input, shared.output);
    EXPECT_EQ(std::string(40, 'i'), std::string(reinterpret_cast<const char*>(shared.input), 40));
    // No driver queue received these requests, so the test completes each one itself, once its
    // buffers have been read.
    WdfRequestComplete(request->Handle(), STATUS_CANCELLED);
    WdfRequestComplete(longer->Handle(), STATUS_CANCELLED);
}

struct CopyBackRow {
    const char* name;
    NTSTATUS status;
    ULONG_PTR information;
    std::string senderSees;  // the sender's whole 8-byte output buffer
};

// GoogleTest finds this by argument-dependent lookup and names the row in failures instead of
// dumping its bytes.
void PrintTo(const CopyBackRow& row, std::ostream* out) { *out << row.name; }

class CopyBackTest : public DriverTest, public ::testing::WithParamInterface<CopyBackRow> {};

TEST_P(CopyBackTest, OnlyTheCountedBytesOfAnAnswerThatIsNoErrorReachTheSender) {
    const CopyBackRow& row = GetParam();
    const auto request = host_->CreateRequest(IOCTL_SMARTCARD_TRANSMIT, "in", 8);
    const Buffers buffers = Retrieve(request->Handle());
    // Filling all eight bytes makes any byte copied beyond the count show up.
    std::memcpy(buffers.output, "ABCDEFGH", 8);
    WdfRequestCompleteWithInformation(request->Handle(), row.status, row.information);
    EXPECT_EQ(drivertest::Hex(row.senderSees), drivertest::Hex(request->Output()));
    EXPECT_EQ(row.information, request->Information());
}

// STATUS_BUFFER_OVERFLOW has warning severity, so its 5 counted bytes still arrive as ABCDE and
// three zeros. STATUS_BUFFER_TOO_SMALL is an error: the same count of 5 is reported, yet nothing
// is copied. The explicit lengths keep the embedded zeros in the strings.
INSTANTIATE_TEST_SUITE_P(
    Completions, CopyBackTest,
    ::testing::Values(CopyBackRow{"Success", STATUS_SUCCESS, 3, std::string("ABC\0\0\0\0\0", 8)},
                      CopyBackRow{"WholeBuffer", STATUS_SUCCESS, 8, "ABCDEFGH"},
                      CopyBackRow{"Warning", STATUS_BUFFER_OVERFLOW, 5, std::string("ABCDE\0\0\0", 8)},
                      CopyBackRow{"Error", STATUS_BUFFER_TOO_SMALL, 5, std::string(8, '\0')}),
    [](const ::testing::TestParamInfo<CopyBackRow>& info) { return std::string(info.param.name); });

TEST_F(FrameworkHostTest, ADirectControlKeepsTheSendersTwoBuffers) {
    const auto request = host_->CreateRequest(kDirectControl, "abcd", 8);
    const Buffers buffers = Retrieve(request->Handle());
    ASSERT_NE(nullptr, buffers.output);
    EXPECT_NE(buffers.input, buffers.output);
    std::memcpy(buffers.output, "ABCDEFGH", 8);
    // The input must survive the write to the output, which it would not in a shared buffer.
    EXPECT_EQ("abcd", std::string(reinterpret_cast<const char*>(buffers.input), 4));
    // The count of 2 limits nothing here: all eight bytes are visible, as no copy takes place on
    // completion.
    WdfRequestCompleteWithInformation(request->Handle(), STATUS_SUCCESS, 2);
    EXPECT_EQ("ABCDEFGH", request->Output()) << "the driver wrote into the sender's own buffer";
}

}  // namespace
}  // namespace drivertest
