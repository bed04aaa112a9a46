// status and probe in this process against the smart card service stand-in
// (Wine's own winscard fails every call): readers, cards, answers and
// failing calls, and every context, list and card connection released.
#include <gtest/gtest.h>

#include <windows.h>
#include <winscard.h>

#include <memory>
#include <string>
#include <vector>

#include "CardbenchRun.h"
#include "WinSCardStandin.h"

namespace ws = winscard_standin;

namespace {

const std::vector<BYTE> kStubAtr = {0x3B, 0x80, 0x80, 0x01, 0x01};
// Five bytes of header, the last of them the payload length 04, then the four payload bytes that
// the echo has to return.
const std::vector<BYTE> kEchoCommand = {0x80, 0xEE, 0x00, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF};
// The payload of kEchoCommand followed by the status word 90 00. The pass verdict needs exactly
// these six bytes; the cases under Answers each break that in a different way.
const std::vector<BYTE> kEchoAnswer = {0xDE, 0xAD, 0xBE, 0xEF, 0x90, 0x00};
const wchar_t kReaderName[] = L"Tavlin Virtual Smart Card Reader 0";
const std::string kPass = "\nPASS: the stub card echoed the payload and answered 9000.\n";
const std::string kOtherVerdict =
    "\nRound trip completed. (Payload echo is the stub card signature; a real card answers "
    "differently.)\n";
const std::string kNotFound =
    "\nTavlin reader NOT found - check Device Manager and setupapi.dev.log.\n";

// Builds the text the tool prints for a byte string: two capital digits and a blank for each byte,
// the last one included, so 6D 00 becomes "6D 00 " and no bytes give an empty string. The four
// chars of the buffer hold two digits, the blank and the terminating zero.
std::string Hex(const std::vector<BYTE>& bytes) {
    std::string text;
    char pair[4];
    for (BYTE b : bytes) {
        snprintf(pair, sizeof(pair), "%02X ", b);
        text += pair;
    }
    return text;
}

// A scripted reader that keeps every command it is sent and can be made to
// settle on T=0.
class RecordingReader : public ws::ScriptedReader {
public:
    using ScriptedReader::ScriptedReader;
    // Takes effect at the next Connect, so a test has to call it before it runs the probe.
    void OfferT0Only() { t0Only_ = true; }
    // Commands in the order they were sent, filled by the two-argument Transmit.
    std::vector<std::vector<BYTE>> commands;

    LONG Connect(DWORD shareMode, DWORD preferredProtocols, DWORD& activeProtocol) override {
        // The mask narrows what the caller offers before the base class picks a protocol: T0 | T1
        // is 1 | 2 = 3, and 3 & 1 leaves only T0. A caller that offered T1 alone would be left
        // with 0, that is, no protocol at all.
        return ScriptedReader::Connect(
            shareMode, t0Only_ ? preferredProtocols & SCARD_PROTOCOL_T0 : preferredProtocols,
            activeProtocol);
    }
    // Filled together with answerRoom by the five-argument Transmit, one entry a call, so equal
    // indexes in the two lists belong to the same transmission.
    std::vector<DWORD> sendProtocols;
    std::vector<DWORD> answerRoom;

    // Records the command before the base class answers, so it is kept whatever result the base
    // returns.
    LONG Transmit(const std::vector<BYTE>& command, std::vector<BYTE>& response) override {
        commands.push_back(command);
        return ScriptedReader::Transmit(command, response);
    }
    // Sees the protocol and the answer capacity, which the two-argument overload is not given. The
    // tests expect a single probe to leave one entry in commands and one in sendProtocols, so a
    // transmission has to pass through both overloads.
    LONG Transmit(DWORD protocol, const std::vector<BYTE>& command, DWORD capacity,
                  std::vector<BYTE>& response, DWORD& receivedProtocol) override {
        sendProtocols.push_back(protocol);
        answerRoom.push_back(capacity);
        // Naming the base class turns off virtual dispatch; an unqualified call would come back
        // into this override without end.
        return Reader::Transmit(protocol, command, capacity, response, receivedProtocol);
    }

private:
    bool t0Only_ = false;
};

std::shared_ptr<RecordingReader> AddReader(const std::wstring& name) {
    auto reader = std::make_shared<RecordingReader>(name);
    ws::AddReader(reader);
    return reader;
}

// A reader that makes the probe pass as it stands; a test then spoils the one thing it is about,
// such as the answer, the protocol or a call.
std::shared_ptr<RecordingReader> AddStubCardReader(const std::wstring& name = kReaderName) {
    auto reader = AddReader(name);
    reader->InsertCard(kStubAtr);
    reader->SetResponse(kEchoAnswer);
    return reader;
}

class CardbenchPcsc : public testing::Test {
protected:
    void SetUp() override { ws::Reset(); }
    void TearDown() override { ws::Reset(); }

