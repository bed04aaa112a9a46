// BuildCertificateLogon and its helpers with the settings in the real
// registry, Wine's real LSA, the card-service and FIDO library stand-ins and
// the smart card service and CSP stand-ins (Wine has neither).

#include "CertificateLogon.h"

#include "Json.h"
#include "LogonFixture.h"

using namespace fidotest;
using namespace logontest;

namespace {

// Built from a count and a character because a wstring made from the literal L"\0" stops at the
// first NUL and would be empty. The layout checks join it between names to spell out each
// terminator.
const std::wstring kNul(1, L'\0');
const std::wstring kGateOffSentence = L"this PC is not set up for security-key sign-in — contact IT";
const std::wstring kWrongCardSentence =
    L"the wrong card is loaded for your account — sign out and try again";
const std::wstring kNoAccountSentence = L"the security key did not identify an account for this PC";
const std::wstring kTooLongSentence =
    L"the account name is too long for a Windows sign-in — contact IT";
// Four different refusals share this code: a key enrolled to another account, the wrong card, no
// account name, and a name that is too long. Tests that expect it therefore also compare the
// sentence shown to the user, or they could not tell which check had refused.
const HRESULT kBadUserName = HRESULT_FROM_WIN32(ERROR_BAD_USERNAME);

// --- CSP block --------------------------------------------------------------

struct CspCase {
    // Becomes the suffix of the generated test name, so within one instantiation it has to be
    // unique and made of letters, digits or underscores. The same holds for the labels of the
    // other case structs below.
    const char* label;
    std::wstring card, reader, container, csp;
    // Whole block in bytes: a 40-byte header plus two bytes for each pool character. With
    // one-character names the pool is 2 + 4 * 2 = 10 characters, which gives 40 + 20 = 60.
    std::uint32_t size;
    // Card, reader, container and CSP, in that order. They count characters from the start of the
    // pool, not bytes and not from the start of the block.
    std::uint32_t offsets[4];
};

class CspInfoTest : public ::testing::TestWithParam<CspCase> {};

// Checks the same block in three ways: the header fields, the raw pool text, and each name read
// back through its offset. The last one shows that an offset leads to a terminated name and not
// just to a plausible number.
TEST_P(CspInfoTest, HeaderOffsetsAndPool) {
    const CspCase& c = GetParam();
    const CspBlock block(BuildCspInfo(c.card, c.reader, c.container, c.csp));
    // Stops the test on a wrong size, since the header and pool reads that follow would mean
    // nothing on a block of another length.
    ASSERT_EQ(c.size, block.size());
    EXPECT_EQ(c.size, block.CspInfoLen());
    EXPECT_EQ(1u, block.MessageType());
    EXPECT_EQ(0u, block.ContextInformation());
    EXPECT_EQ(0u, block.Flags());
    EXPECT_EQ(1u, block.KeySpec());
    EXPECT_EQ(c.offsets[0], block.CardOffset());
    EXPECT_EQ(c.offsets[1], block.ReaderOffset());
    EXPECT_EQ(c.offsets[2], block.ContainerOffset());
    EXPECT_EQ(c.offsets[3], block.CspOffset());
    // The pool opens with two NULs, so the first name sits at offset 2 and no name has offset 0.
    // An empty name still takes its own terminator.
    EXPECT_EQ(kNul + kNul + c.card + kNul + c.reader + kNul + c.container + kNul + c.csp + kNul,
              block.Pool());
    EXPECT_EQ(c.card, block.NameAt(block.CardOffset()));
    EXPECT_EQ(c.reader, block.NameAt(block.ReaderOffset()));
    EXPECT_EQ(c.container, block.NameAt(block.ContainerOffset()));
    EXPECT_EQ(c.csp, block.NameAt(block.CspOffset()));
}

// The offsets follow from the name lengths plus one NUL each. In "Defaults" the card name has 20
// characters, so the reader starts at 2 + 21 = 23; the reader has 34, so the container starts at
// 58; the container has 18, so the CSP starts at 77. The 41 characters of the CSP end the pool at
// 119, and 40 + 2 * 119 = 278 bytes. In "NoCardName" the empty card moves the reader on by only
// one, to 3.
INSTANTIATE_TEST_SUITE_P(
    Names, CspInfoTest,
    ::testing::Values(
        CspCase{"OneCharacterEach", L"C", L"R", L"K", L"P", 60, {2, 4, 6, 8}},
        CspCase{"NoCardName", L"", L"Reader", L"cont", L"csp", 78, {2, 3, 10, 15}},
        CspCase{"AllEmpty", L"", L"", L"", L"", 52, {2, 3, 4, 5}},
        CspCase{"Defaults", L"Seldorn Virtual Card", L"Tavlin Virtual Smart Card Reader 0",
                L"seldorn-logon-jdoe", L"Microsoft Base Smart Card Crypto Provider", 278,
                {2, 23, 58, 77}}),
    [](const ::testing::TestParamInfo<CspCase>& info) { return info.param.label; });

TEST(AppendCspStringTest, RecordsThePoolLengthThenAppendsTextAndNul) {
    // Starts with the two NULs that also open a real pool, so the first recorded offset is 2.
    std::vector<wchar_t> pool(2, L'\0');
    // A value that neither call can produce, so an offset that was never written would show up.
    ULONG offset = 99;
    // Empty text adds just its NUL: the pool grows from 2 to 3 characters, and 3 is what the next
    // call records.
    AppendCspString(pool, L"", offset);
    EXPECT_EQ(2u, offset);
    AppendCspString(pool, L"ab", offset);
    EXPECT_EQ(3u, offset);
    EXPECT_EQ((std::vector<wchar_t>{0, 0, 0, L'a', L'b', 0}), pool);
}

// --- LSA: Wine's own -----------------------------------------------------------

TEST(RetrieveAuthPackageTest, FindsKerberosThroughWinesLsa) {
    // Preset to a value other than the expected package, so a call that reports success without
    // writing the number fails the comparison.
    ULONG package = 0xFFFFFFFF;
    EXPECT_TRUE(SUCCEEDED(RetrieveAuthPackage(&package)));
    EXPECT_EQ(RealKerberosPackage(), package);  // Wine answers 1
}

// --- The layout ------------------------------------------------------------------

// One-character card, reader, container, CSP, domain and user name: the
// credential is 142 bytes.
TEST_F(LogonTest, OneCharacterNamesPackTheSmallestCredential) {
    winscard_standin::Reset();
    winscard_standin::AddScriptedReader(L"R")->InsertCard(kCardAtr);
    winscard_standin::RegisterCard(kCardAtr, L"C");
    StoreSz(kReaderValue, L"R");
    StoreSz(kCspValue, L"P");
    // Pinning the container keeps the certificate out of the way. The card's UPN then comes from
    // the setting stored next, which has to agree with the pre-armed one or the identity check
    // would refuse the logon.
    StoreSz(kContainerValue, L"K");
    StoreSz(kContainerUpnValue, L"u@d");
    const std::wstring preArmed = L"u@d";
    std::wstring resolved;
    LogonCall call;
    // The tile says CORP\tile, yet the credential must carry d and u. Both come from splitting
    // "u@d", so this also shows that the tile's names give way to the card's account.
    Build(call, L"CORP", L"tile", &preArmed, &resolved);

    ASSERT_EQ(S_OK, call.hr);
    EXPECT_EQ(L"", call.err);
    // A 72-byte header, then domain 4, user 4 and PIN 2 bytes with their NULs, then the 60-byte
    // CSP block: 72 + 4 + 4 + 2 + 60 = 142.
    EXPECT_EQ(142u, call.size);
    EXPECT_EQ(RealKerberosPackage(), call.authPackage);
    const PackedLogon logon = call.Credential();
    EXPECT_EQ(13u, logon.MessageType());
    // The gaps between the header's fields must be zero as well, not left with whatever the memory
    // held.
    EXPECT_TRUE(logon.PaddingIsZero());
    // Lengths are in bytes and leave out the NUL, while the maximum length includes it: one
    // character gives 2 and 4. The string positions are offsets from the start of the credential,
    // not pointers.
    EXPECT_EQ(2u, logon.Domain().length);
    EXPECT_EQ(4u, logon.Domain().maximumLength);
    EXPECT_EQ(72u, logon.Domain().offset);
    EXPECT_EQ(2u, logon.User().length);
    EXPECT_EQ(4u, logon.User().maximumLength);
    EXPECT_EQ(76u, logon.User().offset);
    // The PIN is empty but still present: length 0, and room for one NUL at byte 80. That NUL is
    // what puts the CSP block at 82, with no padding added to align it.
    EXPECT_EQ(0u, logon.Pin().length);
    EXPECT_EQ(2u, logon.Pin().maximumLength);
    EXPECT_EQ(80u, logon.Pin().offset);
    EXPECT_EQ(0u, logon.Flags());
    EXPECT_EQ(60u, logon.CspDataLength());
    EXPECT_EQ(82u, logon.CspData());
    // The strings back to back from byte 72: d NUL u NUL NUL, then the block.
    EXPECT_EQ(std::wstring(L"d") + kNul + L"u" + kNul + kNul, logon.Chars(72, 5));
    const std::vector<std::uint8_t> expectedCsp = BuildCspInfo(L"C", L"R", L"K", L"P");
    // Comparing with a fresh BuildCspInfo result shows that the block is embedded unchanged. Its
    // inner offsets stay relative to its own pool and are not shifted by the 82 bytes in front of
    // it.
    EXPECT_EQ(expectedCsp, logon.Slice(82, 60).all());
    EXPECT_EQ(60u, logon.Csp().CspInfoLen());
    EXPECT_EQ(2u, logon.Csp().CardOffset());
    EXPECT_EQ(4u, logon.Csp().ReaderOffset());
    EXPECT_EQ(6u, logon.Csp().ContainerOffset());
    EXPECT_EQ(8u, logon.Csp().CspOffset());
    EXPECT_TRUE(Logged("INFO",
                       "sclogon: built KERB_CERTIFICATE_LOGON (142 bytes, domOff=72 userOff=76 "
                       "pinOff=80 cspOff=82) for 'd\\u' -> AP " +
                           std::to_string(RealKerberosPackage())));
}

// The card's name is looked up by its ATR, and this ATR has no name registered. That is not an
// error: the name goes in as empty, the reader moves up to offset 3, and the card is still usable
// through its reader and container.
TEST_F(LogonTest, CardWithoutRegisteredNameStillYieldsACredential) {
    winscard_standin::Reset();
    winscard_standin::AddScriptedReader(kReaderName)->InsertCard({0x3B, 0x00});
    const std::wstring preArmed = kCertUpn;
    std::wstring resolved;
    LogonCall call;
    Build(call, L"CORP", L"jdoe", &preArmed, &resolved);

    ASSERT_EQ(S_OK, call.hr);
    const CspBlock csp = call.Credential().Csp();
    EXPECT_EQ(2u, csp.CardOffset());
    EXPECT_EQ(3u, csp.ReaderOffset());
    ExpectLogon(call.Credential(), {L"corp.example.com", L"jdoe", L"", kReaderName, kContainer,
                                    L"Microsoft Base Smart Card Crypto Provider"});
    EXPECT_TRUE(Logged("INFO",
                       "sclogon: reader='Tavlin Virtual Smart Card Reader 0' card='' "
                       "container='seldorn-logon-jdoe' csp='Microsoft Base Smart Card Crypto "
                       "Provider'"));
}

// --- Arming -----------------------------------------------------------------------

TEST_F(LogonTest, PreArmedCardIsUsedWithTheGateOffWithoutTouchingTheKey) {
    FidoTapState tap;
    FillTap(tap, {CredA()});
    const std::wstring preArmed = kCertUpn;
    // Filled with other text beforehand so that the test sees the pre-armed UPN being written over
    // it.
    std::wstring resolved = L"before";
    LogonCall call;
    Build(call, L"CORP", L"jdoe", &preArmed, &resolved, &tap);

    ASSERT_EQ(S_OK, call.hr);
    EXPECT_EQ(kCertUpn, resolved);
    EXPECT_TRUE(tap.valid);  // left for a later sign-in, not consumed
    EXPECT_EQ(1u, tap.statements.size());
    EXPECT_EQ(0, tapped_);
    EXPECT_EQ(0u, ambrel_.ConnectionCount());
    EXPECT_EQ(0u, PlixoraStandinRecorded().beginCalls);
    // One search of the readers, with no settle wait in front of it.
    EXPECT_EQ(1, winscard_standin::Recorded().CallsOf(winscard_standin::Call::EstablishContext));
    ExpectLogon(call.Credential(), {L"corp.example.com", L"jdoe", kCardName, kReaderName,
                                    kContainer, L"Microsoft Base Smart Card Crypto Provider"});
    EXPECT_TRUE(Logged("INFO",
                       "sclogon: BuildCertificateLogon begin (user='CORP\\jdoe', preArmed=1, "
                       "gate=0, authPin=1)."));
    EXPECT_TRUE(Logged("INFO",
                       "sclogon: first-login -- card already armed by provisioning for "
                       "'jdoe@corp.example.com' (no second tap)."));
    EXPECT_TRUE(Logged("INFO",
                       "sclogon: pre-flight OK - the tapped key and the card cert are both "
                       "'jdoe@corp.example.com'."));
}

struct GateOffCase {
    const char* label;
    // True passes a pointer to an empty string, false passes null. Both must count as not
    // pre-armed; an empty UPN taken as armed would get past the closed gate.
    bool emptyPreArmed;  // else no pre-armed UPN at all
};

class GateOffTest : public LogonTest, public ::testing::WithParamInterface<GateOffCase> {};

// With the gate off and nothing pre-armed, the refusal comes before any side effect: no service
// connection, no callback and no reader search. The caller's resolved UPN keeps its old text,
// unlike a failed arm with the gate on, which overwrites it.
TEST_P(GateOffTest, RefusesWhateverTheTapHoldsAndLeavesTheResolvedUpn) {
    FidoTapState tap;
    FillTap(tap, {CredA()});
    const std::wstring empty;
    std::wstring resolved = L"as it came";
    LogonCall call;
    Build(call, L"CORP", L"jdoe", GetParam().emptyPreArmed ? &empty : nullptr, &resolved, &tap);

    EXPECT_EQ(E_FAIL, call.hr);
    EXPECT_EQ(kGateOffSentence, call.err);
    EXPECT_EQ(L"as it came", resolved);
    ExpectNoCredential(call);
    EXPECT_EQ(0u, ambrel_.ConnectionCount());
    EXPECT_EQ(0, tapped_);
    EXPECT_EQ(0, winscard_standin::Recorded().CallsOf(winscard_standin::Call::EstablishContext));
    EXPECT_TRUE(Logged("ERROR",
                       "sclogon: FIDO gate is off in a Release build - refusing to use a static "
                       "card PIN."));
}

INSTANTIATE_TEST_SUITE_P(PreArmed, GateOffTest,
                         ::testing::Values(GateOffCase{"Null", false}, GateOffCase{"Empty", true}),
                         [](const ::testing::TestParamInfo<GateOffCase>& info) {
                             return info.param.label;
                         });

// The reply the service gives to the arm request, and what the caller must see for it. The
// resolved UPN is an output on failure too.
struct HeldTouchCase {
    const char* label;
    ambrel::Answer reply;
    HRESULT hr;
    std::wstring err;
    std::wstring resolved;
};

class HeldTouchTest : public LogonTest, public ::testing::WithParamInterface<HeldTouchCase> {};

// A touch already taken can be submitted once. It is cleared even when the service refuses it or
// answers badly, so a retry needs a new touch instead of sending the old assertion again.
TEST_P(HeldTouchTest, IsSubmittedAtItsIndexAndConsumedWhateverTheOutcome) {
    const HeldTouchCase& c = GetParam();
    GateOn();
    FidoTapState tap;
    FillTap(tap, {CredA(), CredB("jdoe@corp.example.com")});
    // Points at the second credential. The tile gives no user, so account matching could not have
    // chosen it; only the stored index can lead to CredB.
    tap.index = 1;
    ambrel_.Queue(c.reply);
    std::wstring resolved = L"before";
    LogonCall call;
    // The empty last argument shows up as authPin=0 in the log. A held touch is submitted without
    // an authenticator PIN.
    Build(call, L"", L"", nullptr, &resolved, &tap, "");

    EXPECT_EQ(c.hr, call.hr);
    EXPECT_EQ(c.err, call.err);
    // The old text "before" must be gone in each case. An invalid reply leaves an empty string, so
    // a stale account name cannot be taken for the result.
    EXPECT_EQ(c.resolved, resolved);
    EXPECT_TRUE(Logged("INFO",
                       "sclogon: BuildCertificateLogon begin (user='\\', preArmed=0, gate=1, "
                       "authPin=0)."));
    EXPECT_FALSE(tap.valid);
    EXPECT_TRUE(tap.statements.empty());
    EXPECT_EQ(0u, PlixoraStandinRecorded().beginCalls);  // no fresh touch
    EXPECT_EQ(0, tapped_);
    const std::vector<std::string> arms = RequestsFor("armorprovision");
    ASSERT_EQ(1u, arms.size());
    // The closing quote is part of the search text, so a longer id that merely starts with this
    // one would not match.
    EXPECT_NE(std::string::npos, arms[0].find("\"credId\":\"" + kCredBText + "\""));
    if (c.hr == S_OK) {
        ExpectLogon(call.Credential(), {L"corp.example.com", L"jdoe", kCardName, kReaderName,
                                        kContainer, L"Microsoft Base Smart Card Crypto Provider"});
        EXPECT_TRUE(Logged("INFO",
                           "sclogon: card ARMED by live FIDO assertion (gate on); logon buffer "
                           "uses an empty PIN."));
    } else {
        ExpectNoCredential(call);
        // Ten characters and a NUL fit easily. The cast is needed because HRESULT is a signed long
        // while %X expects an unsigned int; E_ACCESSDENIED prints as 0x80070005.
        char hr[16];
        snprintf(hr, sizeof hr, "0x%08X", static_cast<unsigned>(c.hr));
        EXPECT_TRUE(Logged("ERROR", std::string("sclogon: FIDO arm gate failed hr=") + hr + " (" +
                                        Utf16ToUtf8(c.err) + ")"));
        // A failed arm ends the build before the reader is searched, so whatever card happens to
        // be loaded is not even looked at.
        EXPECT_EQ(0, winscard_standin::Recorded().CallsOf(winscard_standin::Call::EstablishContext));
    }
}

// A refusal passes on the service's own sentence and the account it names. The invalid reply also
// carries a UPN but has no "ok" field, so its "x@y" is not believed and the resolved UPN stays
// empty.
INSTANTIATE_TEST_SUITE_P(
    Replies, HeldTouchTest,
    ::testing::Values(
        HeldTouchCase{"Armed", ambrel::Line(ArmReply("jdoe@corp.example.com")), S_OK, L"",
                      L"jdoe@corp.example.com"},
        HeldTouchCase{"RefusedNamingTheAccount",
                      ambrel::Line("{\"ok\":false,\"error\":\"your card is locked\","
                                   "\"upn\":\"jdoe@corp.example.com\"}"),
                      E_ACCESSDENIED, L"your card is locked", L"jdoe@corp.example.com"},
        HeldTouchCase{"InvalidReply", ambrel::Line("{\"upn\":\"x@y\"}"), E_FAIL,
                      L"the card service gave an invalid answer while signing you in — try again",
                      L""}),
    [](const ::testing::TestParamInfo<HeldTouchCase>& info) { return info.param.label; });

struct FreshTouchCase {
    const char* label;
    std::wstring domain, user;
    std::vector<KeyCredential> key;
    HRESULT hr;
    // Tells apart the two outcomes of a fresh touch: an id means that credential went to the
    // service, an empty string means the touch was refused locally.
    std::string submitted;  // credId of the armed credential; empty: none submitted
};

class FreshTouchTest : public LogonTest, public ::testing::WithParamInterface<FreshTouchCase> {};

// The tile's account as the fresh touch matches it decides which of several
// credentials is submitted.
TEST_P(FreshTouchTest, MatchesTheTileAccountAndRunsTheCallbackOnce) {
    const FreshTouchCase& c = GetParam();
    GateOn();
    // Scripted before Build because the call runs the whole touch and arm exchange before it
    // returns.
    ScriptFreshTouch(c.key, ArmReply("jdoe@corp.example.com"));
    FidoTapState stale;  // not valid: a fresh touch is taken
    std::wstring resolved;
    LogonCall call;
    Build(call, c.domain, c.user, nullptr, &resolved, &stale);

    EXPECT_EQ(c.hr, call.hr);
    EXPECT_EQ(1u, PlixoraStandinRecorded().beginCalls);
    const std::vector<std::string> arms = RequestsFor("armorprovision");
    // The key was touched, but none of its credentials belongs to the tile's account. The refusal
    // comes before the callback and before any arm request, so the service never hears of the
    // touch.
    if (c.submitted.empty()) {
        EXPECT_TRUE(arms.empty());
        EXPECT_EQ(0, tapped_);
        EXPECT_EQ(L"that security key is enrolled to a different account — use the \"Other "
                  L"user\" tile, or the tile for the account the key belongs to",
                  call.err);
        ExpectNoCredential(call);
        return;
    }
    EXPECT_EQ(1, tapped_);
    ASSERT_EQ(1u, arms.size());
    EXPECT_NE(std::string::npos, arms[0].find("\"credId\":\"" + c.submitted + "\""));
    EXPECT_EQ(L"jdoe@corp.example.com", resolved);
    ExpectLogon(call.Credential(), {L"corp.example.com", L"jdoe", kCardName, kReaderName,
                                    kContainer, L"Microsoft Base Smart Card Crypto Provider"});
}

// CredA stands first in each list, so a result of CredB proves that matching took place. With the
// domain given, "CORP\jdoe" matches; without it, the user part of a UPN is enough. Without a tile
// user the first credential is taken, even though the second is named "jdoe". A lone credential is
// submitted unmatched, which leaves a wrong account for the later identity check to catch.
INSTANTIATE_TEST_SUITE_P(
    TileAccounts, FreshTouchTest,
    ::testing::Values(
        FreshTouchCase{"DomainAndUser", L"CORP", L"jdoe", {CredA(), CredB("CORP\\jdoe")}, S_OK,
                       kCredBText},
        FreshTouchCase{"UserOnly", L"", L"jdoe", {CredA(), CredB("jdoe@corp.example.com")}, S_OK,
                       kCredBText},
        FreshTouchCase{"NoUserMeansNoMatching", L"CORP", L"", {CredA(), CredB("jdoe")}, S_OK,
                       kCredAText},
        FreshTouchCase{"SingleCredentialIsNotMatched", L"CORP", L"jdoe", {CredA()}, S_OK,
                       kCredAText},
        FreshTouchCase{"NoneIsTheTilesAccount", L"CORP", L"jdoe", {CredA(), CredB()},
                       kBadUserName, ""}),
    [](const ::testing::TestParamInfo<FreshTouchCase>& info) { return info.param.label; });

struct SettleCase {
    const char* label;
    std::string armReply;
    // Doubles as the switch for the expectations: a line means that a wait and a second search
    // must happen, null means neither may.
    const char* settleLine;  // null: no settle wait
};

class SettleTest : public LogonTest, public ::testing::WithParamInterface<SettleCase> {};

// After a card swap the reader may need a moment before the new card can be read. The test
// measures both effects of the wait, the elapsed time and the extra reader search, and does not
// rely on the log line alone.
TEST_P(SettleTest, SwappedCardIsAwaitedBeforeTheReaderIsSearched) {
    const SettleCase& c = GetParam();
    GateOn();
    FidoTapState tap;
    FillTap(tap, {CredA("jdoe@corp.example.com")});
    ambrel_.Queue(ambrel::Line(c.armReply));
    std::wstring resolved;
    LogonCall call;
    // Taken directly before Build so that the setup does not count towards the measured wait.
    const ULONGLONG start = GetTickCount64();
    Build(call, L"CORP", L"jdoe", nullptr, &resolved, &tap);
    const ULONGLONG elapsed = GetTickCount64() - start;

    ASSERT_EQ(S_OK, call.hr);
    // The settle wait finds the card at its first search, then discovery
    // searches once more.
    const int searches =
        winscard_standin::Recorded().CallsOf(winscard_standin::Call::EstablishContext);
    if (c.settleLine) {
        EXPECT_TRUE(Logged("INFO", c.settleLine));
        EXPECT_EQ(2, searches);
        EXPECT_GE(elapsed, 1900u);
    } else {
        // Looks for the phrase that both settle messages share, so neither variant can slip
        // through unnoticed.
        for (const LogLine& line : NewLogLines())
            EXPECT_EQ(std::string::npos, line.message.find("waiting for it to settle")) << line;
        EXPECT_EQ(1, searches);
    }
}

// Only cardSwapped triggers the wait. didProvision adds "(newly set up)" to the message when both
// are set, and on its own it causes no wait, since the card in the reader was not exchanged.
INSTANTIATE_TEST_SUITE_P(
    Flags, SettleTest,
    ::testing::Values(
        SettleCase{"Swapped",
                   "{\"ok\":true,\"upn\":\"jdoe@corp.example.com\",\"cardSwapped\":true}",
                   "sclogon: the service put 'jdoe@corp.example.com' card in the reader - "
                   "waiting for it to settle before reading it."},
        SettleCase{"SwappedAndProvisioned",
                   "{\"ok\":true,\"upn\":\"jdoe@corp.example.com\",\"cardSwapped\":true,"
                   "\"didProvision\":true}",
                   "sclogon: the service put 'jdoe@corp.example.com' card in the reader (newly "
                   "set up) - waiting for it to settle before reading it."},
        SettleCase{"ProvisionedInPlace",
                   "{\"ok\":true,\"upn\":\"jdoe@corp.example.com\",\"didProvision\":true}",
                   nullptr}),
    [](const ::testing::TestParamInfo<SettleCase>& info) { return info.param.label; });

// --- Discovery failures ------------------------------------------------------------

struct NoReaderCase {
    const char* label;
    std::vector<std::wstring> readers;
    const wchar_t* hint;  // null: the "Reader" value stays missing
    // The hint in effect, which is the built-in default when the setting is missing.
    std::string loggedHint;
};

class NoReaderTest : public LogonTest, public ::testing::WithParamInterface<NoReaderCase> {};

TEST_P(NoReaderTest, FailsWithNoMediaInDrive) {
    const NoReaderCase& c = GetParam();
    // Starts from an empty reader list, which "NoReaderAtAll" depends on as it adds none of its
    // own.
    winscard_standin::Reset();
    for (const std::wstring& name : c.readers)
        winscard_standin::AddScriptedReader(name)->InsertCard(kCardAtr);
    if (c.hint) StoreSz(kReaderValue, c.hint);
    const std::wstring preArmed = kCertUpn;
    std::wstring resolved;
    LogonCall call;
    Build(call, L"CORP", L"jdoe", &preArmed, &resolved);

    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NO_MEDIA_IN_DRIVE), call.hr);
    EXPECT_EQ(L"the sign-in card is not ready — wait a moment and try again; if it keeps "
              L"happening, restart this PC",
              call.err);
    ExpectNoCredential(call);
    // Arming comes before the reader search, so the resolved UPN is already set when the search
    // fails and is not taken back.
    EXPECT_EQ(kCertUpn, resolved);  // what arming gave stays
    EXPECT_TRUE(Logged("ERROR", "sclogon: no smart-card reader found (hint='" + c.loggedHint + "')"));
}

