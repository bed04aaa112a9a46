// The smart card service over the built Morvane.dll: the WinSCard stand-in
// with readers whose operations are the driver's I/O controls. The sign-in
// engine's discovery finds the driver's reader by its default hint, and card
// commands go through end to end to the stub card and to the emulator's card.

#include "ReaderDllFixture.h"

#include <string>
#include <thread>
#include <vector>

#include "HostDeviceControl.h"
#include "SmartCardDiscovery.h"
#include "WinSCardStandin.h"

namespace readertest {
namespace {

// The hint is a reader name without the unit number at its end, so discovery has to accept a
// partial match: this text must find the reader whose full name ends in 0.
constexpr wchar_t kDefaultHint[] = L"Tavlin Virtual Smart Card Reader";
constexpr wchar_t kFirstReader[] = L"Tavlin Virtual Smart Card Reader 0";
constexpr wchar_t kCardName[] = L"Seldorn Virtual Card";
// The length field is the size of the structure itself, and the protocol has to be the one the
// connection settled on.
const SCARD_IO_REQUEST kT1 = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};

class SmartCardServiceTest : public ReaderDllTest {
protected:
    void SetUp() override {
        ReaderDllTest::SetUp();
        // The tests count on a fresh service: the first driver reader must get unit 0 and the call
        // counts must start from zero.
        winscard_standin::Reset();
    }
    void TearDown() override {
        // The record is read before Reset, since the three checks are about what the test itself
        // left behind. A context, card handle or service allocation that is not given back fails
        // the test here, so each Connect needs its Close.
        const winscard_standin::Record record = winscard_standin::Recorded();
        EXPECT_EQ(0, record.liveContexts);
        EXPECT_EQ(0, record.liveCards);
        EXPECT_EQ(0, record.liveAllocations);
        winscard_standin::Reset();
        ReaderDllTest::TearDown();
    }

    // The card and protocol mean something only when connected holds SCARD_S_SUCCESS; the context
    // has to be released in either case.
    struct Session {
        SCARDCONTEXT context = 0;
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        LONG connected = 0;
    };
    // The result of the connect is stored and not checked, so a test can also expect a refusal
    // such as SCARD_E_PROTO_MISMATCH.
    Session Connect(const wchar_t* reader, DWORD preferred = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1) {
        Session session;
        EXPECT_EQ(SCARD_S_SUCCESS, SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &session.context));
        session.connected =
            SCardConnectW(session.context, reader, SCARD_SHARE_SHARED, preferred, &session.card, &session.protocol);
        return session;
    }
    // The card handle goes before the context it came from, and is skipped when the connect
    // failed. SCARD_LEAVE_CARD keeps the card as it is, without a reset.
    static void Close(const Session& session) {
        if (session.connected == SCARD_S_SUCCESS) SCardDisconnect(session.card, SCARD_LEAVE_CARD);
        SCardReleaseContext(session.context);
    }
};

TEST_F(SmartCardServiceTest, ReadersAreNamedFromVendorTypeAndUnit) {
    // Two devices of the same kind give the same vendor and type, so only the unit number tells
    // their readers apart.
    const WDFDEVICE first = StartStubDevice();
    const WDFDEVICE second = StartStubDevice();
    EXPECT_EQ(kFirstReader, driver_reader::AddDriverReader(*host_, first)->Name());
    EXPECT_EQ(L"Tavlin Virtual Smart Card Reader 1", driver_reader::AddDriverReader(*host_, second)->Name());
}

TEST_F(SmartCardServiceTest, DiscoveryFindsTheDriversReaderAndTheStubCardByTheDefaultHint) {
    // A second reader that does not match the hint: a discovery that ignored the hint could return
    // this one.
    winscard_standin::AddScriptedReader(L"Other Vendor Reader 0");
    driver_reader::AddDriverReader(*host_, StartStubDevice());
    // The service finds a card's name by its ATR, so the name can come back only if the ATR read
    // from the driver equals the one registered here.
    winscard_standin::RegisterCard(std::vector<BYTE>(StubAtrBytes().begin(), StubAtrBytes().end()), kCardName);
    std::wstring reader;
    std::wstring card;
    ASSERT_TRUE(FindReaderAndCard(kDefaultHint, reader, card));
    EXPECT_EQ(kFirstReader, reader);
    EXPECT_EQ(kCardName, card) << "the card was reached through the driver and its ATR read";
}

