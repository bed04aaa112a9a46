// The sign-in core run on a tile, one road and one refusal at a time, against
// the stand-ins of the card service, the FIDO library, the smart card service
// and CSP, with Wine's real registry and LSA. Task memory goes through its
// pass-through, which shows the blocks freed.

#include "SignIn.h"

#include <gtest/gtest.h>

#include "FreedMemoryWatch.h"
#include "StackResidue.h"
#include "Json.h"
#include "Module.h"
#include "SignInTileFixture.h"
#include "TaskMemStandin.h"

using namespace fidotest;
using namespace logontest;
using namespace tiletest;

namespace {

// --- HostFromUrl and WipePinCopies ------------------------------------------------

struct HostCase {
    const wchar_t* url;
    const wchar_t* host;
};
const HostCase kHostCases[] = {
    {L"https://enroll.example.com:8443/fido/api", L"enroll.example.com"},
    {L"https://enroll.example.com/", L"enroll.example.com"},
    {L"https://enroll.example.com", L"enroll.example.com"},
    {L"enroll.example.com:8443/x", L"enroll.example.com"},
    {L"enroll.example.com/x:1", L"enroll.example.com"},
    {L"http://a://b/c", L"a"},
    {L"://host:1", L"host"},
    {L"ab", L"ab"},
    {L"", L""},
    {L"https://:8443/x", L""},
};

class HostFromUrlTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostFromUrlTest, KeepsTheNameBetweenSchemeAndPortOrPath) {
    EXPECT_EQ(GetParam().host, HostFromUrl(GetParam().url)) << Utf16ToUtf8(GetParam().url);
}
INSTANTIATE_TEST_SUITE_P(Urls, HostFromUrlTest, ::testing::ValuesIn(kHostCases));

TEST(WipePinCopies, ZeroesBothCopiesInPlaceAndKeepsTheirLengths) {
    for (const std::wstring pin : {std::wstring(L"12"), std::wstring(L"1234567890123456789012")}) {
        std::wstring wide = pin;
        std::string utf8 = Utf16ToUtf8(pin);
        const wchar_t* wideBuffer = wide.data();
        const char* utf8Buffer = utf8.data();
        WipePinCopies(&wide, &utf8);
        EXPECT_EQ(pin.size(), wide.size());
        EXPECT_EQ(pin.size(), utf8.size());
        EXPECT_EQ(wideBuffer, wide.data());
        EXPECT_EQ(utf8Buffer, utf8.data());
        EXPECT_EQ(std::wstring(pin.size(), L'\0'), wide);
        EXPECT_EQ(std::string(pin.size(), '\0'), utf8);
    }
}

// Both copies are made where they live: a short PIN leaves no copy in the
// frames that made them, a long one no unzeroed block on the heap.
TEST(PinCopies, AreMadeInPlaceAndZeroedWhenDropped) {
    for (const std::wstring pin : {std::wstring(L"582947"), std::wstring(L"918273645546372819283746")}) {
        std::vector<std::string> pieces;
        for (size_t at = 0; at + 4 <= pin.size(); at += 2) {
            pieces.push_back(Utf16ToUtf8(pin.substr(at, 4)));
            pieces.emplace_back(reinterpret_cast<const char*>(pin.data() + at), 4 * sizeof(wchar_t));
        }
        std::wstring wide;
        std::string utf8;
        FreedMemoryWatch watch(pieces);
        const StackResidue residue = StackResidueOf(
            [&] {
                PinCopies copies(pin.c_str());
                wide = copies.wide;
                utf8 = copies.utf8;
            },
            pieces);
        EXPECT_EQ(std::vector<std::string>{}, watch.Stop()) << pin.size() << " digits";
        EXPECT_EQ(std::vector<std::string>{}, residue.found) << pin.size() << " digits";
        EXPECT_TRUE(residue.stayedInArea);
        EXPECT_EQ(pin, wide);
        EXPECT_EQ(Utf16ToUtf8(pin), utf8);
    }
    const PinCopies none(nullptr);
    EXPECT_EQ(L"", none.wide);
    EXPECT_EQ("", none.utf8);
}

