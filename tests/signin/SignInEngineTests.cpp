// The sign-in engine run whole, one road at a time, from the card service's
// challenge (or provisioning) to the packed credential: the card-service
// stand-in on the real control pipe, the FIDO library stand-in, the smart
// card service and CSP stand-ins, Wine's real registry and LSA.

#include "CardService.h"
#include "Json.h"
#include "CertificateLogon.h"
#include "KeyTouch.h"

#include <atomic>
#include <memory>

#include "LogonFixture.h"

using namespace fidotest;
using namespace logontest;

namespace {

const wchar_t kCsp[] = L"Microsoft Base Smart Card Crypto Provider";

// A reader whose card shows up only at a later search, as a card that the
// card service has just swapped in.
class LateCardReader : public winscard_standin::Reader {
public:
    LateCardReader(std::wstring name, int absentConnects)
        : card_(std::move(name)), absentConnects_(absentConnects) {
        card_.InsertCard(kCardAtr);
    }
    int Connects() const { return connects_; }

    std::wstring Name() const override { return card_.Name(); }
    LONG Connect(DWORD share, DWORD preferred, DWORD& active) override {
        if (connects_++ < absentConnects_) return SCARD_E_NO_SMARTCARD;
        return card_.Connect(share, preferred, active);
    }
    LONG Disconnect(DWORD disposition) override { return card_.Disconnect(disposition); }
    LONG Status(DWORD& state, DWORD& protocol, std::vector<BYTE>& atr) override {
        return card_.Status(state, protocol, atr);
    }
    LONG Transmit(const std::vector<BYTE>& command, std::vector<BYTE>& response) override {
        return card_.Transmit(command, response);
    }

private:
    winscard_standin::ScriptedReader card_;
    const int absentConnects_;
    std::atomic<int> connects_{0};
};

class SignInEngineTest : public LogonTest {
protected:
    std::vector<std::string> Commands() const {
        std::vector<std::string> commands;
        for (const std::string& request : ambrel_.Requests()) commands.push_back(CommandOf(request));
        return commands;
    }
};

// A listed domain user's tile with the gate on: the builder takes the touch.
TEST_F(SignInEngineTest, ListedTileTakesAFreshTouchAndGetsItsCredential) {
    GateOn();
    ScriptFreshTouch({CredA(), CredB("jdoe@corp.example.com")}, ArmReply("jdoe@corp.example.com"));
    std::wstring resolved;
    LogonCall call;
    Build(call, L"CORP", L"jdoe", nullptr, &resolved, nullptr, "1234");

    ASSERT_EQ(S_OK, call.hr) << Utf16ToUtf8(call.err);
    EXPECT_EQ((std::vector<std::string>{"provchallenge", "filteraccounts", "armorprovision"}),
              Commands());
    EXPECT_NE(std::string::npos,
              RequestsFor("armorprovision")[0].find("\"credId\":\"" + kCredBText + "\""));
    EXPECT_STREQ("1234", PlixoraStandinRecorded().pin);
    EXPECT_EQ(1, tapped_);
    EXPECT_EQ(L"jdoe@corp.example.com", resolved);
    EXPECT_EQ(RealKerberosPackage(), call.authPackage);
    ASSERT_EQ(396u, call.size);
    const PackedLogon logon = call.Credential();
    EXPECT_EQ(106u, logon.User().offset);
    EXPECT_EQ(116u, logon.Pin().offset);
    EXPECT_EQ(118u, logon.CspData());
    EXPECT_EQ(278u, logon.CspDataLength());
    ExpectLogon(logon, {L"corp.example.com", L"jdoe", kCardName, kReaderName, kContainer, kCsp});
    EXPECT_TRUE(Logged("INFO",
                       "sclogon: built KERB_CERTIFICATE_LOGON (396 bytes, domOff=72 userOff=106 "
                       "pinOff=116 cspOff=118) for 'corp.example.com\\jdoe' -> AP " +
                           std::to_string(RealKerberosPackage())));
}

// The "Other user" tile: the touch is taken first, the user picks the second
// account, and the builder completes that touch.
TEST_F(SignInEngineTest, OtherUserTileCompletesItsHeldTouchForThePickedAccount) {
    GateOn();
    csp_standin::SetStore({csp_standin::Cert(csp_standin::TestCert::LogonWithOtherUpn,
                                             L"seldorn-logon-asmith")});
    ScriptFreshTouch({CredA(), CredB("asmith@corp.example.com")},
                     ArmReply("asmith@corp.example.com"));
    FidoTapState tap;
    std::wstring touchError;
    ASSERT_EQ(S_OK, FidoPinBegin(tap, touchError, "4321"));
    ASSERT_EQ(2u, tap.statements.size());
    tap.index = 1;  // the account picker's choice
    std::wstring resolved;
    LogonCall call;
    Build(call, L"", L"", nullptr, &resolved, &tap, "");

    ASSERT_EQ(S_OK, call.hr) << Utf16ToUtf8(call.err);
    EXPECT_EQ((std::vector<std::string>{"provchallenge", "filteraccounts", "armorprovision"}),
              Commands());
    EXPECT_NE(std::string::npos,
              RequestsFor("armorprovision")[0].find("\"credId\":\"" + kCredBText + "\""));
    EXPECT_EQ(1u, PlixoraStandinRecorded().beginCalls);  // the tile's touch only
    EXPECT_FALSE(tap.valid);
    EXPECT_EQ(0, tapped_);
    EXPECT_EQ(L"asmith@corp.example.com", resolved);
    ASSERT_EQ(404u, call.size);
    const PackedLogon logon = call.Credential();
    EXPECT_EQ(106u, logon.User().offset);
    EXPECT_EQ(120u, logon.Pin().offset);
    EXPECT_EQ(122u, logon.CspData());
    ExpectLogon(logon, {L"corp.example.com", L"asmith", kCardName, kReaderName,
                        L"seldorn-logon-asmith", kCsp});
}

// A PC without a card profile, gate off: the card service provisions and
// arms in one step and the builder uses that card without a second touch.
TEST_F(SignInEngineTest, ProvisionedCardIsPackedWithoutASecondTouch) {
    ambrel_.Queue(ambrel::Line("{\"ok\":true,\"upn\":\"jdoe@corp.example.com\"}"));
    std::wstring upn, provisionError;
    ASSERT_EQ(S_OK, CardServiceProvision(kServerSetting, kRpSetting, false, L"1234", upn,
                                         provisionError));
    std::wstring resolved;
    LogonCall call;
    Build(call, L"CORP", L"jdoe", &upn, &resolved, nullptr, "1234");

    ASSERT_EQ(S_OK, call.hr) << Utf16ToUtf8(call.err);
    EXPECT_EQ((std::vector<std::string>{"provision"}), Commands());
    EXPECT_EQ(0u, PlixoraStandinRecorded().beginCalls);
    EXPECT_EQ(0, tapped_);
    EXPECT_EQ(L"jdoe@corp.example.com", resolved);
    ASSERT_EQ(396u, call.size);
    ExpectLogon(call.Credential(),
                {L"corp.example.com", L"jdoe", kCardName, kReaderName, kContainer, kCsp});
}

// The card service swaps in the account's card: the builder waits until the
// reader shows it (third search) before it reads the card.
TEST_F(SignInEngineTest, SwappedCardIsAwaitedThenPacked) {
    GateOn();
    winscard_standin::Reset();
    winscard_standin::RegisterCard(kCardAtr, kCardName);
    const auto reader = std::make_shared<LateCardReader>(kReaderName, 2);
    winscard_standin::AddReader(reader);
    ScriptFreshTouch({CredB("jdoe@corp.example.com")},
                     "{\"ok\":true,\"upn\":\"jdoe@corp.example.com\",\"cardSwapped\":true,"
                     "\"didProvision\":true}");
    std::wstring resolved;
    LogonCall call;
    Build(call, L"CORP", L"jdoe", nullptr, &resolved, nullptr, "1234");

    ASSERT_EQ(S_OK, call.hr) << Utf16ToUtf8(call.err);
    EXPECT_EQ(4, reader->Connects());  // three settle searches, then discovery
    EXPECT_TRUE(Logged("INFO",
                       "sclogon: the service put 'jdoe@corp.example.com' card in the reader "
                       "(newly set up) - waiting for it to settle before reading it."));
    ASSERT_EQ(396u, call.size);
    ExpectLogon(call.Credential(),
                {L"corp.example.com", L"jdoe", kCardName, kReaderName, kContainer, kCsp});
}

}  // namespace
