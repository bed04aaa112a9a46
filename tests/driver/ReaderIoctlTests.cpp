// The reader I/O controls of the built Morvane.dll, sent through the
// framework host: every code of the table with its status, byte count and
// last error, the attributes, power, protocol selection and transmission,
// against the stub card and against the card emulator on the real pipe.

#include "ReaderDllFixture.h"

#include <string>
#include <vector>

namespace readertest {
namespace {

// What the driver reports when the emulator answers with an error, whatever the error number: 5, 9
// and 0x6A82 all end up as this status in the tests below.
constexpr NTSTATUS kUnsuccessful = static_cast<NTSTATUS>(0xC0000001);

// The terminating zero is not part of the string, so the expected lengths are those of the bare
// text: 6 for the vendor name and 25 for the device type.
std::string Text(const char* text) { return std::string(text); }

// Attributes --------------------------------------------------------------

struct AttributeCase {
    const char* name;
    ULONG tag;
    size_t outputLength;
    NTSTATUS status;
    // With STATUS_BUFFER_TOO_SMALL this is the size the value needs, for example 6 for the vendor
    // name asked for with room for 5. An unsupported tag gives 0.
    ULONG_PTR information;
    std::string value;  // the bytes the information counts, on success
};

// Gtest finds this overload through the argument's namespace and prints the row's name in a
// failure instead of the bytes of the structure.
void PrintTo(const AttributeCase& c, std::ostream* out) { *out << c.name; }

class StubAttributeTest : public ReaderDllTest, public ::testing::WithParamInterface<AttributeCase> {};

// Right after hardware preparation with the stub card: inserted, not reset,
// no protocol, unit 0 of a freshly loaded driver.
TEST_P(StubAttributeTest, AnswersTheTableRightAfterInsertion) {
    const AttributeCase& c = GetParam();
    const WDFDEVICE device = StartStubDevice();
    // This has to be the first request to the device, since a reset or a selection would change
    // the interface status, the I/O state and the current protocol that the table expects.
    const Answer answer = Attribute(device, c.tag, c.outputLength);
    EXPECT_EQ(c.status, answer.status);
    EXPECT_EQ(c.information, answer.information);
    // Data() cuts the output at the reported count, so the vendor name read into 64 bytes is
    // compared by its first 6 bytes alone. Hex keeps unprintable bytes readable in a failure.
    if (NT_SUCCESS(c.status)) EXPECT_EQ(drivertest::Hex(c.value), drivertest::Hex(answer.Data()));
    // A too-small output is never recorded; anything else that fails is.
    const NTSTATUS recorded = NT_SUCCESS(c.status) || c.status == STATUS_BUFFER_TOO_SMALL ? 0 : c.status;
    EXPECT_EQ(static_cast<ULONG>(recorded), LastError(device));
}

// Values of variable length are asked for with exact room and with one byte less, which pins the
// reported size on both sides: the ATR succeeds with 5 bytes, and with 4 it fails but still
// reports 5. Larger buffers show that the count follows the value and not the room. The two
// unknown tags have 64 bytes of room, so their refusal cannot come from a lack of space.
INSTANTIATE_TEST_SUITE_P(
    Tags, StubAttributeTest,
    ::testing::Values(
        AttributeCase{"VendorName", SCARD_ATTR_VENDOR_NAME, 6, STATUS_SUCCESS, 6, Text("Tavlin")},
        AttributeCase{"VendorNameWithoutTerminator", SCARD_ATTR_VENDOR_NAME, 64, STATUS_SUCCESS, 6,
                      Text("Tavlin")},
        AttributeCase{"VendorNameOneShort", SCARD_ATTR_VENDOR_NAME, 5, STATUS_BUFFER_TOO_SMALL, 6, ""},
        AttributeCase{"DeviceType", SCARD_ATTR_VENDOR_IFD_TYPE, 25, STATUS_SUCCESS, 25,
                      Text("Virtual Smart Card Reader")},
        AttributeCase{"DeviceTypeOneShort", SCARD_ATTR_VENDOR_IFD_TYPE, 24, STATUS_BUFFER_TOO_SMALL, 25, ""},
        AttributeCase{"Version", SCARD_ATTR_VENDOR_IFD_VERSION, 4, STATUS_SUCCESS, 4, Ulong(0x00010000)},
        AttributeCase{"ProtocolTypes", SCARD_ATTR_PROTOCOL_TYPES, 4, STATUS_SUCCESS, 4, Ulong(3)},
        AttributeCase{"DefaultClock", SCARD_ATTR_DEFAULT_CLK, 4, STATUS_SUCCESS, 4, Ulong(3580)},
        AttributeCase{"MaxClock", SCARD_ATTR_MAX_CLK, 4, STATUS_SUCCESS, 4, Ulong(3580)},
        AttributeCase{"DefaultDataRate", SCARD_ATTR_DEFAULT_DATA_RATE, 4, STATUS_SUCCESS, 4, Ulong(9600)},
        AttributeCase{"MaxDataRate", SCARD_ATTR_MAX_DATA_RATE, 4, STATUS_SUCCESS, 4, Ulong(9600)},
        AttributeCase{"MaxIfsd", SCARD_ATTR_MAX_IFSD, 4, STATUS_SUCCESS, 4, Ulong(254)},
        AttributeCase{"PowerManagement", SCARD_ATTR_POWER_MGMT_SUPPORT, 4, STATUS_SUCCESS, 4, Ulong(0)},
        AttributeCase{"Characteristics", SCARD_ATTR_CHARACTERISTICS, 4, STATUS_SUCCESS, 4, Ulong(0)},
        AttributeCase{"UlongInALargerBuffer", SCARD_ATTR_MAX_IFSD, 16, STATUS_SUCCESS, 4, Ulong(254)},
        AttributeCase{"UlongOneShort", SCARD_ATTR_MAX_IFSD, 3, STATUS_BUFFER_TOO_SMALL, 4, ""},
        AttributeCase{"UlongWithoutOutput", SCARD_ATTR_PROTOCOL_TYPES, 0, STATUS_BUFFER_TOO_SMALL, 4, ""},
        AttributeCase{"CurrentProtocolBeforeSelection", SCARD_ATTR_CURRENT_PROTOCOL_TYPE, 4, STATUS_SUCCESS,
                      4, Ulong(0)},
        AttributeCase{"Presence", SCARD_ATTR_ICC_PRESENCE, 1, STATUS_SUCCESS, 1, Bytes({2})},
        AttributeCase{"PresenceWithoutOutput", SCARD_ATTR_ICC_PRESENCE, 0, STATUS_BUFFER_TOO_SMALL, 1, ""},
        AttributeCase{"InterfaceStatusBeforeReset", SCARD_ATTR_ICC_INTERFACE_STATUS, 1, STATUS_SUCCESS, 1,
                      Bytes({0})},
        AttributeCase{"IoStateSwallowed", SCARD_ATTR_CURRENT_IO_STATE, 4, STATUS_SUCCESS, 4,
                      Ulong(SCARD_SWALLOWED)},
        AttributeCase{"Atr", SCARD_ATTR_ATR_STRING, 33, STATUS_SUCCESS, 5, StubAtrBytes()},
        AttributeCase{"AtrExactly", SCARD_ATTR_ATR_STRING, 5, STATUS_SUCCESS, 5, StubAtrBytes()},
        AttributeCase{"AtrOneShort", SCARD_ATTR_ATR_STRING, 4, STATUS_BUFFER_TOO_SMALL, 5, ""},
        AttributeCase{"DeviceUnit", SCARD_ATTR_DEVICE_UNIT, 4, STATUS_SUCCESS, 4, Ulong(0)},
        AttributeCase{"UnknownTag", 0x00090304, 64, STATUS_NOT_SUPPORTED, 0, ""},
        AttributeCase{"UnknownVendorTag", SCARD_ATTR_VENDOR_IFD_SERIAL_NO, 64, STATUS_NOT_SUPPORTED, 0, ""}),
    [](const ::testing::TestParamInfo<AttributeCase>& info) { return std::string(info.param.name); });

// Walks one card through reset, selection and power-down and reads the attributes after each step.
// The interface status follows power (1 after the reset, still 1 after the selection, 0 after
// power-down), while the I/O state also tells a card with a protocol from one without.
TEST_F(ReaderDllTest, AttributesFollowTheReaderStateThroughResetAndSelection) {
    const WDFDEVICE device = StartStubDevice();
    ASSERT_EQ(STATUS_SUCCESS, Power(device, SCARD_WARM_RESET).status);
    EXPECT_EQ(Bytes({1}), Attribute(device, SCARD_ATTR_ICC_INTERFACE_STATUS, 1).Data());
    EXPECT_EQ(Ulong(SCARD_NEGOTIABLE), Attribute(device, SCARD_ATTR_CURRENT_IO_STATE, 4).Data());
    // T=0 is asked for because a mask that leaves the choice open gives T=1; reading T=0 back
    // shows that the request was followed.
    ASSERT_EQ(STATUS_SUCCESS, SetProtocol(device, SCARD_PROTOCOL_T0).status);
    EXPECT_EQ(Bytes({1}), Attribute(device, SCARD_ATTR_ICC_INTERFACE_STATUS, 1).Data());
    EXPECT_EQ(Ulong(SCARD_SPECIFIC), Attribute(device, SCARD_ATTR_CURRENT_IO_STATE, 4).Data());
    EXPECT_EQ(Ulong(SCARD_PROTOCOL_T0), Attribute(device, SCARD_ATTR_CURRENT_PROTOCOL_TYPE, 4).Data());
    ASSERT_EQ(STATUS_SUCCESS, Power(device, SCARD_POWER_DOWN).status);
    EXPECT_EQ(Bytes({0}), Attribute(device, SCARD_ATTR_ICC_INTERFACE_STATUS, 1).Data());
    EXPECT_EQ(Ulong(0), Attribute(device, SCARD_ATTR_CURRENT_PROTOCOL_TYPE, 4).Data());
}

// I/O controls without a card (the emulator pipe with no client) ----------

struct NoCardCase {
    const char* name;
    ULONG code;
    std::string input;
    size_t outputLength;
    NTSTATUS status;
    // A short output reports the size needed, such as 4 for GET_STATE with 3 bytes, but a short
    // input reports 0 although the status is the same.
    ULONG_PTR information;
};

void PrintTo(const NoCardCase& c, std::ostream* out) { *out << c.name; }

// These rows use the emulator back end, as the stub card is inserted from the start and could not
// show the answers of an empty reader.
class NoCardTest : public ReaderDllTest, public ::testing::WithParamInterface<NoCardCase> {};

TEST_P(NoCardTest, AnswersWithoutTouchingTheCard) {
    const NoCardCase& c = GetParam();
    const WDFDEVICE device = StartEmulatorDevice();
    const Answer answer = Io(device, c.code, c.input, c.outputLength);
    EXPECT_EQ(c.status, answer.status);
    EXPECT_EQ(c.information, answer.information);
    // Two outcomes leave the last error at 0 here: success, and STATUS_BUFFER_TOO_SMALL whether it
    // was the input or the output that was short. Other failures must be read back unchanged.
    const NTSTATUS recorded = NT_SUCCESS(c.status) || c.status == STATUS_BUFFER_TOO_SMALL ? 0 : c.status;
    EXPECT_EQ(static_cast<ULONG>(recorded), LastError(device));
    // Checked after each row, so a request that is accepted, such as SET_ATTRIBUTE, must not make
    // a card appear either.
    EXPECT_EQ(static_cast<ULONG>(SCARD_ABSENT), State(device));
}

// Several rows fix the order of the driver's checks. An input shorter than four bytes is refused
// before the card is looked for, so two bytes of a power action give STATUS_BUFFER_TOO_SMALL. The
// card is looked for before the action or the output is judged: action 7 and an ATR with room for
// one byte both give STATUS_NO_MEDIA_IN_DEVICE. IS_ABSENT completes at once because the reader is
// already empty, and the attribute write succeeds without a card.
INSTANTIATE_TEST_SUITE_P(
    Codes, NoCardTest,
    ::testing::Values(
        NoCardCase{"PowerDown", IOCTL_SMARTCARD_POWER, Ulong(SCARD_POWER_DOWN), 33, STATUS_NO_MEDIA_IN_DEVICE, 0},
        NoCardCase{"ColdReset", IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 33, STATUS_NO_MEDIA_IN_DEVICE, 0},
        NoCardCase{"UnknownPowerAction", IOCTL_SMARTCARD_POWER, Ulong(7), 33, STATUS_NO_MEDIA_IN_DEVICE, 0},
        NoCardCase{"PowerWithShortInput", IOCTL_SMARTCARD_POWER, Bytes({1, 0}), 33, STATUS_BUFFER_TOO_SMALL, 0},
        NoCardCase{"Transmit", IOCTL_SMARTCARD_TRANSMIT, IoHeader(2, 8) + Bytes({0x00, 0xA4, 0x04, 0x00}), 266,
                   STATUS_NO_MEDIA_IN_DEVICE, 0},
        NoCardCase{"SetProtocol", IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4,
                   STATUS_NO_MEDIA_IN_DEVICE, 0},
        NoCardCase{"SetProtocolWithoutInput", IOCTL_SMARTCARD_SET_PROTOCOL, "", 4, STATUS_BUFFER_TOO_SMALL, 0},
        NoCardCase{"AtrAttribute", IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_ATR_STRING), 33,
                   STATUS_NO_MEDIA_IN_DEVICE, 0},
        NoCardCase{"AtrAttributeIntoOneByte", IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_ATR_STRING), 1,
                   STATUS_NO_MEDIA_IN_DEVICE, 0},
        NoCardCase{"GetAttributeWithShortInput", IOCTL_SMARTCARD_GET_ATTRIBUTE, Bytes({0, 1, 1}), 64,
                   STATUS_BUFFER_TOO_SMALL, 0},
        NoCardCase{"SetAttribute", IOCTL_SMARTCARD_SET_ATTRIBUTE, Ulong(SCARD_ATTR_DEVICE_UNIT) + Ulong(5), 0,
                   STATUS_SUCCESS, 0},
        NoCardCase{"IsAbsent", IOCTL_SMARTCARD_IS_ABSENT, "", 0, STATUS_SUCCESS, 0},
        NoCardCase{"GetState", IOCTL_SMARTCARD_GET_STATE, "", 4, STATUS_SUCCESS, 4},
        NoCardCase{"GetStateOneShort", IOCTL_SMARTCARD_GET_STATE, "", 3, STATUS_BUFFER_TOO_SMALL, 4},
        NoCardCase{"LastErrorWithoutOutput", IOCTL_SMARTCARD_GET_LAST_ERROR, "", 0, STATUS_BUFFER_TOO_SMALL, 4},
        NoCardCase{"Eject", IOCTL_SMARTCARD_EJECT, "", 0, STATUS_NOT_SUPPORTED, 0},
        NoCardCase{"Swallow", IOCTL_SMARTCARD_SWALLOW, "", 0, STATUS_NOT_SUPPORTED, 0},
        NoCardCase{"Confiscate", IOCTL_SMARTCARD_CONFISCATE, "", 0, STATUS_NOT_SUPPORTED, 0},
        NoCardCase{"ForeignCode", 0x00220000, "", 0, STATUS_NOT_SUPPORTED, 0}),
    [](const ::testing::TestParamInfo<NoCardCase>& info) { return std::string(info.param.name); });

