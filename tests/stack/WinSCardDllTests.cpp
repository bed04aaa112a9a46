// Our winscard.dll, loaded into the test program, against reader hosts with
// the signing card: reader names, connection with power and protocol, status
// with the ATR, transmit, status changes through the presence requests, and
// the card database.

#include "ChildProcess.h"
#include "InProcessReader.h"
#include "StackFixture.h"

#include <SigningCard.h>
#include <StackRegistration.h>

#include <gtest/gtest.h>

#include <winscard.h>

#include <thread>

namespace {

using namespace stacktest;

constexpr DWORD kHangMs = 60000;

// The DLL's entry points. It is loaded under another file name, so that
// Wine's own winscard is not taken instead.
struct WinSCard {
    HMODULE module = nullptr;
    decltype(&SCardEstablishContext) EstablishContext;
    decltype(&SCardReleaseContext) ReleaseContext;
    decltype(&SCardListReadersW) ListReaders;
    decltype(&SCardFreeMemory) FreeMemory;
    decltype(&SCardConnectW) Connect;
    decltype(&SCardDisconnect) Disconnect;
    decltype(&SCardStatusW) Status;
    decltype(&SCardTransmit) Transmit;
    decltype(&SCardGetStatusChangeW) GetStatusChange;
    decltype(&SCardCancel) Cancel;
    decltype(&SCardListCardsW) ListCards;
    decltype(&SCardGetCardTypeProviderNameW) GetCardTypeProviderName;
    const SCARD_IO_REQUEST* t1Pci;

    bool Load() {
        const std::wstring folder = ProgramFolder();
        CopyFileW((folder + L"winscard.dll").c_str(), (folder + L"winscard-under-test.dll").c_str(),
                  FALSE);
        module = LoadLibraryW((folder + L"winscard-under-test.dll").c_str());
        if (module == nullptr) return false;
        const auto get = [this](auto& pointer, const char* name) {
            pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(
                GetProcAddress(module, name));
            return pointer != nullptr;
        };
        return get(EstablishContext, "SCardEstablishContext") &&
               get(ReleaseContext, "SCardReleaseContext") && get(ListReaders, "SCardListReadersW") &&
               get(FreeMemory, "SCardFreeMemory") && get(Connect, "SCardConnectW") &&
               get(Disconnect, "SCardDisconnect") && get(Status, "SCardStatusW") &&
               get(Transmit, "SCardTransmit") && get(GetStatusChange, "SCardGetStatusChangeW") &&
               get(Cancel, "SCardCancel") && get(ListCards, "SCardListCardsW") &&
               get(GetCardTypeProviderName, "SCardGetCardTypeProviderNameW") &&
               get(t1Pci, "g_rgSCardT1Pci");
    }
};

card::CardIdentity Jdoe() {
    card::CardIdentity identity;
    EXPECT_TRUE(card::FindCard("jdoe", identity));
    return identity;
}

const wchar_t kReader0[] = L"Tavlin Virtual Smart Card Reader 0";

class WinSCardDll : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(api_.Load());
        ASSERT_TRUE(reader_.Start(0));
        ASSERT_EQ(SCARD_S_SUCCESS, api_.EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_));
    }
    void TearDown() override {
        if (context_ != 0) api_.ReleaseContext(context_);
    }
    std::wstring Readers(LONG expected = SCARD_S_SUCCESS) {
        LPWSTR list = nullptr;
        DWORD length = SCARD_AUTOALLOCATE;
        EXPECT_EQ(expected, api_.ListReaders(context_, nullptr, reinterpret_cast<LPWSTR>(&list), &length));
        if (list == nullptr) return L"";
        std::wstring text(list, length);
        api_.FreeMemory(context_, list);
        return text;
    }

    WinSCard api_;
    Registrations registrations_;
    card::SigningCard card_{Jdoe(), 600000};
    InProcessReader reader_{card_};
    SCARDCONTEXT context_ = 0;
};