// Memory running out for the UTF-8 copy: the wide copy made already is
// zeroed before it goes, though no destructor runs for the holder.
TEST(PinCopies, AFailedUtf8CopyLeavesTheWideCopyZeroed) {
    // Longer than twice a string's inline room, so the UTF-8 copy asks for
    // exactly its length and the terminator.
    const std::wstring pin = L"9182736455463728192837465564738291029384";
    const std::string wideBytes(reinterpret_cast<const char*>(pin.data()),
                                pin.size() * sizeof(wchar_t));
    const std::string piece = wideBytes.substr(8, 16);
    FreedMemoryWatch watch({piece});
    RefuseNextAllocationOf(pin.size() + 1);
    EXPECT_THROW(PinCopies copies(pin.c_str()), std::bad_alloc);
    RefuseNextAllocationOf(0);
    EXPECT_EQ(std::vector<std::string>{}, watch.Stop());
}

// --- RunSignIn -------------------------------------------------------------------

class SignInCoreTest : public SignInTileTest {
protected:
    void Run(CCredential* tile, Serialization& s) {
        s.hr = RunSignIn(tile, &s.response, &s.cpcs, &s.optionalText, &s.optionalIcon);
    }
    static void ExpectRefused(const Serialization& s) {
        EXPECT_EQ(S_OK, s.hr);
        EXPECT_EQ(CPGSR_NO_CREDENTIAL_NOT_FINISHED, s.response);
        EXPECT_TRUE(s.Zeroed());
        EXPECT_EQ(nullptr, s.optionalText);
        EXPECT_EQ(CPSI_NONE, s.optionalIcon);
    }
    // The card's certificate names the account (jdoe@corp.example.com).
    static void ExpectCredential(const Serialization& s) {
        ASSERT_EQ(S_OK, s.hr);
        ASSERT_EQ(CPGSR_RETURN_CREDENTIAL_FINISHED, s.response);
        EXPECT_EQ(RealKerberosPackage(), s.cpcs.ulAuthenticationPackage);
        EXPECT_TRUE(IsEqualGUID(CLSID_CProvider, s.cpcs.clsidCredentialProvider));
        EXPECT_EQ(nullptr, s.optionalText);
        EXPECT_EQ(CPSI_NONE, s.optionalIcon);
        ExpectLogon(s.Credential(),
                    {L"corp.example.com", L"jdoe", kCardName, kReaderName, kContainer,
                     tiletest::kCsp});
    }
};

TEST_F(SignInCoreTest, ListedTileWithTheGateOnGetsItsCredentialFromTheBuildersTouch) {
    ScriptListedRoad();
    CCredential* tile = ListedTile(L"CORP\\jdoe");
    Serialization s;
    const DWORD before = GetTickCount();
    Run(tile, s);
    const DWORD after = GetTickCount();

    ExpectCredential(s);
    EXPECT_EQ((std::vector<std::string>{"provchallenge", "filteraccounts", "armorprovision"}),
              Commands());
    EXPECT_STREQ("1234", PlixoraStandinRecorded().pin);
    EXPECT_LE(tile->logonBufferTick.load() - before, after - before) << "the hand-over time";
    EXPECT_EQ(L"Signing in\u2026", StatusText(tile));
    EXPECT_EQ(CPSI_SUCCESS, StatusIcon(tile));
    // The builder takes the touch; onTapped then says the key was accepted.
    EXPECT_EQ((std::vector<std::wstring>{L"Signing in with your security key\u2026",
                                         L"Touch your security key now \u2014 it should be flashing.",
                                         L"Signing in\u2026", L"Signing in\u2026"}),
              StatusPushes());
    EXPECT_TRUE(Logged("INFO", "GetSerialization: enter user='CORP\\jdoe' otherUser=0"));
    EXPECT_TRUE(Logged("INFO",
                       "GetSerialization: returning KERB_CERTIFICATE_LOGON (" +
                           std::to_string(s.cpcs.cbSerialization) + " bytes) -> Kerberos AP " +
                           std::to_string(RealKerberosPackage()) +
                           " (primary TGT, no injection)"));
}