// Last error ----------------------------------------------------------------

TEST_F(ReaderDllTest, LastErrorKeepsTheLastRecordedFailureAcrossSuccesses) {
    const WDFDEVICE device = StartStubDevice();
    EXPECT_EQ(0u, LastError(device)) << "nothing recorded after device add";
    // Action 3 is the first value past power-down (0), cold reset (1) and warm reset (2), so the
    // driver refuses it as a parameter.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Power(device, 3).status);
    EXPECT_EQ(static_cast<ULONG>(STATUS_INVALID_PARAMETER), LastError(device));
    // Successes and a too-small output leave it; reading it does not reset it.
    EXPECT_EQ(STATUS_SUCCESS, Power(device, SCARD_COLD_RESET).status);
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, Attribute(device, SCARD_ATTR_VENDOR_NAME, 2).status);
    // An output of 8 bytes holds the answer's header and nothing behind it, which the driver
    // refuses as too small.
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, Transmit(device, Bytes({0x00, 0xA4, 0x04, 0x00}), 8).status);
    EXPECT_EQ(static_cast<ULONG>(STATUS_INVALID_PARAMETER), LastError(device));
    EXPECT_EQ(static_cast<ULONG>(STATUS_INVALID_PARAMETER), LastError(device));
    // The next failure replaces it.
    EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, SetProtocol(device, 4).status);
    // A different status from the first one is needed here; the same one again could not show that
    // the value was replaced.
    EXPECT_EQ(static_cast<ULONG>(STATUS_INVALID_DEVICE_STATE), LastError(device));
}

