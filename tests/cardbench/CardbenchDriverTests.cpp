// status and probe through the driver: the smart card service stand-in with
// a reader whose every operation is an I/O control of the built Morvane.dll,
// loaded by the framework host, with the stub card or the emulator's card.

#include "ReaderDllFixture.h"

#include <string>
#include <vector>

#include "CardbenchRun.h"
#include "HostDeviceControl.h"
#include "WinSCardStandin.h"

namespace {

using readertest::Bytes;

// The whole standard output expected of a probe of the stub card, so a change to any line or blank
// in it shows here. The command carries a length byte of 04 and the payload DE AD BE EF; the pass
// verdict needs those four bytes back with 90 00 after them. Each hex line ends in a blank after
// its last byte.
const std::string kStubProbe = Crlf(
    "Reader:  Tavlin Virtual Smart Card Reader 0\n"
    "Protocol: T=1\n"
    "ATR:      3B 80 80 01 01 \n"
    "Send:     80 EE 00 00 04 DE AD BE EF \n"
    "Recv:     DE AD BE EF 90 00 \n"
    "\nPASS: the stub card echoed the payload and answered 9000.\n");

class CardbenchThroughDriver : public readertest::ReaderDllTest {
protected:
    void SetUp() override {
        ReaderDllTest::SetUp();
        winscard_standin::Reset();
    }
    void TearDown() override {
        const winscard_standin::Record record = winscard_standin::Recorded();
        EXPECT_EQ(record.liveContexts, 0);
        EXPECT_EQ(record.liveCards, 0);
        EXPECT_EQ(record.liveAllocations, 0);
        EXPECT_EQ(record.badHandles, 0);
        winscard_standin::Reset();
        ReaderDllTest::TearDown();
    }
};

TEST_F(CardbenchThroughDriver, ProbeOfTheStubCardPasses) {
    driver_reader::AddDriverReader(*host_, StartStubDevice());
    const CardbenchRun run = RunCardbenchHere({L"probe"});
    EXPECT_EQ(run.out, kStubProbe);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
}

TEST_F(CardbenchThroughDriver, ProbeLeavesTheStubCardAsItWasForTheNextProbe) {
    driver_reader::AddDriverReader(*host_, StartStubDevice());
    // Exit code 0 alone does not prove an echo, since the other verdict exits 0 too; the second
    // run therefore compares the full text.
    ASSERT_EQ(RunCardbenchHere({L"probe"}).exitCode, 0);
    const CardbenchRun again = RunCardbenchHere({L"probe"});
    EXPECT_EQ(again.out, kStubProbe);
    EXPECT_EQ(again.exitCode, 0);
}

TEST_F(CardbenchThroughDriver, StatusListsTheReaderWithTheStubCardAndItsAtrAndFindsIt) {
    winscard_standin::AddScriptedReader(L"Acme Reader 0");
    driver_reader::AddDriverReader(*host_, StartStubDevice());
    const CardbenchRun run = RunCardbenchHere({L"status"});
    EXPECT_EQ(run.out, Crlf("PC/SC readers:\n"
                            "  Acme Reader 0                                  empty\n"
                            "  Tavlin Virtual Smart Card Reader 0             card present  ATR "
                            "3B 80 80 01 01 \n"
                            "\nTavlin reader found.\n"));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
}

TEST_F(CardbenchThroughDriver, AnEmulatorCardThatAnswersDifferentlyGetsTheOtherVerdict) {
    const WDFDEVICE device = StartEmulatorDevice();
    driver_reader::AddDriverReader(*host_, device);
    // Differs from the stub card's ATR, so the ATR line below can only match if the bytes came
    // from the emulator's card.
    const std::string atr = Bytes({0x3B, 0x81, 0x80, 0x01, 0x80, 0x80});
    ConnectAndInsert(device, atr);
    // Only a transmit request is answered with card data; any other request gets a plain Ok, so
    // that connecting to the card and reading its state can go through.
    emulator_.SetScript([](const emulator::Received& request) {
        return request.type() == emulator::kTransmit ? emulator::Data(Bytes({0x6D, 0x00}))
                                                     : emulator::Ok();
    });
    const CardbenchRun run = RunCardbenchHere({L"probe"});
    EXPECT_EQ(run.out, Crlf("Reader:  Tavlin Virtual Smart Card Reader 0\n"
                            "Protocol: T=1\n"
                            "ATR:      3B 81 80 01 80 80 \n"
                            "Send:     80 EE 00 00 04 DE AD BE EF \n"
                            "Recv:     6D 00 \n"
                            "\nRound trip completed. (Payload echo is the stub card signature; a "
                            "real card answers differently.)\n"));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
    // The emulator also keeps frames of other types, so only transmits are picked out. Comparing
    // the whole list proves two things: the command went out once, and its nine bytes arrived
    // unchanged.
    std::vector<std::string> transmitted;
    for (const emulator::Received& frame : emulator_.Frames()) {
        if (frame.type() == emulator::kTransmit) transmitted.push_back(frame.body());
    }
    EXPECT_EQ(transmitted, std::vector<std::string>{
                               Bytes({0x80, 0xEE, 0x00, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF})});
}

TEST_F(CardbenchThroughDriver, WithoutACardProbeFailsToConnectAndStatusShowsTheReaderEmpty) {
    // The device is started but ConnectAndInsert is not called, which is what leaves the reader
    // without a card. The reader line is printed before the connection is tried, so it appears
    // even though the probe fails.
    driver_reader::AddDriverReader(*host_, StartEmulatorDevice());
    const CardbenchRun probe = RunCardbenchHere({L"probe"});
    EXPECT_EQ(probe.out, Crlf("Reader:  Tavlin Virtual Smart Card Reader 0\n"));
    EXPECT_EQ(probe.err, Crlf("SCardConnect failed: 0x8010000C (no card in the reader)\n"));
    EXPECT_EQ(probe.exitCode, 1);

    const CardbenchRun status = RunCardbenchHere({L"status"});
    // Status looks for the reader and not for a card, so an empty reader still counts as found and
    // gives exit code 0.
    EXPECT_EQ(status.out, Crlf("PC/SC readers:\n"
                               "  Tavlin Virtual Smart Card Reader 0             empty\n"
                               "\nTavlin reader found.\n"));
    EXPECT_EQ(status.exitCode, 0);
}

}  // namespace