TEST_F(WinSCardDll, ListsEveryRunningHostsReaderByVendorTypeAndUnit) {
    card::SigningCard other(Jdoe(), 600000);
    InProcessReader second(other, 5);
    ASSERT_TRUE(second.Start(2));
    EXPECT_EQ(std::wstring(kReader0) + L'\0' + L"Tavlin Virtual Smart Card Reader 5" + L'\0' + L'\0',
              Readers());
    second.Stop();
    reader_.Stop();
    EXPECT_EQ(L"", Readers(SCARD_E_NO_READERS_AVAILABLE));
}

struct ConnectCase {
    const char* name;
    DWORD preferred;
    DWORD active;
    DWORD other;  // the protocol not selected
};
class WinSCardDllConnect : public WinSCardDll, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(WinSCardDllConnect, PowersTheCardSelectsAProtocolAndReportsTheAtr) {
    SCARDHANDLE card = 0;
    DWORD active = 0;
    ASSERT_EQ(SCARD_S_SUCCESS,
              api_.Connect(context_, kReader0, SCARD_SHARE_SHARED, GetParam().preferred, &card, &active));
    EXPECT_EQ(GetParam().active, active);
    wchar_t name[256];
    DWORD nameLength = 256, state = 0, protocol = 0, atrLength = 64;
    BYTE atr[64];
    ASSERT_EQ(SCARD_S_SUCCESS, api_.Status(card, name, &nameLength, &state, &protocol, atr, &atrLength));
    EXPECT_EQ(std::wstring(kReader0), name);
    EXPECT_EQ(static_cast<DWORD>(SCARD_SPECIFIC), state);
    EXPECT_EQ(GetParam().active, protocol);
    EXPECT_EQ(Hex(card::CardAtr()), Hex(std::vector<BYTE>(atr, atr + atrLength)));
    // A second connection accepts the protocol already selected.
    SCARDHANDLE again = 0;
    EXPECT_EQ(SCARD_S_SUCCESS, api_.Connect(context_, kReader0, SCARD_SHARE_SHARED,
                                            SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &again, &active));
    EXPECT_EQ(GetParam().active, active);
    api_.Disconnect(again, SCARD_LEAVE_CARD);
    // One that offers only the other protocol is refused.
    EXPECT_EQ(SCARD_E_PROTO_MISMATCH, api_.Connect(context_, kReader0, SCARD_SHARE_SHARED,
                                                   GetParam().other, &again, &active));
    api_.Disconnect(card, SCARD_LEAVE_CARD);
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, WinSCardDllConnect,
    ::testing::Values(ConnectCase{"Both", SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T1,
                                  SCARD_PROTOCOL_T0},
                      ConnectCase{"T0Only", SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1},
                      ConnectCase{"T1Only", SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T0}),
    [](const ::testing::TestParamInfo<ConnectCase>& info) { return info.param.name; });

TEST_F(WinSCardDll, ConnectFailsWithoutACardOrForAnUnknownReader) {
    SCARDHANDLE card = 0;
    DWORD active = 0;
    EXPECT_EQ(SCARD_E_UNKNOWN_READER,
              api_.Connect(context_, L"Tavlin Virtual Smart Card Reader 9", SCARD_SHARE_SHARED,
                           SCARD_PROTOCOL_T1, &card, &active));
    reader_.Remove();
    EXPECT_EQ(SCARD_E_NO_SMARTCARD,
              api_.Connect(context_, kReader0, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &active));
}

TEST_F(WinSCardDll, TransmitCarriesTheCommandAndTheWholeAnswer) {
    SCARDHANDLE card = 0;
    DWORD active = 0;
    ASSERT_EQ(SCARD_S_SUCCESS,
              api_.Connect(context_, kReader0, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &active));
    const BYTE select[] = {0x00, 0xA4, 0x04, 0x00, 0x06, 0xF0, 0x53, 0x4C, 0x44, 0x4E, 0x01};
    BYTE answer[258];
    DWORD length = sizeof answer;
    ASSERT_EQ(SCARD_S_SUCCESS,
              api_.Transmit(card, api_.t1Pci, select, sizeof select, nullptr, answer, &length));
    EXPECT_EQ("9000", Hex(std::vector<BYTE>(answer, answer + length)));
    const BYTE container[] = {0x80, 0xCA, 0x00, 0x00, 0x00};
    length = sizeof answer;
    ASSERT_EQ(SCARD_S_SUCCESS,
              api_.Transmit(card, api_.t1Pci, container, sizeof container, nullptr, answer, &length));
    EXPECT_EQ(std::string("SeldornLogon-jdoe") + "\x90" + '\0',
              std::string(reinterpret_cast<char*>(answer), length));
    length = 4;  // room for less than the answer
    EXPECT_EQ(SCARD_E_INSUFFICIENT_BUFFER,
              api_.Transmit(card, api_.t1Pci, container, sizeof container, nullptr, answer, &length));
    api_.Disconnect(card, SCARD_LEAVE_CARD);
}