TEST_F(SmartCardServiceTest, DiscoveryFindsTheReaderWithoutACard) {
    driver_reader::AddDriverReader(*host_, StartEmulatorDevice());
    std::wstring reader;
    std::wstring card;
    // An empty reader still counts as found: the result is true, with the reader's name set and
    // the card's name empty.
    ASSERT_TRUE(FindReaderAndCard(kDefaultHint, reader, card));
    EXPECT_EQ(kFirstReader, reader);
    EXPECT_EQ(L"", card);
    EXPECT_EQ(0, winscard_standin::Recorded().CallsOf(winscard_standin::Call::Status)) << "no card to read";
}

TEST_F(SmartCardServiceTest, TheStubCardsEchoGoesThroughEndToEnd) {
    const WDFDEVICE device = StartStubDevice();
    driver_reader::AddDriverReader(*host_, device);
    const Session session = Connect(kFirstReader);
    ASSERT_EQ(SCARD_S_SUCCESS, session.connected);
    // Connect offered both protocols, and the stub card ends up on T=1, which is why kT1 goes with
    // the commands below.
    EXPECT_EQ(static_cast<DWORD>(SCARD_PROTOCOL_T1), session.protocol);

    wchar_t names[256];
    // The name length counts characters, while the ATR length counts bytes.
    DWORD nameLength = 256;
    DWORD state = 0;
    DWORD protocol = 0;
    BYTE atr[64];
    DWORD atrLength = sizeof(atr);
    ASSERT_EQ(SCARD_S_SUCCESS, SCardStatusW(session.card, names, &nameLength, &state, &protocol, atr, &atrLength));
    // The state is a single value here, not a set of flags: the card has been reset and its
    // protocol is agreed.
    EXPECT_EQ(static_cast<DWORD>(SCARD_SPECIFIC), state);
    EXPECT_EQ(static_cast<DWORD>(SCARD_PROTOCOL_T1), protocol);
    EXPECT_EQ(StubAtrBytes(), std::string(reinterpret_cast<char*>(atr), atrLength));

    // Class 80, instruction EE, a length of 4 and four data bytes. The answer is those four bytes
    // followed by the status 90 00, six bytes in all.
    const BYTE echo[] = {0x80, 0xEE, 0x00, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF};
    BYTE response[258];
    DWORD responseLength = sizeof(response);
    SCARD_IO_REQUEST received = {};
    ASSERT_EQ(SCARD_S_SUCCESS,
              SCardTransmit(session.card, &kT1, echo, sizeof(echo), &received, response, &responseLength));
    EXPECT_EQ(Bytes({0xDE, 0xAD, 0xBE, 0xEF, 0x90, 0x00}),
              std::string(reinterpret_cast<char*>(response), responseLength));
    EXPECT_EQ(static_cast<DWORD>(SCARD_PROTOCOL_T1), received.dwProtocol);

    // A receive buffer too small for the answer.
    responseLength = 5;
    // The answer needs six bytes, four echoed and two of status, so a buffer of five is one short.
    EXPECT_EQ(SCARD_E_INSUFFICIENT_BUFFER,
              SCardTransmit(session.card, &kT1, echo, sizeof(echo), nullptr, response, &responseLength));
    Close(session);
}