TEST_F(SignInCoreTest, OtherUserTileTakesTheTouchItselfAndHandsTheTapToTheBuilder) {
    GateOn();
    ScriptFreshTouch({CredB("jdoe@corp.example.com")}, ArmReply("jdoe@corp.example.com"));
    CCredential* tile = OtherUserTile();
    Serialization s;
    Run(tile, s);

    ExpectCredential(s);
    EXPECT_EQ((std::vector<std::string>{"provchallenge", "filteraccounts", "armorprovision"}),
              Commands());
    EXPECT_EQ(1u, PlixoraStandinRecorded().beginCalls);
    EXPECT_NE(std::string::npos,
              RequestsFor("armorprovision")[0].find("\"credId\":\"" + kCredBText + "\""));
    EXPECT_FALSE(tile->pendingTap.valid);
    EXPECT_EQ((std::vector<std::wstring>{L"Signing in with your security key\u2026",
                                         L"Touch your security key now \u2014 it should be flashing.",
                                         L"Signing in\u2026", L"Signing in\u2026"}),
              StatusPushes());
}

TEST_F(SignInCoreTest, AKeyWithTwoAccountsShowsThePickerAndTheNextClickSubmitsTheChosenRow) {
    GateOn();
    ScriptKey({CredA(), CredB()});
    ambrel_.Queue(ambrel::Line(ChallengeReply()));
    ambrel_.Queue(ambrel::Line(AllEligible({kCredAText, kCredBText})));
    CCredential* tile = OtherUserTile();
    Serialization first;
    Run(tile, first);

    ExpectRefused(first);
    EXPECT_TRUE(tile->IsAccountPickerUp());
    EXPECT_EQ(L"This security key is set up for more than one account. Choose which one to sign "
              L"in as, then click Sign In.",
              StatusText(tile));
    EXPECT_EQ(CPSI_NONE, StatusIcon(tile));
    EXPECT_EQ((std::vector<std::wstring>{L"Alice", L"Bob"}), tile->pickerRows);

    ASSERT_EQ(S_OK, tile->SetComboBoxSelectedValue(SFI_ACCOUNT, 1));
    ambrel_.Queue(ambrel::Line(ArmReply("jdoe@corp.example.com")));
    Serialization second;
    Run(tile, second);

    ExpectCredential(second);
    EXPECT_EQ(1u, PlixoraStandinRecorded().beginCalls) << "no second touch";
    ASSERT_EQ(1u, RequestsFor("armorprovision").size());
    EXPECT_NE(std::string::npos,
              RequestsFor("armorprovision")[0].find("\"credId\":\"" + kCredBText + "\""));
    EXPECT_FALSE(tile->IsAccountPickerUp());
    EXPECT_TRUE(Logged("INFO",
                       "GetSerialization: submitting account row 1 from the earlier tap (no "
                       "second touch)."));
}

// Gate off and no card profile: the card service provisions and arms the
// card; the relying-party id comes from "FidoRpId", else the server's host.
struct JitCase {
    const char* what;
    const wchar_t* rpIdSetting;  // nullptr: value removed
    const wchar_t* serverSetting;
    std::string rpIdSent;
};
const JitCase kJitCases[] = {
    {"stored relying-party id", L"seldorn.test", L"https://enroll.test", "seldorn.test"},
    {"empty id, host of the server",
     L"", L"https://enroll.example.com:8443/fido", "enroll.example.com"},
    {"no id, host of the server", nullptr, L"https://sso.corp.example/a", "sso.corp.example"},
    {"no id, server without a host", nullptr, L"https://:1/", "localhost"},
};

class JustInTimeRoadTest : public SignInCoreTest,
                           public ::testing::WithParamInterface<JitCase> {};

