// The stub card's answers, command by command, with the response buffer's
// capacity as a column: what comes back, its length and the status. The
// channel here is never started; its answers need no device.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CardChannel.h"
#include "StubCard.h"

namespace {

using Bytes = std::vector<BYTE>;

// Each call makes its own channel, so nothing carries over from one command to the next and the
// cases can run in any order.
NTSTATUS StubAnswer(const Bytes& command, BYTE* response, ULONG capacity, ULONG* length) {
    const auto channel = std::make_unique<CardChannel>(nullptr, TRUE, 30000);
    return channel->StubAnswer(command.data(), static_cast<ULONG>(command.size()), response, capacity,
                               length);
}

// The name becomes part of the test's name, so it must be unique and hold only letters and digits.
// An empty answer means that the length has to come back as zero, which is what the failing cases
// expect.
struct AnswerCase {
    const char* name;
    Bytes command;
    ULONG capacity;
    NTSTATUS status;
    Bytes answer;
};

// GoogleTest finds this by argument type and prints the case's name on a failure instead of the
// raw bytes of the structure.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class StubCardAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(StubCardAnswerTest, AnswersByTheFirstMatchingRow) {
    const AnswerCase& c = GetParam();
    // The buffer is larger than the capacity offered, so a write past the
    // capacity shows up in the bytes after it.
    Bytes response(c.capacity + 16, 0xCC);
    // A length no case expects, so a call that forgets to set it fails, also when the command is
    // refused.
    ULONG length = 0xFFFF;
    const NTSTATUS status = StubAnswer(c.command, response.data(), c.capacity, &length);
    EXPECT_EQ(c.status, status);
    // This has to be fatal, because the next line uses length as the end of a range in the buffer.
    ASSERT_EQ(c.answer.size(), length);
    EXPECT_EQ(c.answer, Bytes(response.begin(), response.begin() + length));
    // With a capacity of 5 the buffer has 21 bytes, and those from 5 to 20 must still be 0xCC.
    for (size_t i = c.capacity; i < response.size(); ++i) {
        ASSERT_EQ(0xCC, response[i]) << "written past the capacity at " << i;
    }
}

// The echo returns the smaller of the length byte and the data really sent: a length of 8 with two
// bytes behind it gives two back. Two status bytes are added, so four bytes fit a capacity of 6
// but not 5. Without a length byte the echo command is answered 6D 00 like an unknown one. A
// command under four bytes, or a capacity under two, fails and gives no answer.
INSTANTIATE_TEST_SUITE_P(
    Commands, StubCardAnswerTest,
    ::testing::Values(
        AnswerCase{"EchoOfFourBytes", {0x80, 0xEE, 0x00, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF}, 258,
                   STATUS_SUCCESS, {0xDE, 0xAD, 0xBE, 0xEF, 0x90, 0x00}},
        AnswerCase{"EchoIgnoresP1P2AndBytesAfterLc",
                   {0x80, 0xEE, 0x12, 0x34, 0x02, 0x01, 0x02, 0x03, 0x04}, 258, STATUS_SUCCESS,
                   {0x01, 0x02, 0x90, 0x00}},
        AnswerCase{"EchoOfNothing", {0x80, 0xEE, 0x00, 0x00, 0x00}, 258, STATUS_SUCCESS, {0x90, 0x00}},
        AnswerCase{"EchoWithLcPastTheData", {0x80, 0xEE, 0x00, 0x00, 0x08, 0xDE, 0xAD}, 258,
                   STATUS_SUCCESS, {0xDE, 0xAD, 0x90, 0x00}},
        AnswerCase{"EchoFillingTheCapacityExactly", {0x80, 0xEE, 0x00, 0x00, 0x04, 1, 2, 3, 4}, 6,
                   STATUS_SUCCESS, {1, 2, 3, 4, 0x90, 0x00}},
        AnswerCase{"EchoOneByteOverTheCapacity", {0x80, 0xEE, 0x00, 0x00, 0x04, 1, 2, 3, 4}, 5,
                   STATUS_BUFFER_TOO_SMALL, {}},
        AnswerCase{"EchoWithoutLc", {0x80, 0xEE, 0x00, 0x00}, 258, STATUS_SUCCESS, {0x6D, 0x00}},
        AnswerCase{"OtherInstructionOfClass80", {0x80, 0xCA, 0x00, 0x00, 0x00}, 258, STATUS_SUCCESS,
                   {0x6D, 0x00}},
        AnswerCase{"SelectByName", {0x00, 0xA4, 0x04, 0x00, 0x05, 1, 2, 3, 4, 5}, 258,
                   STATUS_SUCCESS, {0x90, 0x00}},
        AnswerCase{"SelectHeaderOnly", {0x00, 0xA4, 0x00, 0x00}, 2, STATUS_SUCCESS, {0x90, 0x00}},
        AnswerCase{"SelectOfAnotherClass", {0x84, 0xA4, 0x00, 0x00}, 258, STATUS_SUCCESS,
                   {0x6D, 0x00}},
        AnswerCase{"ReadBinary", {0x00, 0xB0, 0x00, 0x00, 0x00}, 258, STATUS_SUCCESS, {0x6D, 0x00}},
        AnswerCase{"ThreeByteCommand", {0x00, 0xA4, 0x04}, 258, STATUS_BUFFER_TOO_SMALL, {}},
        AnswerCase{"CapacityOfOne", {0x00, 0xA4, 0x04, 0x00}, 1, STATUS_BUFFER_TOO_SMALL, {}},
        AnswerCase{"CapacityOfOneForAnUnknownCommand", {0x00, 0xB0, 0x00, 0x00}, 1,
                   STATUS_BUFFER_TOO_SMALL, {}}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST(StubCardEchoTest, ALongCommandIsEchoedWhole) {
    Bytes command = {0x80, 0xEE, 0x00, 0x00, 0xFF};
    // 255 is the largest count one length byte can hold. The values run from 0 to 254 without a
    // repeat, so a shifted or cut echo shows up. With the status the answer takes exactly the 257
    // bytes offered.
    for (int i = 0; i < 255; ++i) command.push_back(static_cast<BYTE>(i));
    Bytes response(257);
    ULONG length = 0;
    ASSERT_EQ(STATUS_SUCCESS, StubAnswer(command, response.data(), 257, &length));
    ASSERT_EQ(257u, length);
    EXPECT_EQ(Bytes(command.begin() + 5, command.end()), Bytes(response.begin(), response.begin() + 255));
    EXPECT_EQ(0x90, response[255]);
    EXPECT_EQ(0x00, response[256]);
}

TEST(StubCardAtrTest, IsTheFixedFiveBytesWithItsCheckByte) {
    EXPECT_EQ(Bytes({0x3B, 0x80, 0x80, 0x01, 0x01}), Bytes(StubAtr, StubAtr + StubAtrLength));
    // The check byte leaves out the first byte: 80 ^ 80 ^ 01 = 01.
    EXPECT_EQ(StubAtr[4], StubAtr[1] ^ StubAtr[2] ^ StubAtr[3]);
}

}  // namespace