// Covers a failure that comes from the framework rather than from the driver's own checks. The
// injected status must not be STATUS_BUFFER_TOO_SMALL, which is left out of the last error and
// would make the test unable to see the recording.
TEST_F(ReaderDllTest, AFrameworkFailureOfTheInputBufferIsRecorded) {
    const WDFDEVICE device = StartStubDevice();
    // Set up after the device has started, so that the failure meets the power request and not the
    // start.
    host_->FailCall(wdfhost::Call::WdfRequestRetrieveInputBuffer, STATUS_INVALID_DEVICE_REQUEST);
    const Answer answer = Power(device, SCARD_WARM_RESET);
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, answer.status);
    EXPECT_EQ(0u, answer.information);
    EXPECT_EQ(static_cast<ULONG>(STATUS_INVALID_DEVICE_REQUEST), LastError(device));
    // SCARD_SWALLOWED is the state a card has from its insertion until its first reset, so a reset
    // that ran in spite of the failure would show as SCARD_NEGOTIABLE.
    EXPECT_EQ(static_cast<ULONG>(SCARD_SWALLOWED), State(device)) << "the reset never ran";
}

// Power -------------------------------------------------------------------

TEST_F(ReaderDllTest, PowerMovesTheStubCardThroughItsStates) {
    const WDFDEVICE device = StartStubDevice();
    EXPECT_EQ(static_cast<ULONG>(SCARD_SWALLOWED), State(device));

    // A cold reset takes the card from swallowed to negotiable and hands back its ATR, 5 bytes for
    // the stub card.
    Answer answer = Power(device, SCARD_COLD_RESET);
    EXPECT_EQ(STATUS_SUCCESS, answer.status);
    EXPECT_EQ(drivertest::Hex(StubAtrBytes()), drivertest::Hex(answer.Data()));
    EXPECT_EQ(static_cast<ULONG>(SCARD_NEGOTIABLE), State(device));

    // A protocol has to be selected first, or the warm reset would have none to drop and the zero
    // read afterwards would prove nothing.
    ASSERT_EQ(STATUS_SUCCESS, SetProtocol(device, SCARD_PROTOCOL_T1).status);
    answer = Power(device, SCARD_WARM_RESET);
    EXPECT_EQ(STATUS_SUCCESS, answer.status);
    EXPECT_EQ(drivertest::Hex(StubAtrBytes()), drivertest::Hex(answer.Data()));
    EXPECT_EQ(static_cast<ULONG>(SCARD_NEGOTIABLE), State(device));
    EXPECT_EQ(0u, CurrentProtocol(device)) << "a reset drops the protocol";

    ASSERT_EQ(STATUS_SUCCESS, SetProtocol(device, SCARD_PROTOCOL_T1).status);
    // Power-down returns no ATR, so an output of zero bytes is enough and is not reported as too
    // small.
    answer = Power(device, SCARD_POWER_DOWN, 0);
    EXPECT_EQ(STATUS_SUCCESS, answer.status);
    EXPECT_EQ(0u, answer.information);
    EXPECT_EQ(static_cast<ULONG>(SCARD_SWALLOWED), State(device));
    EXPECT_EQ(0u, CurrentProtocol(device));
}