TEST_F(WinSCardDll, StatusChangeReportsTheCardAtOnceForAnUnawareCaller) {
    SCARD_READERSTATEW state{};
    state.szReader = kReader0;
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    ASSERT_EQ(SCARD_S_SUCCESS, api_.GetStatusChange(context_, 0, &state, 1));
    EXPECT_EQ(static_cast<DWORD>(SCARD_STATE_PRESENT | SCARD_STATE_CHANGED), state.dwEventState);
    EXPECT_EQ(Hex(card::CardAtr()), Hex(std::vector<BYTE>(state.rgbAtr, state.rgbAtr + state.cbAtr)));
    // Knowing the state already, nothing changes within a zero time-out.
    state.dwCurrentState = SCARD_STATE_PRESENT;
    EXPECT_EQ(SCARD_E_TIMEOUT, api_.GetStatusChange(context_, 0, &state, 1));
}

TEST_F(WinSCardDll, StatusChangeWaitsForTheRemovalThroughThePresenceRequest) {
    SCARD_READERSTATEW state{};
    state.szReader = kReader0;
    state.dwCurrentState = SCARD_STATE_PRESENT;
    std::thread remover([this] {
        Sleep(500);
        reader_.Remove();
    });
    const LONG rc = api_.GetStatusChange(context_, kHangMs, &state, 1);
    remover.join();
    ASSERT_EQ(SCARD_S_SUCCESS, rc);
    EXPECT_EQ(static_cast<DWORD>(SCARD_STATE_EMPTY | SCARD_STATE_CHANGED), state.dwEventState);
    EXPECT_EQ(0u, state.cbAtr);
}

TEST_F(WinSCardDll, CancelEndsAWaitingStatusChange) {
    SCARD_READERSTATEW state{};
    state.szReader = kReader0;
    state.dwCurrentState = SCARD_STATE_PRESENT;
    std::thread canceller([this] {
        Sleep(500);
        api_.Cancel(context_);
    });
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(SCARD_E_CANCELLED, api_.GetStatusChange(context_, INFINITE, &state, 1));
    canceller.join();
    EXPECT_LT(GetTickCount64() - start, kHangMs);
}

TEST_F(WinSCardDll, CardDatabaseMapsTheAtrToTheCardNameAndItsCsp) {
    LPWSTR cards = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCARD_S_SUCCESS, api_.ListCards(context_, card::CardAtr().data(), nullptr, 0,
                                              reinterpret_cast<LPWSTR>(&cards), &length));
    EXPECT_EQ(std::wstring(stackreg::kCardName) + L'\0' + L'\0', std::wstring(cards, length));
    api_.FreeMemory(context_, cards);

    std::vector<BYTE> otherAtr = card::CardAtr();
    otherAtr.back() ^= 1;
    wchar_t none[16];
    length = 16;
    ASSERT_EQ(SCARD_S_SUCCESS, api_.ListCards(context_, otherAtr.data(), nullptr, 0, none, &length));
    EXPECT_EQ(2u, length);
    EXPECT_EQ(L'\0', none[0]);

    wchar_t provider[256];
    length = 256;
    ASSERT_EQ(SCARD_S_SUCCESS, api_.GetCardTypeProviderName(context_, stackreg::kCardName,
                                                            SCARD_PROVIDER_CSP, provider, &length));
    EXPECT_EQ(std::wstring(stackreg::kCspName), provider);
    length = 256;
    EXPECT_EQ(SCARD_E_UNKNOWN_CARD, api_.GetCardTypeProviderName(context_, L"No Such Card",
                                                                 SCARD_PROVIDER_CSP, provider, &length));
}

}  // namespace