TEST_P(JustInTimeRoadTest, ProvisionsWithTheRelyingPartyAndSignsInWithTheArmedCard) {
    const JitCase& c = GetParam();
    if (c.rpIdSetting)
        StoreSz(kFidoRpIdValue, c.rpIdSetting);
    else
        RegDeleteValueW(key_.get(), kFidoRpIdValue);
    StoreSz(kFidoServerUrlValue, c.serverSetting);
    ambrel_.Queue(ambrel::Line(R"({"ok":true,"provisioned":false,"cardHidden":true})"));
    ambrel_.Queue(ambrel::Line(R"({"ok":true,"upn":"jdoe@corp.example.com"})"));
    CCredential* tile = ListedTile(L"CORP\\jdoe", L"24680");
    Serialization s;
    Run(tile, s);

    ExpectCredential(s);
    EXPECT_EQ((std::vector<std::string>{"status", "provision"}), Commands());
    EXPECT_EQ("{\"cmd\":\"status\"}\n", ambrel_.Requests()[0]);
    const std::string provision = ambrel_.Requests()[1];
    EXPECT_NE(std::string::npos, provision.find("\"rp\":\"" + c.rpIdSent + "\"")) << provision;
    EXPECT_NE(std::string::npos, provision.find("24680")) << "the authorising PIN";
    EXPECT_EQ(0u, PlixoraStandinRecorded().beginCalls) << "the card service owns the touch";
    EXPECT_TRUE(Logged("INFO", "ambrelctl: status - provisioned=0 cardHidden=1."));
    EXPECT_TRUE(Logged("INFO",
                       "GetSerialization: the card service reports provisioned=0 (card hiding "
                       "ON)."));
    const std::vector<std::wstring> pushes = StatusPushes();
    const std::vector<std::wstring> expected = {
        L"Signing in with your security key\u2026",
        L"Touch your security key now \u2014 it should be flashing.", L"Finishing setup\u2026",
        L"Signing in with your security key\u2026", L"Signing in\u2026", L"Signing in\u2026"};
    EXPECT_EQ(expected, pushes);
}
INSTANTIATE_TEST_SUITE_P(RelyingParty, JustInTimeRoadTest, ::testing::ValuesIn(kJitCases));

// Every refusal: response 0, a zeroed serialization, the reason on the status
// line with the error icon, and what was (not) sent to the card service.
struct RefusalCase {
    const char* what;
    std::function<void(SignInTileTest&)> arrange;  // settings and scripts
    bool otherUser;
    const wchar_t* tileName;
    std::wstring status;  // the whole text, or the start when statusIsPrefix
    bool statusIsPrefix;
    std::vector<std::string> commands;
    bool pinFieldsReset;  // ResetPinFields (or the caller's) cleared the PIN
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.what; }

class RefusalTest : public SignInCoreTest, public ::testing::WithParamInterface<RefusalCase> {
public:
    void StoreValue(const wchar_t* name, const StoredValue& value) { Store(name, value); }
    void QueueAnswer(const std::string& json) { ambrel_.Queue(ambrel::Line(json)); }
    void StopCardService() { ambrel_.Stop(); }
    void Gate(bool on) { StoreDword(kFidoGateValue, on ? 1 : 0); }
    void Touch(const std::vector<KeyCredential>& creds, const std::string& arm) {
        ScriptFreshTouch(creds, arm);
    }
    void NoCard() { reader_->RemoveCard(); }
    void RemoveValue(const wchar_t* name) { RegDeleteValueW(key_.get(), name); }
};

const wchar_t kAccountTypeText[] =
    L"This account type is not supported by security-key domain sign-in. It works for Active "
    L"Directory domain accounts; local Windows accounts use their own security-key tile, and "
    L"Microsoft / Entra ID (Azure AD) accounts are not supported.";
const wchar_t kNotEnabledText[] = L"Domain sign-in is not enabled on this PC.";