// The hint has to match part of the reader's name: the default lacks the trailing " 0" and still
// finds the usual reader. A foreign reader is not used as a substitute even though it holds a card
// with the same ATR, and the comparison is case-sensitive, so "tavlin virtual" finds nothing.
INSTANTIATE_TEST_SUITE_P(
    Readers, NoReaderTest,
    ::testing::Values(
        NoReaderCase{"NoReaderAtAll", {}, nullptr, "Tavlin Virtual Smart Card Reader"},
        NoReaderCase{"OnlyOtherReaders", {L"Contoso USB Reader 0"}, nullptr,
                     "Tavlin Virtual Smart Card Reader"},
        NoReaderCase{"HintInOtherLetterCase", {L"Tavlin Virtual Smart Card Reader 0"},
                     L"tavlin virtual", "tavlin virtual"}),
    [](const ::testing::TestParamInfo<NoReaderCase>& info) { return info.param.label; });

// Neither certificate counts as a logon certificate: one lists other usages only, the other has a
// usage extension with nothing in it. An empty list is not read as permission for every usage. The
// card and its reader are found, which is why the error differs from the missing-reader one.
TEST_F(LogonTest, CardWithoutLogonCertificateFailsWithNoSuchLogonSession) {
    csp_standin::SetStore(
        {csp_standin::Cert(csp_standin::TestCert::OtherUsagesOnly, L"other"),
         csp_standin::Cert(csp_standin::TestCert::EmptyUsageExtension, L"empty")});
    StoreSz(kCspValue, L"Microsoft Base Smart Card Crypto Provider");
    const std::wstring preArmed = kCertUpn;
    std::wstring resolved;
    LogonCall call;
    Build(call, L"CORP", L"jdoe", &preArmed, &resolved);

    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NO_SUCH_LOGON_SESSION), call.hr);
    EXPECT_EQ(L"this PC is not set up for your account yet — sign in with your password once, "
              L"or contact IT",
              call.err);
    ExpectNoCredential(call);
    EXPECT_TRUE(Logged("ERROR",
                       "sclogon: no Smart-Card-Logon cert/container on the card (csp='Microsoft "
                       "Base Smart Card Crypto Provider')"));
}