// The reset takes effect before its ATR is copied out. Four bytes of room for a 5-byte ATR give a
// failure that reports 5, yet the card is negotiable afterwards, so a caller must not take this
// status as a sign that nothing happened.
TEST_F(ReaderDllTest, AResetWhoseAtrDoesNotFitStaysDone) {
    const WDFDEVICE device = StartStubDevice();
    const Answer answer = Power(device, SCARD_COLD_RESET, 4);
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, answer.status);
    EXPECT_EQ(5u, answer.information);
    EXPECT_EQ(static_cast<ULONG>(SCARD_NEGOTIABLE), State(device));
    EXPECT_EQ(0u, LastError(device));
}

TEST_F(ReaderDllTest, AnUnknownPowerActionChangesNothing) {
    const WDFDEVICE device = StartStubDevice();
    // The selection works on a card that was never reset. It also gives the test a state and a
    // protocol that differ from those after insertion, so an accidental reset or power-down would
    // be seen.
    ASSERT_EQ(STATUS_SUCCESS, SetProtocol(device, SCARD_PROTOCOL_T0).status);
    const Answer answer = Power(device, 3);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, answer.status);
    EXPECT_EQ(0u, answer.information);
    EXPECT_EQ(static_cast<ULONG>(SCARD_SPECIFIC), State(device));
    EXPECT_EQ(static_cast<ULONG>(SCARD_PROTOCOL_T0), CurrentProtocol(device));
}

TEST_F(ReaderDllTest, ColdResetSendsPowerDownThenColdResetAndReturnsTheEmulatorsAtr) {
    const WDFDEVICE device = StartEmulatorDevice();
    // The ATR has 15 bytes and differs from the stub card's 5, so getting it back shows that it
    // came from the emulator's insertion.
    const std::string atr = Bytes({0x3B, 0x8A, 0x80, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x0B});
    ConnectAndInsert(device, atr);
    const Answer answer = Power(device, SCARD_COLD_RESET);
    EXPECT_EQ(STATUS_SUCCESS, answer.status);
    EXPECT_EQ(drivertest::Hex(atr), drivertest::Hex(answer.Data()));
    const std::vector<emulator::Received> frames = emulator_.Frames();
    // The emulator's list holds the frames the driver sent. Connecting and inserting add none, and
    // one cold reset adds two, in this order.
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(drivertest::Hex(emulator::Frame(emulator::kPowerDown)), drivertest::Hex(frames[0].bytes));
    EXPECT_EQ(drivertest::Hex(emulator::Frame(emulator::kColdReset)), drivertest::Hex(frames[1].bytes));

    ASSERT_EQ(STATUS_SUCCESS, Power(device, SCARD_WARM_RESET).status);
    // A warm reset adds one frame, from two to three: it is sent without a power-down before it.
    ASSERT_EQ(3u, emulator_.Frames().size());
    EXPECT_EQ(emulator::kWarmReset, emulator_.Frames()[2].type());
}

// A cold reset is two exchanges, and this test fails the first one. The driver must then stop and
// keep both the state and the selected protocol, as the card has not been reset.
TEST_F(ReaderDllTest, AResetTheEmulatorRefusesLeavesStateAndProtocolAndIsTheLastError) {
    const WDFDEVICE device = StartEmulatorDevice();
    ConnectAndInsert(device, StubAtrBytes());
    ASSERT_EQ(STATUS_SUCCESS, SetProtocol(device, SCARD_PROTOCOL_T1).status);
    // The queued error answers the next frame the driver sends. That is the power-down of the cold
    // reset, because the selection before it sends nothing to the emulator, as the count of one
    // frame below confirms.
    emulator_.Queue(emulator::Error(5));
    const Answer answer = Power(device, SCARD_COLD_RESET);
    EXPECT_EQ(kUnsuccessful, answer.status);
    EXPECT_EQ(0u, answer.information);
    EXPECT_EQ(1u, emulator_.Frames().size()) << "no cold reset after a failed power-down";
    EXPECT_EQ(static_cast<ULONG>(SCARD_SPECIFIC), State(device));
    EXPECT_EQ(static_cast<ULONG>(SCARD_PROTOCOL_T1), CurrentProtocol(device));
    // The warning names the action the caller asked for, 1 for a cold reset, although it was the
    // power-down step that failed.
    EXPECT_TRUE(log_->Has("WARN", "POWER: reset (action 1) failed 0xC0000001"));
    // However many requests succeed in between.
    ASSERT_EQ(STATUS_SUCCESS, Power(device, SCARD_WARM_RESET).status);
    ASSERT_EQ(STATUS_SUCCESS, Transmit(device, Bytes({0x00, 0xA4, 0x04, 0x00})).status);
    // The warm reset and the transmit above succeeded, so the value still comes from the refused
    // cold reset.
    EXPECT_EQ(static_cast<ULONG>(kUnsuccessful), LastError(device));
}

// A power-down that the emulator refuses must not be reported as done: the card stays negotiable
// and does not become swallowed.
TEST_F(ReaderDllTest, AFailedPowerDownLeavesTheState) {
    const WDFDEVICE device = StartEmulatorDevice();
    ConnectAndInsert(device, StubAtrBytes());
    // The warm reset comes before the error is queued; after it, the reset would use up the error
    // and the power-down would succeed.
    ASSERT_EQ(STATUS_SUCCESS, Power(device, SCARD_WARM_RESET).status);
    emulator_.Queue(emulator::Error(9));
    EXPECT_EQ(kUnsuccessful, Power(device, SCARD_POWER_DOWN).status);
    EXPECT_EQ(static_cast<ULONG>(SCARD_NEGOTIABLE), State(device));
}