const RefusalCase kRefusals[] = {
    {"local account", [](SignInTileTest&) {}, false, L".\\admin", kAccountTypeText, false, {}, false},
    {"bare name", [](SignInTileTest&) {}, false, L"alice", kAccountTypeText, false, {}, false},
    {"Microsoft account", [](SignInTileTest&) {}, false, L"MicrosoftAccount\\a@b.c", kAccountTypeText,
     false, {}, false},
    // The account type is refused before the sign-in settings are read.
    {"local account on a PC with the sign-in switched off",
     [](SignInTileTest& t) { static_cast<RefusalTest&>(t).RemoveValue(kEnabledValue); },
     false, L".\\admin", kAccountTypeText, false, {}, false},
    {"Enabled missing",
     [](SignInTileTest& t) { static_cast<RefusalTest&>(t).RemoveValue(kEnabledValue); },
     false, L"CORP\\jdoe", kNotEnabledText, false, {}, false},
    {"Enabled 0",
     [](SignInTileTest& t) { static_cast<RefusalTest&>(t).StoreValue(kEnabledValue, StoredValue::Dword(0)); },
     true, nullptr, kNotEnabledText, false, {}, false},
    {"Enabled as text",
     [](SignInTileTest& t) { static_cast<RefusalTest&>(t).StoreValue(kEnabledValue, StoredValue::Sz(L"1")); },
     false, L"CORP\\jdoe", kNotEnabledText, false, {}, false},
    {"Enabled with 8 bytes",
     [](SignInTileTest& t) {
         static_cast<RefusalTest&>(t).StoreValue(kEnabledValue, StoredValue::Qword(1));
     },
     false, L"CORP\\jdoe", kNotEnabledText, false, {}, false},
    {"the tile's own touch refused by the card service",
     [](SignInTileTest& t) {
         auto& r = static_cast<RefusalTest&>(t);
         r.Gate(true);
         ScriptKey({CredA()});
         r.QueueAnswer(R"({"ok":false,"error":"the enrolment server is down"})");
     },
     true, nullptr, L"", true, {"provchallenge"}, true},
    {"arming refused on a listed tile",
     [](SignInTileTest& t) {
         auto& r = static_cast<RefusalTest&>(t);
         r.Gate(true);
         r.Touch({CredB("jdoe@corp.example.com")},
                 R"({"ok":false,"error":"account disabled","upn":"jdoe@corp.example.com"})");
     },
     false, L"CORP\\jdoe", L"Sign-in failed: ", true,
     {"provchallenge", "filteraccounts", "armorprovision"}, false},
    {"provisioning refused",
     [](SignInTileTest& t) {
         auto& r = static_cast<RefusalTest&>(t);
         r.QueueAnswer(R"({"ok":true,"provisioned":false})");
         r.QueueAnswer(R"({"ok":false,"error":"this PC is not enrolled"})");
     },
     false, L"CORP\\jdoe", L"Couldn't set up sign-in: this PC is not enrolled", false,
     {"status", "provision"}, false},
    {"provisioning refused without a reason",
     [](SignInTileTest& t) {
         auto& r = static_cast<RefusalTest&>(t);
         r.QueueAnswer(R"({"ok":true,"provisioned":false})");
         r.QueueAnswer(R"({"ok":false,"error":""})");
     },
     true, nullptr, L"Couldn't set up sign-in: provisioning failed", false,
     {"status", "provision"}, false},
    {"gate off, card profile present: the builder refuses",
     [](SignInTileTest& t) { static_cast<RefusalTest&>(t).QueueAnswer(R"({"ok":true,"provisioned":true})"); },
     false, L"CORP\\jdoe", L"Sign-in failed: ", true, {"status"}, false},
    {"gate off, out-of-date service, card in the reader",
     [](SignInTileTest& t) { static_cast<RefusalTest&>(t).QueueAnswer(R"({"ok":true})"); },
     false, L"CORP\\jdoe", L"Sign-in failed: ", true, {"status"}, false},
    {"gate off, card service not running, no card: just in time fails",
     [](SignInTileTest& t) {
         auto& r = static_cast<RefusalTest&>(t);
         r.StopCardService();
         r.NoCard();
     },
     false, L"CORP\\jdoe", L"Couldn't set up sign-in: ", true, {}, false},
};

TEST_P(RefusalTest, EndsWithTheReasonOnTheTileAndNoCredential) {
    const RefusalCase& c = GetParam();
    c.arrange(*this);
    CCredential* tile = c.otherUser ? OtherUserTile() : ListedTile(c.tileName);
    Serialization s;
    Run(tile, s);

    ExpectRefused(s);
    EXPECT_EQ(0u, tile->logonBufferTick.load());
    const std::wstring status = StatusText(tile);
    if (c.statusIsPrefix) {
        EXPECT_EQ(0u, status.find(c.status)) << Utf16ToUtf8(status);
        EXPECT_GT(status.size(), c.status.size()) << "a reason follows";
    } else {
        EXPECT_EQ(c.status, status);
    }
    EXPECT_EQ(CPSI_ERROR, StatusIcon(tile));
    EXPECT_EQ(c.commands, Commands()) << c.what;
    EXPECT_EQ(!c.pinFieldsReset, HoldsPin(tile)) << c.what;
    EXPECT_EQ(std::string::npos, NewLogText().find("1234")) << "the PIN is never logged";
}
INSTANTIATE_TEST_SUITE_P(Rows, RefusalTest, ::testing::ValuesIn(kRefusals));