// Without a pinned container the certificate is looked up through the CSP
// that the "Csp" setting names, and that name goes into the credential.
TEST_F(LogonTest, CertificateIsLookedUpThroughTheCspSetting) {
    csp_standin::SetCspName(L"Contoso Card Provider");
    StoreSz(kCspValue, L"Contoso Card Provider");
    const std::wstring preArmed = kCertUpn;
    std::wstring resolved;
    LogonCall call;
    Build(call, L"CORP", L"jdoe", &preArmed, &resolved);

    ASSERT_EQ(S_OK, call.hr) << Utf16ToUtf8(call.err);
    EXPECT_EQ(1, csp_standin::Recorded().acquireCalls);
    ExpectLogon(call.Credential(), {L"corp.example.com", L"jdoe", kCardName, kReaderName,
                                    kContainer, L"Contoso Card Provider"});
}

// A pinned container saves opening the CSP but also means the certificate's UPN is never read.
// With no "ContainerUpn" either, there is nothing to compare the resolved account with, so the
// build logs a warning and goes on, and the resolved UPN names the account.
TEST_F(LogonTest, PinnedContainerSkipsTheCertificateLookup) {
    StoreSz(kContainerValue, L"pinned-container");
    const std::wstring preArmed = kCertUpn;
    std::wstring resolved;
    LogonCall call;
    Build(call, L"CORP", L"jdoe", &preArmed, &resolved);

    ASSERT_EQ(S_OK, call.hr);
    EXPECT_EQ(0, csp_standin::Recorded().acquireCalls);
    ExpectLogon(call.Credential(), {L"corp.example.com", L"jdoe", kCardName, kReaderName,
                                    L"pinned-container",
                                    L"Microsoft Base Smart Card Crypto Provider"});
    EXPECT_TRUE(Logged("WARN",
                       "sclogon: pre-flight could not verify the card's identity (tap resolved "
                       "to 'jdoe@corp.example.com'; no ContainerUpn hint and no discovery read) "
                       "- continuing; a wrong card fails closed on the pinned container "
                       "'pinned-container'."));
}