// Protocol selection --------------------------------------------------------

struct ProtocolCase {
    const char* name;
    ULONG mask;
    NTSTATUS status;
    // Also picks the branch of the test: a value other than 0 expects a selection, and 0 expects a
    // refusal that changes nothing.
    ULONG selected;  // 0: none
};

void PrintTo(const ProtocolCase& c, std::ostream* out) { *out << c.name; }

class ProtocolTest : public ReaderDllTest, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(ProtocolTest, SelectsByTheMask) {
    const ProtocolCase& c = GetParam();
    const WDFDEVICE device = StartStubDevice();
    // The reset puts the card in the negotiable state, so the refused rows can show that it stays
    // there and the accepted rows that it moves to specific.
    ASSERT_EQ(STATUS_SUCCESS, Power(device, SCARD_COLD_RESET).status);
    const Answer answer = SetProtocol(device, c.mask);
    EXPECT_EQ(c.status, answer.status);
    if (c.selected != 0) {
        EXPECT_EQ(4u, answer.information);
        // The answer is the one protocol chosen and not the mask that came in: 3 goes in and 2
        // comes out.
        EXPECT_EQ(c.selected, UlongAt(answer.output));
        EXPECT_EQ(static_cast<ULONG>(SCARD_SPECIFIC), State(device));
        EXPECT_EQ(c.selected, CurrentProtocol(device));
        EXPECT_EQ(0u, LastError(device));
    } else {
        EXPECT_EQ(0u, answer.information);
        EXPECT_EQ(static_cast<ULONG>(SCARD_NEGOTIABLE), State(device));
        EXPECT_EQ(0u, CurrentProtocol(device));
        // A refused mask is recorded as the last error, unlike a selection that merely lacks room
        // for its answer.
        EXPECT_EQ(static_cast<ULONG>(c.status), LastError(device));
    }
}

// The rows describe a preference. A mask with the T=1 bit gives T=1, even when T=0 is offered too
// (3), and so does an empty mask. Failing that, the T=0 bit gives T=0 and other bits beside it are
// ignored, as in 0x10001. A mask that has bits but neither of these two, such as 0x10000 or 4, is
// refused with STATUS_INVALID_DEVICE_STATE.
INSTANTIATE_TEST_SUITE_P(
    Masks, ProtocolTest,
    ::testing::Values(ProtocolCase{"T0OrT1TakesT1", 3, STATUS_SUCCESS, SCARD_PROTOCOL_T1},
                      ProtocolCase{"T1", 2, STATUS_SUCCESS, SCARD_PROTOCOL_T1},
                      ProtocolCase{"T0", 1, STATUS_SUCCESS, SCARD_PROTOCOL_T0},
                      ProtocolCase{"NoneTakesT1", 0, STATUS_SUCCESS, SCARD_PROTOCOL_T1},
                      ProtocolCase{"RawAndT0TakesT0", 0x10001, STATUS_SUCCESS, SCARD_PROTOCOL_T0},
                      ProtocolCase{"Raw", 0x10000, STATUS_INVALID_DEVICE_STATE, 0},
                      ProtocolCase{"Undefined", 4, STATUS_INVALID_DEVICE_STATE, 0}),
    [](const ::testing::TestParamInfo<ProtocolCase>& info) { return std::string(info.param.name); });

// Like a reset, a selection is made before its answer is written. With no output at all the status
// is a failure and 4 bytes are reported as needed, but the card is specific with T=0, and the last
// error stays 0.
TEST_F(ReaderDllTest, ASelectionWithoutRoomForTheAnswerStaysMade) {
    const WDFDEVICE device = StartStubDevice();
    const Answer answer = SetProtocol(device, SCARD_PROTOCOL_T0, 0);
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, answer.status);
    EXPECT_EQ(4u, answer.information);
    EXPECT_EQ(static_cast<ULONG>(SCARD_SPECIFIC), State(device));
    EXPECT_EQ(static_cast<ULONG>(SCARD_PROTOCOL_T0), CurrentProtocol(device));
    EXPECT_EQ(0u, LastError(device));
}

// Transmission ----------------------------------------------------------------

TEST_F(ReaderDllTest, TheStubCardsEchoComesBackBehindAHeaderNamingTheProtocol) {
    const WDFDEVICE device = StartStubDevice();
    // The stub card returns the data of an 80 EE command followed by 90 00. The fifth byte is the
    // data length, here 4.
    const std::string echo = Bytes({0x80, 0xEE, 0x00, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF});
    Answer answer = Transmit(device, echo, 8 + 258, SCARD_PROTOCOL_T0);
    ASSERT_EQ(STATUS_SUCCESS, answer.status);
    // 8 bytes of header, 4 of echoed data and 2 of status word.
    EXPECT_EQ(14u, answer.information);
    EXPECT_EQ(drivertest::Hex(IoHeader(0, 8) + Bytes({0xDE, 0xAD, 0xBE, 0xEF, 0x90, 0x00})),
              drivertest::Hex(answer.Data()))
        << "before any selection the header names no protocol, whatever the caller sent";

    ASSERT_EQ(STATUS_SUCCESS, SetProtocol(device, SCARD_PROTOCOL_T1).status);
    // The same command after a selection: the card's bytes are unchanged, and the header now names
    // T=1.
    answer = Transmit(device, echo);
    ASSERT_EQ(STATUS_SUCCESS, answer.status);
    EXPECT_EQ(drivertest::Hex(IoHeader(SCARD_PROTOCOL_T1, 8) + Bytes({0xDE, 0xAD, 0xBE, 0xEF, 0x90, 0x00})),
              drivertest::Hex(answer.Data()));
}

// A transmit's input and output share one system buffer, the response
// starting 5 bytes (or more, behind protocol information) before the echoed
// data: an echo that writes any of its answer before it has read all of its
// data hands back bytes of its own answer.
struct EchoCase {
    const char* name;
    ULONG pciLength;  // protocol information fills the header up to it
    // At most 255, because the command carries it in a single byte.
    int dataLength;
};

void PrintTo(const EchoCase& c, std::ostream* out) { *out << c.name; }