TEST_F(SignInCoreTest, AnOutOfDateStatusReplyIsLoggedAndTheReaderProbeDecides) {
    ambrel_.Queue(ambrel::Line(R"({"ok":true})"));
    CCredential* tile = ListedTile(L"CORP\\jdoe");
    Serialization s;
    Run(tile, s);
    ExpectRefused(s);
    EXPECT_TRUE(Logged("ERROR",
                       "ambrelctl: status answered without 'provisioned' - the service is out of "
                       "date."));
    EXPECT_TRUE(Logged("WARN",
                       "GetSerialization: could not ask the card service whether this PC is set "
                       "up (the sign-in service on this PC is out of date \xE2\x80\x94 contact IT "
                       "to update it) - falling back to the reader probe, which says 1."));
}

TEST_F(SignInCoreTest, ARefusedStatusFallsBackToTheReaderProbeWithTheServicesReason) {
    ambrel_.Queue(ambrel::Line(R"({"ok":false,"error":"busy provisioning"})"));
    reader_->RemoveCard();
    ambrel_.Queue(ambrel::Line(R"({"ok":false,"error":"no"})"));
    CCredential* tile = ListedTile(L"CORP\\jdoe");
    Serialization s;
    Run(tile, s);
    ExpectRefused(s);
    EXPECT_TRUE(Logged("WARN", "ambrelctl: status refused (busy provisioning)"));
    EXPECT_TRUE(Logged("WARN",
                       "GetSerialization: could not ask the card service whether this PC is set "
                       "up (busy provisioning) - falling back to the reader probe, which says 0."));
    EXPECT_EQ((std::vector<std::string>{"status", "provision"}), Commands());
}

// --- The identity check of a listed user's tile --------------------------------

struct IdentityCase {
    const char* what;
    const wchar_t* tileName;
    enum { NoProbe, Finished, Unfinished } probe;
    std::wstring probeUpn;
    std::string resolved;  // what the card service names when arming
    bool signsIn;
};
// The card in the reader is jdoe's, so the key always resolves to jdoe; the
// tiles differ.
const IdentityCase kIdentityCases[] = {
    {"directory UPN equal", L"CORP\\jdoe", IdentityCase::Finished, L"JDOE@corp.example.com",
     "jdoe@corp.example.com", true},
    {"directory UPN in another suffix", L"CORP\\jdoe", IdentityCase::Finished,
     L"jdoe@corp.example.org", "jdoe@corp.example.com", false},
    {"directory UPN of another user", L"CORP\\jdoe", IdentityCase::Finished,
     L"jdoe2@corp.example.com", "jdoe@corp.example.com", false},
    {"no probe, leaf names equal", L"CORP\\JDoe", IdentityCase::NoProbe, L"",
     "jdoe@corp.example.com", true},
    {"no probe, leaf names differ", L"CORP\\alice", IdentityCase::NoProbe, L"",
     "jdoe@corp.example.com", false},
    {"probe without a UPN, leaf names equal", L"CORP\\jdoe", IdentityCase::Finished, L"",
     "jdoe@corp.example.com", true},
    {"probe not answered yet, leaf names differ", L"CORP\\alice", IdentityCase::Unfinished,
     L"", "jdoe@corp.example.com", false},
    {"probe not answered yet, leaf names equal", L"CORP\\jdoe", IdentityCase::Unfinished, L"",
     "jdoe@corp.example.com", true},
    {"undecidable: a tile name without a leaf", L"CORP\\", IdentityCase::NoProbe, L"",
     "jdoe@corp.example.com", true},
};

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.what; }