// --- Identity check ------------------------------------------------------------------

struct IdentityCase {
    const char* label;
    bool pinned;            // a pinned container: the card gives no UPN of its own
    const wchar_t* upnHint; // non-null: the "ContainerUpn" setting
    std::wstring resolved;
    HRESULT hr;
    // Logged as INFO on success and as ERROR on a mismatch. It also tells whether the certificate
    // or the hint was compared.
    std::string line;       // the check's log line
    std::wstring packedDomain, packedUser;  // on success
};

class IdentityTest : public LogonTest, public ::testing::WithParamInterface<IdentityCase> {};

// The certificate's UPN decides whenever the card has one; "ContainerUpn" is
// only the fallback for a card without one. The credential names the card's
// account, not the one the key resolved to.
TEST_P(IdentityTest, ComparesTheCardUpnIgnoringCaseOnly) {
    const IdentityCase& c = GetParam();
    if (c.pinned) StoreSz(kContainerValue, L"pinned");
    if (c.upnHint) StoreSz(kContainerUpnValue, c.upnHint);
    std::wstring resolved;
    LogonCall call;
    // The case's UPN goes in as the pre-armed one, which arming copies to the resolved UPN. That
    // puts any name into the identity check without a key or a service.
    Build(call, L"CORP", L"jdoe", &c.resolved, &resolved);

    EXPECT_EQ(c.hr, call.hr);
    EXPECT_TRUE(Logged(c.hr == S_OK ? "INFO" : "ERROR", c.line));
    if (c.hr == S_OK) {
        EXPECT_EQ(L"", call.err);
        const PackedLogon logon = call.Credential();
        EXPECT_EQ(c.packedDomain, logon.Text(logon.Domain()));
        EXPECT_EQ(c.packedUser, logon.Text(logon.User()));
    } else {
        EXPECT_EQ(kWrongCardSentence, call.err);
        ExpectNoCredential(call);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Upns, IdentityTest,
    ::testing::Values(
        IdentityCase{"CertSame", false, nullptr, L"jdoe@corp.example.com", S_OK,
                     "sclogon: pre-flight OK - the tapped key and the card cert are both "
                     "'jdoe@corp.example.com'.",
                     L"corp.example.com", L"jdoe"},
        IdentityCase{"CertOtherCase", false, nullptr, L"JDoe@CORP.Example.com", S_OK,
                     "sclogon: pre-flight OK - the tapped key and the card cert are both "
                     "'jdoe@corp.example.com'.",
                     L"corp.example.com", L"jdoe"},
        IdentityCase{"CertShorter", false, nullptr, L"jdoe@corp.example.co", kBadUserName,
                     "sclogon: UPN MISMATCH - the tap resolved to 'jdoe@corp.example.co' but the "
                     "card in the reader is for 'jdoe@corp.example.com'. The per-user card swap "
                     "did not take effect for this logon."},
        IdentityCase{"CertSameLengthOtherLetter", false, nullptr, L"jdoe@corp.example.con",
                     kBadUserName,
                     "sclogon: UPN MISMATCH - the tap resolved to 'jdoe@corp.example.con' but "
                     "the card in the reader is for 'jdoe@corp.example.com'. The per-user card "
                     "swap did not take effect for this logon."},
        IdentityCase{"CertWinsOverAHintOfAnotherAccount", false, L"asmith@corp.example.com",
                     L"JDOE@CORP.EXAMPLE.COM", S_OK,
                     "sclogon: pre-flight OK - the tapped key and the card cert are both "
                     "'jdoe@corp.example.com'.",
                     L"corp.example.com", L"jdoe"},
        IdentityCase{"HintCannotOverruleTheCert", false, L"asmith@corp.example.com",
                     L"asmith@corp.example.com", kBadUserName,
                     "sclogon: UPN MISMATCH - the tap resolved to 'asmith@corp.example.com' but "
                     "the card in the reader is for 'jdoe@corp.example.com'. The per-user card "
                     "swap did not take effect for this logon."},
        IdentityCase{"HintOtherCase", true, L"JDOE@corp.example.com", L"jdoe@corp.example.com",
                     S_OK,
                     "sclogon: pre-flight OK - the tapped key and the card hint are both "
                     "'JDOE@corp.example.com'.",
                     L"corp.example.com", L"JDOE"},
        IdentityCase{"HintOtherAccount", true, L"asmith@corp.example.com",
                     L"jdoe@corp.example.com", kBadUserName,
                     "sclogon: UPN MISMATCH - the tap resolved to 'jdoe@corp.example.com' but "
                     "the card the service loaded is for 'asmith@corp.example.com'. The per-user "
                     "card swap did not take effect for this logon."}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return info.param.label; });

TEST_F(LogonTest, WithoutResolvedUpnTheCheckIsSkippedAndTheCertNamesTheAccount) {
    // Differs from the certificate's UPN on purpose. If the check fell back on the pre-armed name
    // when the caller passes no resolved UPN, this would be a mismatch, not a skipped check.
    const std::wstring preArmed = L"someone.else@corp.example.com";
    LogonCall call;
    Build(call, L"CORP", L"tile", &preArmed, nullptr);

    ASSERT_EQ(S_OK, call.hr);
    EXPECT_TRUE(Logged("INFO",
                       "sclogon: pre-flight skipped (resolvedUpn=0 certUpn=1, pinnedContainer=0)."));
    const PackedLogon logon = call.Credential();
    EXPECT_EQ(L"corp.example.com", logon.Text(logon.Domain()));
    EXPECT_EQ(L"jdoe", logon.Text(logon.User()));
}

// The "ContainerUpn" hint stands in for the card's UPN only in the identity
// check; without a resolved UPN it names nothing.
TEST_F(LogonTest, ContainerUpnHintIsNotReadWithoutAResolvedUpn) {
    StoreSz(kContainerValue, L"pinned");
    StoreSz(kContainerUpnValue, L"asmith@corp.example.com");
    const std::wstring preArmed = L"provisioned@corp.example.com";
    LogonCall call;
    Build(call, L"CORP", L"tile", &preArmed, nullptr);

    ASSERT_EQ(S_OK, call.hr);
    EXPECT_TRUE(Logged("INFO",
                       "sclogon: pre-flight skipped (resolvedUpn=0 certUpn=0, pinnedContainer=1)."));
    const PackedLogon logon = call.Credential();
    // Had the hint been used to name the account, the domain here would be corp.example.com and
    // the user asmith.
    EXPECT_EQ(L"CORP", logon.Text(logon.Domain()));
    EXPECT_EQ(L"tile", logon.Text(logon.User()));
}

// --- Account name ----------------------------------------------------------------------

struct AccountCase {
    const char* label;
    std::wstring domain, user;
    // Null is not the same as a UPN that cannot be split: with null there is no text to fall back
    // on, so the tile has to supply the user.
    const wchar_t* name;  // the pre-armed and resolved UPN; null: no resolved UPN at all
    HRESULT hr;
    std::wstring packedDomain, packedUser;
};

class AccountNameTest : public LogonTest, public ::testing::WithParamInterface<AccountCase> {};

// The card gives no UPN here (pinned container, no hint), so the resolved
// UPN or the tile's names decide.
TEST_P(AccountNameTest, SplitsAtTheFirstAtSign) {
    const AccountCase& c = GetParam();
    StoreSz(kContainerValue, L"pinned");
    // The gate is off, so a pre-armed UPN is needed even in the cases without a resolved one. Its
    // "provisioned" name must never reach the credential.
    const std::wstring preArmed = c.name ? c.name : L"provisioned@corp.example.com";
    std::wstring resolved;
    LogonCall call;
    // A null output pointer is how a case says that there is no resolved UPN.
    Build(call, c.domain, c.user, &preArmed, c.name ? &resolved : nullptr);

    ASSERT_EQ(c.hr, call.hr);
    if (c.hr != S_OK) {
        EXPECT_EQ(kNoAccountSentence, call.err);
        ExpectNoCredential(call);
        const std::wstring shown = c.name ? c.name : L"";
        EXPECT_TRUE(Logged("ERROR", "sclogon: no account name for the logon buffer (tile='" +
                                        Utf16ToUtf8(c.domain) + "\\" + Utf16ToUtf8(c.user) +
                                        "', certUpn='', resolved='" +
                                        Utf16ToUtf8(shown) +
                                        "') - Kerberos would refuse it as unnamed."));
        return;
    }
    ExpectLogon(call.Credential(), {c.packedDomain, c.packedUser, kCardName, kReaderName,
                                    L"pinned", L"Microsoft Base Smart Card Crypto Provider"});
}

// A UPN is split only when something follows the at sign. "a@b@c" becomes user a in domain b@c.
// "jdoe@" is not split: a tile user is kept, otherwise the whole text becomes the user with the
// tile's domain. A leading at sign leaves an empty user and fails even though the tile has a user,
// so the tile does not repair a malformed UPN.
INSTANTIATE_TEST_SUITE_P(
    Names, AccountNameTest,
    ::testing::Values(
        AccountCase{"Upn", L"CORP", L"tile", L"jdoe@corp.example.com", S_OK, L"corp.example.com",
                    L"jdoe"},
        AccountCase{"FurtherAtSignsGoToTheDomain", L"CORP", L"tile", L"a@b@c", S_OK, L"b@c",
                    L"a"},
        AccountCase{"TrailingAtSignKeepsTheTileNames", L"CORP", L"tile", L"jdoe@", S_OK, L"CORP",
                    L"tile"},
        AccountCase{"TrailingAtSignWithoutTileUser", L"CORP", L"", L"jdoe@", S_OK, L"CORP",
                    L"jdoe@"},
        AccountCase{"TrailingAtSignWithoutTileNames", L"", L"", L"jdoe@", S_OK, L"", L"jdoe@"},
        AccountCase{"NoAtSignFillsAMissingUser", L"CORP", L"", L"jdoe", S_OK, L"CORP", L"jdoe"},
        AccountCase{"NoAtSignKeepsATileUser", L"CORP", L"tile", L"jdoe", S_OK, L"CORP", L"tile"},
        AccountCase{"LeadingAtSignFails", L"CORP", L"tile", L"@corp.example.com", kBadUserName,
                    L"", L""},
        AccountCase{"NoUpnKeepsTheTileNames", L"CORP", L"tile", nullptr, S_OK, L"CORP", L"tile"},
        AccountCase{"NoUpnAndNoTileUserFails", L"CORP", L"", nullptr, kBadUserName, L"", L""}),
    [](const ::testing::TestParamInfo<AccountCase>& info) { return info.param.label; });

// A 16-bit MaximumLength holds 2 * 32766 + 2 bytes at most; a longer name is
// refused rather than cut.
struct LongNameCase {
    const char* label;
    size_t domainChars, userChars;
    HRESULT hr;
};

class LongNameTest : public LogonTest, public ::testing::WithParamInterface<LongNameCase> {};

TEST_P(LongNameTest, NamesThatDoNotFitTheCountsAreRefused) {
    const LongNameCase& c = GetParam();
    StoreSz(kContainerValue, L"pinned");
    const std::wstring domain(c.domainChars, L'd'), user(c.userChars, L'u');
    const std::wstring preArmed = L"provisioned@corp.example.com";
    LogonCall call;
    // With a pinned container and no resolved UPN the tile's names go into the credential as they
    // are, which is how names of an exact length get there.
    Build(call, domain, user, &preArmed, nullptr);

    ASSERT_EQ(c.hr, call.hr);
    if (c.hr != S_OK) {
        EXPECT_EQ(kTooLongSentence, call.err);
        ExpectNoCredential(call);
        EXPECT_TRUE(Logged("ERROR", "sclogon: account name too long for the logon buffer (domain " +
                                        std::to_string(c.domainChars) + ", user " +
                                        std::to_string(c.userChars) +
                                        " characters; at most 32766 each) - refusing rather "
                                        "than cutting it."));
        return;
    }
    const PackedLogon logon = call.Credential();
    EXPECT_EQ(2 * c.domainChars, logon.Domain().length);
    EXPECT_EQ(2 * c.domainChars + 2, logon.Domain().maximumLength);
    EXPECT_EQ(2 * c.userChars, logon.User().length);
    EXPECT_EQ(2 * c.userChars + 2, logon.User().maximumLength);
    // Also proves that offsets are wider than the counts. After a domain of 32766 characters the
    // user starts at 72 + 65534 = 65606, which would not fit in 16 bits.
    EXPECT_EQ(user, logon.Text(logon.User()));
}

// At 32766 characters the maximum length is 65534 and fits. One more gives 2 * 32767 + 2 = 65536,
// which a 16-bit field would store as 0. The other name stays at four characters, so each case
// tests one limit, and domain and user are both checked.
INSTANTIATE_TEST_SUITE_P(
    Lengths, LongNameTest,
    ::testing::Values(LongNameCase{"LongestUserFits", 4, 32766, S_OK},
                      LongNameCase{"LongestDomainFits", 32766, 4, S_OK},
                      LongNameCase{"UserOneTooLong", 4, 32767, kBadUserName},
                      LongNameCase{"DomainOneTooLong", 32767, 4, kBadUserName}),
    [](const ::testing::TestParamInfo<LongNameCase>& info) { return info.param.label; });

}  // namespace