class StubEchoTest : public ReaderDllTest, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(StubEchoTest, ALongEchoComesBackWholeFromTheSharedBuffer) {
    const EchoCase& c = GetParam();
    const WDFDEVICE device = StartStubDevice();
    std::string data;
    // The step of 7 is odd, so the low eight bits do not repeat within 256 bytes. Up to 255 data
    // bytes are therefore all different, and a byte taken from the wrong place shows up: the
    // values run 11, 18, 1F and on, wrapping past FF to 06 at index 35.
    for (int i = 0; i < c.dataLength; ++i) data += static_cast<char>(0x11 + 7 * i);
    // The filler brings the header up to its declared length. With 16, eight bytes of 0x55 follow
    // the two header fields, the command starts at offset 16 and its data at 21, while the
    // response is written from offset 8, 13 bytes earlier.
    const std::string input = IoHeader(SCARD_PROTOCOL_T1, c.pciLength) + std::string(c.pciLength - 8, '\x55') +
                              Bytes({0x80, 0xEE, 0x00, 0x00, c.dataLength}) + data;
    // The longest answer is 8 + 255 + 2 = 265 bytes, so an output of 266 is enough for all rows.
    const Answer answer = Io(device, IOCTL_SMARTCARD_TRANSMIT, input, 8 + 258);
    ASSERT_EQ(STATUS_SUCCESS, answer.status);
    EXPECT_EQ(drivertest::Hex(IoHeader(0, 8) + data + Bytes({0x90, 0x00})), drivertest::Hex(answer.Data()));
}

// Even 6 data bytes overlap: they lie at offsets 13 to 18 of the input, and the answer behind its
// header takes 8 to 15. The longer rows widen the overlap up to the largest length.
INSTANTIATE_TEST_SUITE_P(Lengths, StubEchoTest,
                         ::testing::Values(EchoCase{"SixBytes", 8, 6}, EchoCase{"SixtyFourBytes", 8, 64},
                                           EchoCase{"TheLongest", 8, 255},
                                           EchoCase{"BehindProtocolInformation", 16, 200}),
                         [](const ::testing::TestParamInfo<EchoCase>& info) {
                             return std::string(info.param.name);
                         });

// A failure of the card exchange that is a lack of room is logged but not recorded. The output
// leaves 5 bytes behind the header, and the echo needs 4 + 2 = 6.
TEST_F(ReaderDllTest, TheStubCardsOwnFailureIsNotTheLastError) {
    const WDFDEVICE device = StartStubDevice();
    // Room for the echo's data but not for its status word.
    const Answer answer = Transmit(device, Bytes({0x80, 0xEE, 0, 0, 4, 1, 2, 3, 4}), 8 + 5);
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, answer.status);
    // No size is reported here, in contrast to an attribute or an ATR that does not fit, so a
    // caller cannot learn from it how much room to offer.
    EXPECT_EQ(0u, answer.information);
    EXPECT_EQ(0u, LastError(device));
    EXPECT_TRUE(log_->Has("WARN", "TRANSMIT: failed 0xC0000023"));
}

struct HeaderCase {
    const char* name;
    // The header length the caller claims. The input itself stays 20 bytes long in all rows, so
    // the claim can be too small, too large or fitting.
    ULONG pciLength;
    size_t commandOffset;  // of an input of 20 bytes
};

void PrintTo(const HeaderCase& c, std::ostream* out) { *out << c.name; }

class TransmitHeaderTest : public ReaderDllTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(TransmitHeaderTest, TakesTheCommandFromBehindTheHeader) {
    const HeaderCase& c = GetParam();
    const WDFDEVICE device = StartEmulatorDevice();
    ConnectAndInsert(device, StubAtrBytes());
    std::string input = IoHeader(SCARD_PROTOCOL_T1, c.pciLength);
    // Twelve different bytes, A0 to AB, follow the 8-byte header, so the frame sent shows exactly
    // where the driver took the command to begin.
    for (int i = 0; i < 12; ++i) input += static_cast<char>(0xA0 + i);
    ASSERT_EQ(20u, input.size());
    emulator_.Queue(emulator::Data(Bytes({0x90, 0x00})));
    const Answer answer = Io(device, IOCTL_SMARTCARD_TRANSMIT, input, 8 + 258);
    ASSERT_EQ(STATUS_SUCCESS, answer.status);
    ASSERT_EQ(1u, emulator_.Frames().size());
    // With a header length of 12, A0 to A3 count as protocol information and the frame carries A4
    // to AB. With the other lengths it carries all twelve bytes.
    EXPECT_EQ(drivertest::Hex(emulator::Frame(emulator::kTransmit, input.substr(c.commandOffset))),
              drivertest::Hex(emulator_.Frames()[0].bytes));
    // The answer carries the bare header only.
    EXPECT_EQ(drivertest::Hex(IoHeader(0, 8) + Bytes({0x90, 0x00})), drivertest::Hex(answer.Data()));
}

// A header length is followed when it is at least 8 and does not pass the end of the input. Both 4
// and 24 fall outside that for an input of 20 bytes, and the driver then takes the command from
// offset 8 instead of refusing the request.
INSTANTIATE_TEST_SUITE_P(PciLengths, TransmitHeaderTest,
                         ::testing::Values(HeaderCase{"BareHeader", 8, 8}, HeaderCase{"TooShort", 4, 8},
                                           HeaderCase{"PastTheInput", 24, 8},
                                           HeaderCase{"WithProtocolInformation", 12, 12}),
                         [](const ::testing::TestParamInfo<HeaderCase>& info) {
                             return std::string(info.param.name);
                         });

struct TransmitRefusalCase {
    const char* name;
    std::string input;
    size_t outputLength;
    NTSTATUS status;
};

void PrintTo(const TransmitRefusalCase& c, std::ostream* out) { *out << c.name; }

class TransmitRefusalTest : public ReaderDllTest, public ::testing::WithParamInterface<TransmitRefusalCase> {};