TEST_F(SmartCardServiceTest, TheEmulatorsCardIsResetSelectedAndAnswers) {
    const WDFDEVICE device = StartEmulatorDevice();
    driver_reader::AddDriverReader(*host_, device);
    // The last byte is the XOR of the bytes after the first: 81 ^ 80 ^ 01 ^ 80 = 80.
    const std::string atr = Bytes({0x3B, 0x81, 0x80, 0x01, 0x80, 0x80});
    ConnectAndInsert(device, atr);

    const Session session = Connect(kFirstReader, SCARD_PROTOCOL_T0);
    ASSERT_EQ(SCARD_S_SUCCESS, session.connected);
    EXPECT_EQ(static_cast<DWORD>(SCARD_PROTOCOL_T0), session.protocol);
    std::vector<emulator::Received> frames = emulator_.Frames();
    ASSERT_EQ(2u, frames.size()) << "a card not yet reset gets a cold reset";
    EXPECT_EQ(emulator::kPowerDown, frames[0].type());
    EXPECT_EQ(emulator::kColdReset, frames[1].type());

    // A second connection takes the card as it is and must accept T=0.
    const Session second = Connect(kFirstReader, SCARD_PROTOCOL_T1);
    EXPECT_EQ(SCARD_E_PROTO_MISMATCH, second.connected);
    // The connect was refused, so this only releases the context; the first session keeps the
    // card.
    Close(second);

    // The answer is queued before the command goes out, so that the emulator has it at hand when
    // the frame arrives.
    emulator_.Queue(emulator::Data(Bytes({0x01, 0x02, 0x90, 0x00})));
    const BYTE select[] = {0x00, 0xA4, 0x04, 0x00, 0x02, 0xA0, 0x01};
    const SCARD_IO_REQUEST t0 = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
    BYTE response[258];
    DWORD responseLength = sizeof(response);
    ASSERT_EQ(SCARD_S_SUCCESS,
              SCardTransmit(session.card, &t0, select, sizeof(select), nullptr, response, &responseLength));
    EXPECT_EQ(Bytes({0x01, 0x02, 0x90, 0x00}), std::string(reinterpret_cast<char*>(response), responseLength));
    frames = emulator_.Frames();
    // Two frames from the reset and one for the command, so the refused second connection sent
    // nothing to the card.
    ASSERT_EQ(3u, frames.size());
    EXPECT_EQ(drivertest::Hex(emulator::Frame(emulator::kTransmit, std::string(select, select + sizeof(select)))),
              drivertest::Hex(frames[2].bytes));

    // The card goes: the next command reports it removed.
    ASSERT_TRUE(emulator_.Remove());
    // The transmit must not start until the driver has noticed the removal, or it could still be
    // handled as a command to a present card.
    AwaitRemoval(device);
    responseLength = sizeof(response);
    EXPECT_EQ(SCARD_W_REMOVED_CARD,
              SCardTransmit(session.card, &t0, select, sizeof(select), nullptr, response, &responseLength));
    Close(session);
}

TEST_F(SmartCardServiceTest, StatusChangesComeFromThePresenceRequests) {
    const WDFDEVICE device = StartEmulatorDevice();
    driver_reader::AddDriverReader(*host_, device);
    SCARDCONTEXT context = 0;
    ASSERT_EQ(SCARD_S_SUCCESS, SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context));

    SCARD_READERSTATEW state = {};
    state.szReader = kFirstReader;
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    // A time-out of zero returns at once, and SCARD_STATE_UNAWARE makes the service report the
    // current state whatever it is.
    ASSERT_EQ(SCARD_S_SUCCESS, SCardGetStatusChangeW(context, 0, &state, 1));
    EXPECT_EQ(static_cast<DWORD>(SCARD_STATE_EMPTY | SCARD_STATE_CHANGED), state.dwEventState);

    // Known empty: the call waits until the card comes.
    state.dwCurrentState = SCARD_STATE_EMPTY;
    // The waiter thread writes both waited and state, so neither may be read until the join below.
    LONG waited = -1;
    std::thread waiter([&] { waited = SCardGetStatusChangeW(context, kHangMs, &state, 1); });
    // The card may come only once the presence request is parked in queue 1. If it came sooner,
    // the call could find it there at once and the waiting would go untested. The deadline keeps a
    // request that never parks from hanging the loop.
    const ULONGLONG deadline = GetTickCount64() + kHangMs;
    while (host_->ParkedCount(host_->Queues(device).at(1)) == 0 && GetTickCount64() < deadline) Sleep(5);
    ASSERT_TRUE(emulator_.Connect(kHangMs));
    ASSERT_TRUE(emulator_.Insert(StubAtrBytes()));
    waiter.join();
    ASSERT_EQ(SCARD_S_SUCCESS, waited);
    EXPECT_EQ(static_cast<DWORD>(SCARD_STATE_PRESENT | SCARD_STATE_CHANGED), state.dwEventState);
    EXPECT_EQ(StubAtrBytes(), std::string(reinterpret_cast<char*>(state.rgbAtr), state.cbAtr));

    // Known present and nothing changes: the time-out, and the removal wait
    // it parked was cancelled.
    state.dwCurrentState = SCARD_STATE_PRESENT;
    EXPECT_EQ(SCARD_E_TIMEOUT, SCardGetStatusChangeW(context, 300, &state, 1));
    // Queue 2 holds the waits for removal, as queue 1 holds those for arrival.
    EXPECT_EQ(0u, host_->ParkedCount(host_->Queues(device).at(2)));
    SCardReleaseContext(context);
}

}  // namespace
}  // namespace readertest