    static void ExpectEverythingReleased() {
        const ws::Record record = ws::Recorded();
        EXPECT_EQ(record.liveContexts, 0);
        EXPECT_EQ(record.liveCards, 0);
        EXPECT_EQ(record.liveAllocations, 0);
        EXPECT_EQ(record.badHandles, 0);
        EXPECT_EQ(record.badFrees, 0);
    }
};

// probe -------------------------------------------------------------------

TEST_F(CardbenchPcsc, ProbeOfTheStubCardShowsProtocolAtrCommandAnswerAndPasses) {
    const auto reader = AddStubCardReader();
    const CardbenchRun run = RunCardbenchHere({L"probe"});
    EXPECT_EQ(run.out, Crlf("Reader:  Tavlin Virtual Smart Card Reader 0\n"
                            "Protocol: T=1\n"
                            "ATR:      3B 80 80 01 01 \n"
                            "Send:     80 EE 00 00 04 DE AD BE EF \n"
                            "Recv:     DE AD BE EF 90 00 \n" +
                            kPass));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(reader->commands, std::vector<std::vector<BYTE>>{kEchoCommand});
    // The transmission has to use the protocol the connection settled on, here T=1, although both
    // protocols were offered.
    EXPECT_EQ(reader->sendProtocols, std::vector<DWORD>{SCARD_PROTOCOL_T1});
    // The capacity in bytes that the probe passes for the answer.
    EXPECT_EQ(reader->answerRoom, std::vector<DWORD>{258});

    const ws::Record record = ws::Recorded();
    EXPECT_EQ(record.scopes, std::vector<DWORD>{SCARD_SCOPE_SYSTEM});
    EXPECT_EQ(record.connected, std::vector<std::wstring>{kReaderName});
    EXPECT_EQ(record.shareModes, std::vector<DWORD>{SCARD_SHARE_SHARED});
    EXPECT_EQ(record.preferredProtocols,
              std::vector<DWORD>{SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1});
    // The card is left as it is on disconnecting, neither reset nor powered down, because other
    // programs may share it.
    EXPECT_EQ(record.dispositions, std::vector<DWORD>{SCARD_LEAVE_CARD});
    ExpectEverythingReleased();
}

TEST_F(CardbenchPcsc, ProbeShowsT0WhenTheCardSettlesOnItAndSendsWithItsHeader) {
    const auto reader = AddStubCardReader();
    reader->OfferT0Only();
    const CardbenchRun run = RunCardbenchHere({L"probe"});
    // Compared with the T=1 run above, this shows that the send protocol follows the connection
    // and is not fixed.
    EXPECT_EQ(reader->sendProtocols, std::vector<DWORD>{SCARD_PROTOCOL_T0});
    EXPECT_NE(run.out.find(Crlf("Protocol: T=0\n")), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(Crlf(kPass)), std::string::npos);
    EXPECT_EQ(run.exitCode, 0);
    ExpectEverythingReleased();
}

// The name becomes the last part of the test's name, so within a suite it must be unique and made
// of letters, digits or underscores.
struct AnswerCase {
    const char* name;
    std::vector<BYTE> answer;
};

class CardbenchProbeAnswer : public CardbenchPcsc, public testing::WithParamInterface<AnswerCase> {};

// Exit code 0 means that the round trip worked, not that the stub card was there; only the verdict
// text tells the two apart. A script that checks the exit code alone cannot see the difference.
TEST_P(CardbenchProbeAnswer, AnythingButTheExactEchoGetsTheOtherVerdictAndStillExits0) {
    AddStubCardReader()->SetResponse(GetParam().answer);
    const CardbenchRun run = RunCardbenchHere({L"probe"});
    EXPECT_EQ(run.out, Crlf("Reader:  Tavlin Virtual Smart Card Reader 0\n"
                            "Protocol: T=1\n"
                            "ATR:      3B 80 80 01 01 \n"
                            "Send:     80 EE 00 00 04 DE AD BE EF \n"
                            "Recv:     " +
                            Hex(GetParam().answer) + "\n" + kOtherVerdict));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
    ExpectEverythingReleased();
}

// Each answer misses the echo in its own way: cut short, one byte too long, or a single byte
// changed, such as EE for EF in the payload or 01 for 00 at the end. The case Nothing gives a Recv
// line with no digits, since Hex of no bytes is empty.
INSTANTIATE_TEST_SUITE_P(
    Answers, CardbenchProbeAnswer,
    testing::Values(AnswerCase{"StatusWordOnly", {0x90, 0x00}},
                    AnswerCase{"NotSupported", {0x6D, 0x00}},
                    AnswerCase{"Nothing", {}},
                    AnswerCase{"OtherStatusWord", {0xDE, 0xAD, 0xBE, 0xEF, 0x90, 0x01}},
                    AnswerCase{"OtherPayload", {0xDE, 0xAD, 0xBE, 0xEE, 0x90, 0x00}},
                    AnswerCase{"OneByteMore", {0xDE, 0xAD, 0xBE, 0xEF, 0x90, 0x00, 0x00}},
                    AnswerCase{"PayloadWithoutStatusWord", {0xDE, 0xAD, 0xBE, 0xEF}}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(CardbenchPcsc, ProbeTakesTheFirstReaderWhoseNameBeginsWithTavlinInAnyCase) {
    // The first three must be passed over: one lacks the word, one has it but not at the start,
    // and "Tavli" is one letter shorter than the prefix. The usual name comes last, so picking it
    // would show a search for the exact name instead of the first match.
    AddStubCardReader(L"Acme Reader 0");
    AddStubCardReader(L"XTavlin Reader");
    AddStubCardReader(L"Tavli");
    AddStubCardReader(L"tAVLIN other reader");
    AddStubCardReader(kReaderName);
    const CardbenchRun run = RunCardbenchHere({L"probe"});
    // With a start position of 0, rfind can only match at the very beginning, so this tests that
    // the output starts with the line.
    EXPECT_EQ(run.out.rfind(Crlf("Reader:  tAVLIN other reader\n"), 0), 0u) << run.out;
    EXPECT_EQ(ws::Recorded().connected, std::vector<std::wstring>{L"tAVLIN other reader"});
    EXPECT_EQ(run.exitCode, 0);
}

struct NoReaderCase {
    const char* name;
    std::vector<std::wstring> readers;
    LONG listFailure;  // 0: the list call answers
};

class CardbenchProbeNoReader : public CardbenchPcsc,
                               public testing::WithParamInterface<NoReaderCase> {};

// A failing list call is reported just like a list without a match, with no error code. The empty
// connected list shows that the probe does not fall back to some other reader.
TEST_P(CardbenchProbeNoReader, SaysTheReaderIsNotFoundAndExits1) {
    for (const std::wstring& name : GetParam().readers) AddStubCardReader(name);
    if (GetParam().listFailure != 0) ws::FailCall(ws::Call::ListReaders, GetParam().listFailure);
    const CardbenchRun run = RunCardbenchHere({L"probe"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, Crlf("Tavlin reader not found.\n"));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(ws::Recorded().connected.empty());
    ExpectEverythingReleased();
}

// ListFails registers a reader that would match, so only the failing call can be the cause.
// "Virtual Tavlin" has the word in the wrong place and must not count.
INSTANTIATE_TEST_SUITE_P(
    Readers, CardbenchProbeNoReader,
    testing::Values(NoReaderCase{"NoReaders", {}, 0},
                    NoReaderCase{"OnlyOtherMakers", {L"Acme Reader 0", L"Virtual Tavlin"}, 0},
                    NoReaderCase{"ListFails", {kReaderName}, SCARD_E_NO_SERVICE}),
    [](const testing::TestParamInfo<NoReaderCase>& info) { return std::string(info.param.name); });

TEST_F(CardbenchPcsc, ProbeWithoutACardSaysSoAndExits1) {
    AddReader(kReaderName);
    const CardbenchRun run = RunCardbenchHere({L"probe"});
    EXPECT_EQ(run.out, Crlf("Reader:  Tavlin Virtual Smart Card Reader 0\n"));
    // This code is followed by an explanation in brackets; compare the exclusive case below, which
    // has none.
    EXPECT_EQ(run.err, Crlf("SCardConnect failed: 0x8010000C (no card in the reader)\n"));
    EXPECT_EQ(run.exitCode, 1);
    ExpectEverythingReleased();
}

TEST_F(CardbenchPcsc, ProbeOfACardHeldExclusivelyElsewhereGivesTheCodeAlone) {
    AddStubCardReader()->HoldExclusivelyElsewhere(true);
    const CardbenchRun run = RunCardbenchHere({L"probe"});
    // With no explanation for this code, the blank that would precede it still stands before the
    // line end and is part of the expected text.
    EXPECT_EQ(run.err, Crlf("SCardConnect failed: 0x8010000B \n"));
    EXPECT_EQ(run.exitCode, 1);
    ExpectEverythingReleased();
}

// The status call only supplies the ATR line. When it fails, that line is missing and the error
// goes to standard error, but the command is still sent and its verdict alone decides the exit
// code.
TEST_F(CardbenchPcsc, AFailingStatusReadDoesNotStopTheProbe) {
    const auto reader = AddStubCardReader();
    ws::FailCall(ws::Call::Status, SCARD_E_COMM_DATA_LOST);
    const CardbenchRun run = RunCardbenchHere({L"probe"});
    EXPECT_EQ(run.out, Crlf("Reader:  Tavlin Virtual Smart Card Reader 0\n"
                            "Protocol: T=1\n"
                            "Send:     80 EE 00 00 04 DE AD BE EF \n"
                            "Recv:     DE AD BE EF 90 00 \n" +
                            kPass));
    EXPECT_EQ(run.err, Crlf("SCardStatus failed: 0x8010002F\n"));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(reader->commands.size(), 1u);
    ExpectEverythingReleased();
}

TEST_F(CardbenchPcsc, AFailingTransmissionEndsTheProbeAndLeavesTheCardAsItWas) {
    AddStubCardReader();
    ws::FailCall(ws::Call::Transmit, SCARD_E_NOT_TRANSACTED);
    const CardbenchRun run = RunCardbenchHere({L"probe"});
    // The Send line is written before the transmission, so it is there even when no answer comes;
    // neither a Recv line nor a verdict follows.
    EXPECT_EQ(run.out, Crlf("Reader:  Tavlin Virtual Smart Card Reader 0\n"
                            "Protocol: T=1\n"
                            "ATR:      3B 80 80 01 01 \n"
                            "Send:     80 EE 00 00 04 DE AD BE EF \n"));
    EXPECT_EQ(run.err, Crlf("SCardTransmit failed: 0x80100016\n"));
    EXPECT_EQ(run.exitCode, 1);
    // The failing path must disconnect as gently as the passing one.
    EXPECT_EQ(ws::Recorded().dispositions, std::vector<DWORD>{SCARD_LEAVE_CARD});
    ExpectEverythingReleased();
}

// status and probe ---------------------------------------------------------

class CardbenchNoService : public CardbenchPcsc,
                           public testing::WithParamInterface<const wchar_t*> {};

TEST_P(CardbenchNoService, AContextThatCannotBeEstablishedIsReportedWithItsCode) {
    // With a reader and a card in place, the failing context is the only possible reason for the
    // error.
    AddStubCardReader();
    ws::FailCall(ws::Call::EstablishContext, SCARD_E_NO_SERVICE);
    const CardbenchRun run = RunCardbenchHere({GetParam()});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, Crlf("SCardEstablishContext failed: 0x8010001D\n"));
    EXPECT_EQ(run.exitCode, 1);
    ExpectEverythingReleased();
}

// The parameter is the command word itself. The capitals in PROBE also show that commands are
// matched without regard to case.
INSTANTIATE_TEST_SUITE_P(Commands, CardbenchNoService, testing::Values(L"status", L"PROBE"),
                         [](const testing::TestParamInfo<const wchar_t*>& info) {
                             return Narrow(info.param);
                         });

// status ------------------------------------------------------------------

TEST_F(CardbenchPcsc, StatusWithoutReadersSaysSoOnStandardOutputAndExits1) {
    const CardbenchRun run = RunCardbenchHere({L"status"});
    // Goes to standard output, whereas a probe that finds no reader writes to standard error; both
    // exit with 1.
    EXPECT_EQ(run.out, Crlf("No PC/SC readers are present.\n"));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 1);
    ExpectEverythingReleased();
}

TEST_F(CardbenchPcsc, StatusWithOnlyAnotherMakersReaderListsItAndSaysNotFound) {
    AddReader(L"Acme Reader 0");
    // At 50 characters this name overruns the padded name column, so just two blanks separate it
    // from its state, while the shorter name is filled out to the column. The name is not cut.
    AddReader(L"An uncommonly long reader name of another maker, 0");
    // The extra word is ignored and does not bring up the usage text.
    const CardbenchRun run = RunCardbenchHere({L"status", L"extra"});
    EXPECT_EQ(run.out, Crlf("PC/SC readers:\n"
                            "  Acme Reader 0                                  empty\n"
                            "  An uncommonly long reader name of another maker, 0  empty\n" +
                            kNotFound));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 1);
    ExpectEverythingReleased();
}


TEST_F(CardbenchPcsc, StatusListsEveryReaderWithItsCardAndAtrAndFindsTheTavlinReader) {
    AddReader(L"Acme Reader 0")->InsertCard({0x3B, 0x02, 0x14, 0x50});
    // An empty reader with the prefix in capitals, listed before the one with the card, so the
    // list must give each reader its own state.
    AddReader(L"TAVLIN Virtual Smart Card Reader 0");
    AddStubCardReader(L"Tavlin Virtual Smart Card Reader 1");
    const CardbenchRun run = RunCardbenchHere({L"status"});
    EXPECT_EQ(run.out, Crlf("PC/SC readers:\n"
                            "  Acme Reader 0                                  card present  ATR 3B 02 14 50 \n"
                            "  TAVLIN Virtual Smart Card Reader 0             empty\n"
                            "  Tavlin Virtual Smart Card Reader 1             card present  ATR 3B 80 80 01 01 \n"
                            "\nTavlin reader found.\n"));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
    // The ATR shown comes from the reader's state and not from a connection, so listing does not
    // disturb a card in use.
    EXPECT_TRUE(ws::Recorded().connected.empty()) << "status connects to no card";
    ExpectEverythingReleased();
}

TEST_F(CardbenchPcsc, StatusShowsAReaderWhoseStateCannotBeReadAsEmpty) {
    // The card is in the reader; the word empty below comes only from the failing state call,
    // which neither ends the list nor changes the exit code.
    AddStubCardReader();
    ws::FailCall(ws::Call::GetStatusChange, SCARD_E_READER_UNAVAILABLE);
    const CardbenchRun run = RunCardbenchHere({L"status"});
    EXPECT_EQ(run.out, Crlf("PC/SC readers:\n"
                            "  Tavlin Virtual Smart Card Reader 0             empty\n"
                            "\nTavlin reader found.\n"));
    EXPECT_EQ(run.exitCode, 0);
    ExpectEverythingReleased();
}

}  // namespace