class IdentityCheckTest : public SignInCoreTest,
                          public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(IdentityCheckTest, RefusesAKeyOfAnotherAccount) {
    const IdentityCase& c = GetParam();
    GateOn();
    // One credential, so the builder submits it whatever the tile's name.
    ScriptFreshTouch({CredB(c.resolved)}, ArmReply(c.resolved));
    CCredential* tile = ListedTile(c.tileName);
    if (c.probe == IdentityCase::Finished) GiveFinishedProbe(tile, true, c.probeUpn);
    if (c.probe == IdentityCase::Unfinished) GiveUnfinishedProbe(tile);
    Serialization s;
    // The user names of the packed logons that went back to task memory
    // while the sign-in ran.
    std::vector<std::wstring> freedLogons;
    taskmem_standin::OnFree([&](const void* block, std::size_t size) {
        const auto* bytes = static_cast<const std::uint8_t*>(block);
        const PackedLogon logon(std::vector<std::uint8_t>(bytes, bytes + size));
        if (size >= 72 && logon.MessageType() == KerbCertificateLogon)
            freedLogons.push_back(logon.Text(logon.User()));
    });
    Run(tile, s);
    taskmem_standin::OnFree({});

    const std::string tileName = Utf16ToUtf8(c.tileName);
    if (c.signsIn) {
        ASSERT_EQ(CPGSR_RETURN_CREDENTIAL_FINISHED, s.response) << Utf16ToUtf8(StatusText(tile));
        ExpectCredential(s);
        EXPECT_EQ(std::vector<std::wstring>{}, freedLogons) << "the buffer is handed over";
    } else {
        ExpectRefused(s);
        EXPECT_EQ(1u, freedLogons.size()) << "the refused buffer is freed at once";
        EXPECT_EQ(L"That security key is enrolled to a different account. Use the \"Other "
                  L"user\" tile, or the tile for the account the key belongs to.",
                  StatusText(tile));
        EXPECT_EQ(CPSI_ERROR, StatusIcon(tile));
        EXPECT_FALSE(HoldsPin(tile));
        EXPECT_TRUE(Logged("ERROR", "GetSerialization: tile is '" + tileName +
                                        "' but the tapped key resolved to '" + c.resolved +
                                        "' - refusing."));
    }
    EXPECT_EQ(std::string(c.what).rfind("undecidable", 0) == 0,
              LoggedStart("WARN", "GetSerialization: could not compare tile '" + tileName +
                                      "' to resolved '" + c.resolved + "' - allowing."));
    EXPECT_EQ(c.probe == IdentityCase::Unfinished,
              Logged("INFO",
                     "GetSerialization: the directory has not answered yet - comparing the tile "
                     "by leaf name instead of waiting for it."));
    EXPECT_TRUE(Logged("INFO", "GetSerialization: server resolved the tapped key to '" +
                                   c.resolved + "'."));
}
INSTANTIATE_TEST_SUITE_P(Cases, IdentityCheckTest, ::testing::ValuesIn(kIdentityCases));

TEST_F(SignInCoreTest, AProbeThatFoundNoDomainControllerIsLoggedAndTheSignInGoesOn) {
    ScriptListedRoad();
    CCredential* tile = ListedTile(L"CORP\\jdoe");
    GiveFinishedProbe(tile, false, L"", L"DsGetDcName failed (1355)", 6100);
    Serialization s;
    Run(tile, s);
    EXPECT_EQ(CPGSR_RETURN_CREDENTIAL_FINISHED, s.response);
    EXPECT_TRUE(Logged("WARN",
                       "GetSerialization: starting a sign-in although no domain controller could "
                       "be located 6100 ms ago (DsGetDcName failed (1355)) - expect LSA to "
                       "refuse."));
}

// --- Secrets -------------------------------------------------------------------

// Every copy of the PIN, on the heap or in a frame's stack storage, is zeroed
// before its storage is left. A PIN of up to 7 characters lives inside its
// string objects (on the stack), a long one on the heap.
struct PinRoad {
    const char* what;
    enum Road { BuildersTouch, TilesTouch, TilesTouchRefused, Provisioning, ProvisioningRefused } road;
};
void PrintTo(const PinRoad& road, std::ostream* out) { *out << road.what; }

const PinRoad kPinRoads[] = {
    {"the builder's touch", PinRoad::BuildersTouch},
    {"the tile's own touch", PinRoad::TilesTouch},
    {"the tile's touch refused", PinRoad::TilesTouchRefused},
    {"provisioning, then the build", PinRoad::Provisioning},
    {"provisioning refused", PinRoad::ProvisioningRefused},
};