// The card is present in these rows, so a refusal comes from the request itself. No answer is
// queued, and the empty frame list shows that the checks come before the pipe is used.
TEST_P(TransmitRefusalTest, SendsNothingToTheCard) {
    const TransmitRefusalCase& c = GetParam();
    const WDFDEVICE device = StartEmulatorDevice();
    ConnectAndInsert(device, StubAtrBytes());
    const Answer answer = Io(device, IOCTL_SMARTCARD_TRANSMIT, c.input, c.outputLength);
    EXPECT_EQ(c.status, answer.status);
    // Zero even where the output is too small: a transmit does not report the size it would need.
    EXPECT_EQ(0u, answer.information);
    EXPECT_TRUE(emulator_.Frames().empty());
    const NTSTATUS recorded = c.status == STATUS_BUFFER_TOO_SMALL ? 0 : c.status;
    EXPECT_EQ(static_cast<ULONG>(recorded), LastError(device));
}

// A header length of 20 equals the whole input and leaves no command, which is refused; a length
// past the end would fall back to 8 instead. Half a header counts as a short input and is
// therefore not recorded as the last error. The command of 65552 bytes is one byte over the limit,
// and an output of 8 has no byte left for a response.
INSTANTIATE_TEST_SUITE_P(
    Inputs, TransmitRefusalTest,
    ::testing::Values(
        TransmitRefusalCase{"HeaderOnly", IoHeader(2, 8), 266, STATUS_INVALID_PARAMETER},
        TransmitRefusalCase{"HeaderCoveringTheWholeInput", IoHeader(2, 20) + std::string(12, '\x01'), 266,
                            STATUS_INVALID_PARAMETER},
        TransmitRefusalCase{"HalfAHeader", Bytes({2, 0, 0, 0}), 266, STATUS_BUFFER_TOO_SMALL},
        TransmitRefusalCase{"CommandTooLong", IoHeader(2, 8) + std::string(65552, '\x01'), 266,
                            STATUS_INVALID_PARAMETER},
        TransmitRefusalCase{"OutputOfJustAHeader", IoHeader(2, 8) + Bytes({0, 0xA4, 4, 0}), 8,
                            STATUS_BUFFER_TOO_SMALL},
        TransmitRefusalCase{"OutputShorterThanAHeader", IoHeader(2, 8) + Bytes({0, 0xA4, 4, 0}), 7,
                            STATUS_BUFFER_TOO_SMALL}),
    [](const ::testing::TestParamInfo<TransmitRefusalCase>& info) { return std::string(info.param.name); });

TEST_F(ReaderDllTest, TheLongestCommandGoesOutWhole) {
    const WDFDEVICE device = StartEmulatorDevice();
    ConnectAndInsert(device, StubAtrBytes());
    // The largest command accepted; one byte more is refused in the table above.
    const std::string command(65551, '\x5A');
    emulator_.Queue(emulator::Data(Bytes({0x90, 0x00})));
    const Answer answer = Transmit(device, command);
    ASSERT_EQ(STATUS_SUCCESS, answer.status);
    ASSERT_EQ(1u, emulator_.Frames().size());
    // A frame adds 5 bytes to what it carries: 65551 + 5 = 65556.
    EXPECT_EQ(65556u, emulator_.Frames()[0].bytes.size());
    EXPECT_EQ(command, emulator_.Frames()[0].body());
}

// Tries the largest response with more room than it needs, then with one byte too little, on the
// same connection.
TEST_F(ReaderDllTest, AnOutputOfAnySizeOffersTheCardAtMostTheLargestResponse) {
    const WDFDEVICE device = StartEmulatorDevice();
    ConnectAndInsert(device, StubAtrBytes());
    const std::string largest(65551, '\x33');
    emulator_.Queue(emulator::Data(largest));
    // An output of 70000 bytes leaves 69992 behind the header, more than the response needs; the
    // count reported below is 8 + 65551 = 65559 and does not follow the room.
    Answer answer = Transmit(device, Bytes({0x00, 0xB0, 0, 0, 0}), 70000);
    ASSERT_EQ(STATUS_SUCCESS, answer.status);
    EXPECT_EQ(65559u, answer.information);
    EXPECT_EQ(largest, answer.Data().substr(8));

    // One byte less of room: the response does not fit, nothing is copied and
    // the connection stays.
    emulator_.Queue(emulator::Data(largest));
    answer = Transmit(device, Bytes({0x00, 0xB0, 0, 0, 0}), 8 + 65550);
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, answer.status);
    EXPECT_EQ(0u, answer.information);
    EXPECT_EQ(0u, LastError(device));
    // A further exchange on the same connection shows that the response that did not fit was taken
    // off the pipe; bytes left over from it would be read as the start of this answer.
    emulator_.Queue(emulator::Data(Bytes({0x90, 0x00})));
    EXPECT_EQ(STATUS_SUCCESS, Transmit(device, Bytes({0x00, 0xA4, 4, 0})).status);
}

// Sends three commands on one connection, answered with data, with an empty success and with an
// error.
TEST_F(ReaderDllTest, EmulatorAnswersComeBackAsTheCardsAnswer) {
    const WDFDEVICE device = StartEmulatorDevice();
    ConnectAndInsert(device, StubAtrBytes());
    ASSERT_EQ(STATUS_SUCCESS, SetProtocol(device, SCARD_PROTOCOL_T0).status);

    // With T=0 a card uses 61 10 to say that 16 more bytes can be fetched. The driver must hand
    // this over and leave the fetching to the caller.
    emulator_.Queue(emulator::Data(Bytes({0x61, 0x10})));
    Answer answer = Transmit(device, Bytes({0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}));
    ASSERT_EQ(STATUS_SUCCESS, answer.status);
    EXPECT_EQ(drivertest::Hex(IoHeader(SCARD_PROTOCOL_T0, 8) + Bytes({0x61, 0x10})), drivertest::Hex(answer.Data()))
        << "a T=0 exchange is handed back as the card gave it";

    emulator_.Queue(emulator::Ok());
    answer = Transmit(device, Bytes({0x00, 0xA4, 0x04, 0x00}));
    ASSERT_EQ(STATUS_SUCCESS, answer.status);
    EXPECT_EQ(8u, answer.information) << "an empty response is the header alone";

    // An error number is not turned into a status word: although 6A 82 would be a valid one, the
    // caller gets a failed request and no bytes.
    emulator_.Queue(emulator::Error(0x6A82));
    answer = Transmit(device, Bytes({0x00, 0xA4, 0x04, 0x00}));
    EXPECT_EQ(kUnsuccessful, answer.status);
    EXPECT_EQ(0u, answer.information);
    EXPECT_EQ(static_cast<ULONG>(kUnsuccessful), LastError(device));
    EXPECT_TRUE(log_->Has("WARN", "TRANSMIT: failed 0xC0000001"));
    EXPECT_TRUE(emulator_.Connected()) << "an error answer keeps the connection";
}

TEST_F(ReaderDllTest, AnUnansweredTransmitTimesOutAndTheCardIsGone) {
    // One second keeps the test short and stays far below the 60 seconds after which the fixture
    // calls a request hung.
    const WDFDEVICE device = StartEmulatorDevice(1000);
    ConnectAndInsert(device, StubAtrBytes());
    // The emulator takes the command and stays silent, so the driver's own time-out is what ends
    // the request.
    emulator_.Queue(emulator::Never());
    const Answer answer = Transmit(device, Bytes({0x00, 0xA4, 0x04, 0x00}));
    EXPECT_EQ(STATUS_IO_TIMEOUT, answer.status);
    EXPECT_EQ(0u, answer.information);
    EXPECT_EQ(static_cast<ULONG>(STATUS_IO_TIMEOUT), LastError(device));
    // The time-out also takes the card away. Waiting until the driver reports it absent makes sure
    // that the next transmit meets an empty reader.
    AwaitRemoval(device);
    EXPECT_EQ(STATUS_NO_MEDIA_IN_DEVICE, Transmit(device, Bytes({0x00, 0xA4, 0x04, 0x00})).status);
}

TEST_F(ReaderDllTest, ACardRemovedWhileATransmitWaitsEndsItAsNotConnected) {
    const WDFDEVICE device = StartEmulatorDevice();
    ConnectAndInsert(device, StubAtrBytes());
    emulator_.Queue(emulator::Never());
    // Send returns without waiting, which Io would not; the test has to act while the request is
    // still pending.
    const auto transmit = Send(device, IOCTL_SMARTCARD_TRANSMIT, IoHeader(2, 8) + Bytes({0x00, 0xB0, 0, 0, 0}), 266);
    // Waits until the command has reached the emulator. A card removed earlier could make the
    // driver refuse the transmit before sending it, which is another case.
    ASSERT_TRUE(emulator_.WaitForFrames(1, kHangMs));
    // The card service takes the card out and goes away mid-request.
    ASSERT_TRUE(emulator_.Remove());
    // This request completes while the transmit is still waiting, so a pending exchange must not
    // hold up the presence requests.
    AwaitRemoval(device);
    EXPECT_FALSE(transmit->Completed()) << "a removal alone does not answer the request";
    // The end of the connection is what completes the waiting transmit.
    emulator_.Disconnect();
    ASSERT_TRUE(transmit->WaitCompleted(kHangMs));
    // STATUS_DEVICE_NOT_CONNECTED. A transmit sent after the removal gets
    // STATUS_NO_MEDIA_IN_DEVICE instead, as the last line shows.
    EXPECT_EQ(static_cast<NTSTATUS>(0xC000009D), transmit->Status());
    EXPECT_EQ(0u, transmit->Information());
    EXPECT_EQ(static_cast<ULONG>(SCARD_ABSENT), State(device));
    EXPECT_EQ(STATUS_NO_MEDIA_IN_DEVICE, Transmit(device, Bytes({0x00, 0xA4, 0x04, 0x00})).status);
}

// Verbose lines -------------------------------------------------------------

TEST_F(ReaderDllTest, TraceLinesNameEachRequestWhileVerbose) {
    // The key is built here because StartStubDevice does not set Verbose, and the value has to be
    // in place before the device is added.
    keys_.push_back(std::make_unique<drivertest::HardwareKey>(drivertest::UniqueInstance()));
    keys_.back()->SetDword(L"StubCard", 1);
    keys_.back()->SetDword(L"Verbose", 1);
    const WDFDEVICE device = StartDevice(*keys_.back());
    ASSERT_EQ(STATUS_SUCCESS, Power(device, SCARD_COLD_RESET).status);
    ASSERT_EQ(STATUS_SUCCESS, Power(device, SCARD_POWER_DOWN).status);
    ASSERT_EQ(STATUS_SUCCESS, Power(device, SCARD_WARM_RESET).status);
    ASSERT_EQ(STATUS_SUCCESS, SetProtocol(device, 3).status);
    // One data byte makes a command of 6 bytes, and the echo returns that byte and the status
    // word: 3 bytes.
    ASSERT_EQ(STATUS_SUCCESS, Transmit(device, Bytes({0x80, 0xEE, 0, 0, 1, 7})).status);
    // A command of one byte has no INS, and the trace prints 00 for it. The exchange fails, so no
    // line for a response follows.
    ASSERT_EQ(STATUS_BUFFER_TOO_SMALL, Transmit(device, Bytes({0x80})).status);
    // The answers of these two requests are not looked at; they are sent for the trace lines they
    // leave.
    Attribute(device, 0x12345678, 4);
    Io(device, 0x00310040, "", 0);
    // The whole list is compared, so an extra line, a missing one or a different order fails the
    // test. Starting the device must therefore leave no TRACE line either.
    EXPECT_EQ(std::vector<std::string>({"POWER: cold reset -> ATR 5 bytes", "POWER: down -> 0x00000000",
                                        "POWER: warm reset -> ATR 5 bytes",
                                        "SET_PROTOCOL: requested 0x00000003 -> selected T=1",
                                        "TRANSMIT: -> 6 bytes, CLA=80 INS=EE", "TRANSMIT: <- 3 bytes",
                                        "TRANSMIT: -> 1 bytes, CLA=80 INS=00",
                                        "GET_ATTRIBUTE: unsupported tag 0x12345678",
                                        "unsupported IOCTL 0x00310040"}),
              log_->Messages("TRACE"));
}

// Sends requests that do leave lines when Verbose is set, among them an unsupported code, so the
// empty list cannot come from a lack of things to trace.
TEST_F(ReaderDllTest, NoTraceLinesWhileNotVerbose) {
    const WDFDEVICE device = StartStubDevice();
    ASSERT_EQ(STATUS_SUCCESS, Power(device, SCARD_COLD_RESET).status);
    ASSERT_EQ(STATUS_SUCCESS, SetProtocol(device, 3).status);
    ASSERT_EQ(STATUS_SUCCESS, Transmit(device, Bytes({0x80, 0xEE, 0, 0, 1, 7})).status);
    Io(device, 0x00310040, "", 0);
    EXPECT_TRUE(log_->Messages("TRACE").empty()) << ::testing::PrintToString(log_->Messages("TRACE"));
}

}  // namespace
}  // namespace readertest