class PinCopiesTest : public SignInCoreTest,
                      public ::testing::WithParamInterface<std::tuple<PinRoad, const wchar_t*>> {
protected:
    CCredential* ArrangeRoad(PinRoad::Road road, const wchar_t* pin) {
        switch (road) {
        case PinRoad::BuildersTouch:
            ScriptListedRoad();
            return ListedTile(L"CORP\\jdoe", pin);
        case PinRoad::TilesTouch:
            GateOn();
            ScriptFreshTouch({CredB("jdoe@corp.example.com")}, ArmReply("jdoe@corp.example.com"));
            return OtherUserTile(pin);
        case PinRoad::TilesTouchRefused:
            GateOn();
            ScriptKey({CredA()});
            ambrel_.Queue(ambrel::Line(R"({"ok":false,"error":"the enrolment server is down"})"));
            return OtherUserTile(pin);
        case PinRoad::Provisioning:
            ambrel_.Queue(ambrel::Line(R"({"ok":true,"provisioned":false})"));
            ambrel_.Queue(ambrel::Line(R"({"ok":true,"upn":"jdoe@corp.example.com"})"));
            return ListedTile(L"CORP\\jdoe", pin);
        case PinRoad::ProvisioningRefused:
            ambrel_.Queue(ambrel::Line(R"({"ok":true,"provisioned":false})"));
            ambrel_.Queue(ambrel::Line(R"({"ok":false,"error":"not enrolled"})"));
            return OtherUserTile(pin);
        }
        return nullptr;
    }
    // Every run of five characters of the PIN, in UTF-8 and as UTF-16LE
    // bytes: a copy that was partly overwritten, or a moved-from string
    // whose first character became its terminator, still shows. Not four:
    // the log writes process and thread ids as decimals of four digits on
    // the stack, and an id such as 2736 would read as a piece of the PIN.
    static std::vector<std::string> PinPieces(const std::wstring& pin) {
        std::vector<std::string> pieces;
        for (size_t at = 0; at + 5 <= pin.size(); ++at) {
            const std::wstring piece = pin.substr(at, 5);
            pieces.push_back(Utf16ToUtf8(piece));
            pieces.emplace_back(reinterpret_cast<const char*>(piece.data()),
                                piece.size() * sizeof(wchar_t));
        }
        return pieces;
    }
    static bool Signs(PinRoad::Road road) {
        return road == PinRoad::BuildersTouch || road == PinRoad::TilesTouch ||
               road == PinRoad::Provisioning;
    }
};

TEST_P(PinCopiesTest, NoCopyOfThePinIsLeftInReleasedHeapOrStack) {
    const PinRoad& road = std::get<0>(GetParam());
    const std::wstring pin = std::get<1>(GetParam());
    const std::vector<std::string> pieces = PinPieces(pin);
    CCredential* tile = ArrangeRoad(road.road, pin.c_str());
    Serialization s;
    FreedMemoryWatch watch(pieces);
    const StackResidue onTheStack = StackResidueOf([&] { Run(tile, s); }, pieces);
    const std::vector<std::string> onTheHeap = watch.Stop();

    EXPECT_EQ(Signs(road.road) ? CPGSR_RETURN_CREDENTIAL_FINISHED : CPGSR_NO_CREDENTIAL_NOT_FINISHED,
              s.response)
        << Utf16ToUtf8(StatusText(tile));
    EXPECT_EQ(std::vector<std::string>{}, onTheHeap) << "released heap blocks held the PIN";
    EXPECT_EQ(std::vector<std::string>{}, onTheStack.found) << "the stack area the call used";
    EXPECT_TRUE(onTheStack.stayedInArea) << "the call went deeper than the searched area";
    EXPECT_EQ(std::string::npos, NewLogText().find(Utf16ToUtf8(pin)));
}
INSTANTIATE_TEST_SUITE_P(
    Roads, PinCopiesTest,
    ::testing::Combine(::testing::ValuesIn(kPinRoads),
                       ::testing::Values(L"582947", L"918273645546372819283746")));

}  // namespace
