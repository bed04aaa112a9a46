// FidoPinComplete and FidoPinArm against the card-service stand-in on the
// real control pipe and the FIDO library stand-in; MatchTileAccount and
// AccountLeafName on their own.

#include "Arming.h"

#include "FidoStepFixture.h"
#include "FreedMemoryWatch.h"
#include "Json.h"

using namespace fidotest;

namespace {

// The base64 text the request must carry for the record that FillTap builds. It is written out so
// that the expected value does not come from the same encoding step the test checks.
const std::string kAuthDataText = "ra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2trQ==";
const std::string kSignatureText =
    "UVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUV"
    "FRUQ==";
// One sentence for both refusals made before anything is sent: a record that is no longer valid
// and an index out of range. The user's way out is the same, a new tap.
const std::wstring kExpired = L"the sign-in attempt expired — tap your security key again";

// Shared ground for the tests of both entry points. Each test starts with a result and an error
// text left over from an earlier attempt, so a call that forgets to reset them is noticed.
class ArmingTest : public FidoStepTest {
protected:
    // Checks what the record shows after a call. It cannot tell whether the old buffers were
    // zeroed before release; the tests that use FreedMemoryWatch cover that.
    void ExpectWiped(const FidoTapState& tap) {
        EXPECT_FALSE(tap.valid);
        EXPECT_TRUE(tap.statements.empty());
        EXPECT_TRUE(tap.nonce.empty());
        EXPECT_TRUE(tap.cdh.empty());
    }
    // Sets every field to something other than its empty value, so that ExpectEmpty proves the
    // call cleared the record and not merely that nobody wrote to it.
    static FidoArmResult Stale() {
        FidoArmResult stale;
        stale.upn = L"stale@corp.test";
        stale.cardSwapped = true;
        stale.didProvision = true;
        return stale;
    }
    void ExpectEmpty(const FidoArmResult& result) {
        EXPECT_TRUE(result.upn.empty());
        EXPECT_FALSE(result.cardSwapped);
        EXPECT_FALSE(result.didProvision);
    }

    FidoTapState tap_;
    FidoArmResult result_ = Stale();
    // Also a leftover: success must clear it and failure must replace it.
    std::wstring error_ = L"stale";
};

TEST_F(ArmingTest, AWipedRecordIsRefusedBeforeAnythingIsSent) {
    FillTap(tap_, {CredA()});
    // Wiping drops the statements along with the valid flag, which is why the log line below reads
    // "valid=0 index=0 of 0" although one credential was filled in.
    WipeTapState(tap_);
    EXPECT_EQ(E_FAIL, FidoPinComplete(tap_, 0, &result_, error_));
    EXPECT_EQ(kExpired, error_);
    ExpectEmpty(result_);
    // The refusal has to come before the pipe is opened, so the service never sees a request built
    // from an empty record.
    EXPECT_EQ(0u, ambrel_.ConnectionCount());
    EXPECT_EQ((std::vector<LogLine>{
                  {"ERROR", "fidopin(complete): no assertion to submit (valid=0 index=0 of 0)."}}),
              NewLogLines());
}

TEST_F(ArmingTest, AnIndexAtTheCountIsRefusedAndTheRecordWiped) {
    FillTap(tap_, {CredA(), CredB()});
    // Two statements have the indexes 0 and 1, so 2 is the first one out of range. The null result
    // pointer shows that a caller may leave the report out on this path.
    EXPECT_EQ(E_FAIL, FidoPinComplete(tap_, 2, nullptr, error_));
    EXPECT_EQ(kExpired, error_);
    // A bad index also uses up the tap: the record was valid, but it is wiped and cannot be
    // submitted again with a better index.
    ExpectWiped(tap_);
    EXPECT_EQ(0u, ambrel_.ConnectionCount());
    EXPECT_EQ((std::vector<LogLine>{
                  {"ERROR", "fidopin(complete): no assertion to submit (valid=1 index=2 of 2)."}}),
              NewLogLines());
}

TEST_F(ArmingTest, SendsTheChosenStatementByteForByte) {
    FillTap(tap_, {CredA(), CredB()});
    // A server text that needs both conversions: U+00E9 must leave as the UTF-8 bytes C3 A9, and
    // each quote must be escaped with a backslash or it would end the JSON string early.
    tap_.serverUrl = L"https://b\u00e9.test/\"q\"";
    tap_.insecureTls = true;
    ambrel_.Queue(ambrel::Line(ArmReply("bob@corp.test")));

    // Index 1 picks B, so the request must carry B's id and secret. Sending the first statement
    // regardless would show up in credId and authValue.
    ASSERT_EQ(S_OK, FidoPinComplete(tap_, 1, &result_, error_)) << Utf16ToUtf8(error_);

    const std::vector<std::string> requests = ambrel_.Requests();
    ASSERT_EQ(1u, requests.size());
    // Compared as one whole line, so a renamed, moved or additional field fails the test, and so
    // does a missing line feed at the end.
    EXPECT_EQ("{\"cmd\":\"armorprovision\",\"server\":\"https://b\xC3\xA9.test/\\\"q\\\"\","
              "\"rp\":\"seldorn.test\",\"insecureTls\":true,\"nonce\":\"" +
                  kNonceText + "\",\"cdh\":\"" + kCdhText + "\",\"credId\":\"BAUG\",\"authData\":\"" +
                  kAuthDataText + "\",\"signature\":\"" + kSignatureText + "\",\"authValue\":\"" +
                  kHmacBText + "\"}\n",
              requests[0]);
}

// Every outcome of one submission: result, sentence, what the result record
// carries, the log lines in order. Whatever the outcome, the record is wiped
// and no released memory holds the hmac-secret output or the challenge.
struct CompleteCase {
    const char* name;
    bool running;
    ambrel::Answer answer;
    HRESULT result;
    std::wstring sentence;
    // Can be filled on a refusal too, when the service names the account it refused.
    std::wstring upn;
    bool cardSwapped;
    bool didProvision;
    // All log lines of the call in order, not just those of one step.
    std::vector<LogLine> lines;
};
void PrintTo(const CompleteCase& c, std::ostream* os) { *os << c.name; }

class ArmingCompleteTest : public ArmingTest, public ::testing::WithParamInterface<CompleteCase> {};

TEST_P(ArmingCompleteTest, ReportsTheOutcome) {
    const CompleteCase& c = GetParam();
    if (!c.running) ambrel_.Stop();
    // Nothing is queued for the stopped service; that case leaves its answer empty.
    if (c.running) ambrel_.Queue(c.answer);
    FillTap(tap_, {CredA(), CredB()});

    // These are the base64 forms, as the request text carries them. The watch begins after
    // FillTap, so the setup's own copies do not count, and it names B's secret because index 1 is
    // the one submitted.
    FreedMemoryWatch watch({kHmacBText, kNonceText, kCdhText});
    const HRESULT hr = FidoPinComplete(tap_, 1, &result_, error_);
    EXPECT_EQ(std::vector<std::string>{}, watch.Stop()) << "a secret piece of the request was released unzeroed";

    // The checks wait until the watch has stopped, which keeps most of the test's own string
    // handling out of the watched span.
    EXPECT_EQ(c.result, hr);
    EXPECT_EQ(c.sentence, error_);
    EXPECT_EQ(c.upn, result_.upn);
    EXPECT_EQ(c.cardSwapped, result_.cardSwapped);
    EXPECT_EQ(c.didProvision, result_.didProvision);
    // Holds for success and failure alike: one tap allows one submission, and a retry needs a new
    // one.
    ExpectWiped(tap_);
    EXPECT_EQ(c.lines, NewLogLines());
}

// A successful arming writes two lines that end in the same flags, one from the pipe client and
// one from the completing step. Building both from one tail keeps them in step.
std::vector<LogLine> Armed(const std::string& upn, int swapped, int provisioned) {
    const std::string flags = "cardSwapped=" + std::to_string(swapped) +
                              ", didProvision=" + std::to_string(provisioned) + ").";
    return {{"INFO", "ambrelctl: card ARMED (upn='" + upn + "', " + flags},
            {"INFO", "fidopin(complete): card armed by live FIDO assertion (upn='" + upn + "', " +
                         flags}};
}

// The closing ERROR line comes last, after any lines the pipe client wrote. The list is taken by
// value, so it can be extended and returned without touching the caller's.
std::vector<LogLine> Refused(const std::wstring& sentence, std::vector<LogLine> before = {}) {
    before.push_back(
        {"ERROR", "fidopin(complete): the sign-in was refused (" + Utf16ToUtf8(sentence) + ")"});
    return before;
}

const std::wstring kInvalid =
    L"the card service gave an invalid answer while signing you in — try again";
const std::wstring kNoAccount = L"the card service did not say which account it signed in";
const std::wstring kNotAuthorized = L"the security key was not authorized";

// For answers whose "ok" is missing or not a bool. The account they name must not reach the
// result, and no line of the pipe client precedes the closing one.
CompleteCase Invalid(const char* name, const std::string& reply) {
    return {name, true, ambrel::Line(reply), E_FAIL, kInvalid, L"", false, false, Refused(kInvalid)};
}

// A flag that is no bool, such as 1 or "true", reads as false, while the same values for "ok"
// spoil the whole answer. Arming without an account is a failure, yet cardSwapped stays reported.
// On a refusal the account is passed on but cardSwapped is not. The literals with the umlaut are
// split because the b after \xB6 would otherwise be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArmingCompleteTest,
    ::testing::Values(
        CompleteCase{"Armed", true, ambrel::Line("{\"ok\":true,\"upn\":\"bob@corp.test\"}"), S_OK,
                     L"", L"bob@corp.test", false, false, Armed("bob@corp.test", 0, 0)},
        CompleteCase{"ArmedSwappedAndProvisioned", true,
                     ambrel::Line("{\"didProvision\":true,\"upn\":\"b\xC3\xB6" "b@corp.test\","
                                  "\"cardSwapped\":true,\"ok\":true}"),
                     S_OK, L"", L"b\u00f6b@corp.test", true, true,
                     Armed("b\xC3\xB6" "b@corp.test", 1, 1)},
        CompleteCase{"FlagsThatAreNoBools", true,
                     ambrel::Line("{\"ok\":true,\"upn\":\"bob@corp.test\",\"cardSwapped\":1,"
                                  "\"didProvision\":\"true\"}"),
                     S_OK, L"", L"bob@corp.test", false, false, Armed("bob@corp.test", 0, 0)},
        CompleteCase{"ArmedWithEmptyUpn", true,
                     ambrel::Line("{\"ok\":true,\"upn\":\"\",\"cardSwapped\":true}"), E_FAIL,
                     kNoAccount, L"", true, false,
                     Refused(kNoAccount, {{"ERROR", "ambrelctl: the card service armed a card but "
                                                    "named no account."}})},
        CompleteCase{"ArmedWithoutUpn", true, ambrel::Line("{\"ok\":true}"), E_FAIL, kNoAccount,
                     L"", false, false,
                     Refused(kNoAccount, {{"ERROR", "ambrelctl: the card service armed a card but "
                                                    "named no account."}})},
        CompleteCase{"RefusedNamingTheAccount", true,
                     ambrel::Line("{\"ok\":false,\"error\":\"card locked\",\"upn\":\"bob@corp.test\","
                                  "\"cardSwapped\":true}"),
                     E_ACCESSDENIED, L"card locked", L"bob@corp.test", false, false,
                     Refused(L"card locked", {{"WARN", "ambrelctl: arm refused (card locked)"}})},
        CompleteCase{"RefusedWithoutSentence", true, ambrel::Line("{\"ok\":false}"), E_ACCESSDENIED,
                     kNotAuthorized, L"", false, false,
                     Refused(kNotAuthorized,
                             {{"WARN", "ambrelctl: arm refused (" + Utf16ToUtf8(kNotAuthorized) +
                                           ")"}})},
        Invalid("OkMissing", "{\"upn\":\"bob@corp.test\"}"),
        Invalid("OkANumber", "{\"ok\":1,\"upn\":\"bob@corp.test\"}"),
        Invalid("OkAString", "{\"ok\":\"true\",\"upn\":\"bob@corp.test\"}"),
        CompleteCase{"NotRunning", false, {}, HRESULT(0x80070426),
                     L"the card service is not running", L"", false, false,
                     Refused(L"the card service is not running",
                             {{"ERROR", "ambrelctl: pipe not found - Ambrel service not running?"}})},
        CompleteCase{"ClosedWithoutLineFeed", true,
                     ambrel::ClosedWithoutLineFeed("{\"ok\":true,\"upn\":\"bob@corp.test\"}"),
                     E_FAIL, L"the card service did not respond", L"", false, false,
                     Refused(L"the card service did not respond",
                             {{"ERROR", "ambrelctl: no/incomplete response"}})}),
    [](const auto& info) { return std::string(info.param.name); });

// FidoPinArm: which statement is submitted for the tile's account.
struct ArmCase {
    const char* name;
    // One name per credential on the key, at most three. An empty name stands for a credential
    // that does not say whose it is.
    std::vector<std::string> users;
    std::wstring tileAccount;
    // Also the index into the id list that the final check uses, so 1 expects B's id in the
    // request.
    int submitted;  // -1: nothing is submitted
    std::vector<LogLine> matchLines;
};
void PrintTo(const ArmCase& c, std::ostream* os) { *os << c.name; }

class ArmingMatchTest : public ArmingTest, public ::testing::WithParamInterface<ArmCase> {};

TEST_P(ArmingMatchTest, SubmitsTheStatementThatNamesTheTile) {
    const ArmCase& c = GetParam();
    const std::vector<KeyCredential> all = {CredA(), CredB(), CredC()};
    const std::vector<std::string> ids = {kCredAText, kCredBText, kCredCText};
    std::vector<KeyCredential> credentials;
    for (size_t i = 0; i < c.users.size(); ++i) {
        credentials.push_back(all[i]);
        // Only the name is replaced. Id and secret stay those of A, B or C, so the id in the
        // request tells which statement was chosen.
        credentials.back().userName = c.users[i];
    }
    ScriptKey(credentials);
    // The replies are queued in the order the calls are made: challenge, filter, arm. If the tile
    // matches no account, the third is never fetched.
    ambrel_.Queue(ambrel::Line(ChallengeReply()));
    // Every id is eligible, so the filter removes nothing and a position in the users list is the
    // same position in the statements.
    ambrel_.Queue(ambrel::Line(
        AllEligible(std::vector<std::string>(ids.begin(), ids.begin() + c.users.size()))));
    // This account is on none of the keys, so finding it in the result shows that the name came
    // from the service and not from the chosen statement.
    ambrel_.Queue(ambrel::Line(ArmReply("armed@corp.test")));
    int tapped = 0;
    std::vector<std::string> sentBeforeTheCallback;
    // The callback records which commands had been sent at the moment it ran. It captures locals
    // by reference, which holds because it is used only during the FidoPinArm call below.
    const std::function<void()> onTapped = [&] {
        ++tapped;
        for (const std::string& request : ambrel_.Requests())
            sentBeforeTheCallback.push_back(CommandOf(request));
    };

    const HRESULT hr = FidoPinArm(error_, "1234", &result_, c.tileAccount, onTapped);

    std::vector<LogLine> matchLines;
    // rfind with position 0 tests for a prefix: it can match at the very start only. Lines of the
    // other steps are left out, since this test is about the choice alone.
    for (const LogLine& line : NewLogLines())
        if (line.message.rfind("fidopin(arm)", 0) == 0) matchLines.push_back(line);
    EXPECT_EQ(c.matchLines, matchLines);
    const std::vector<std::string> arms = RequestsFor("armorprovision");
    if (c.submitted < 0) {
        // A mismatch has its own result, distinct from the E_ACCESSDENIED of a service that
        // refuses. Neither the callback nor the arm request may happen, so the tile never shows a
        // sign-in that cannot follow.
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_BAD_USERNAME), hr);
        EXPECT_EQ(L"that security key is enrolled to a different account — use the \"Other user\" "
                  L"tile, or the tile for the account the key belongs to",
                  error_);
        EXPECT_EQ(0, tapped);
        EXPECT_TRUE(arms.empty());
        ExpectEmpty(result_);
        return;
    }
    EXPECT_EQ(S_OK, hr) << Utf16ToUtf8(error_);
    EXPECT_TRUE(error_.empty());
    EXPECT_EQ(1, tapped);
    // The tile shows that it is signing in before the card service is asked
    // to arm, not after.
    EXPECT_EQ((std::vector<std::string>{"provchallenge", "filteraccounts"}), sentBeforeTheCallback);
    EXPECT_EQ(L"armed@corp.test", result_.upn);
    // Exactly one submission: a second attempt with another statement would be an error, and
    // arms[0] needs at least one.
    ASSERT_EQ(1u, arms.size());
    EXPECT_NE(std::string::npos, arms[0].find("\"credId\":\"" + ids[c.submitted] + "\""));
}

const LogLine kUsingTheTilesOne{
    "INFO", "fidopin(arm): this key holds 2 accounts that can sign in here; using the one this "
            "tile names."};
const LogLine kCannotTell{
    "WARN", "fidopin(arm): this key holds 2 accounts that can sign in here and nothing here can "
            "tell which one the tile means; submitting the first and letting the resolved-UPN "
            "check rule on it. The \"Other user\" tile offers a choice."};

// A single statement is sent without any matching, even if it names bob on alice's tile. With two,
// one match wins, and two matches or an empty tile name send the first with a warning. An unnamed
// statement might be the right one, so it prevents the refusal; only when all are named and none
// fits is nothing sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArmingMatchTest,
    ::testing::Values(
        ArmCase{"OneStatementIsSubmittedUnmatched", {"bob@corp.test"}, L"CORP\\alice", 0, {}},
        ArmCase{"LeafNameMatchesTheSecond",
                {"bob@corp.test", "alice"}, L"CORP\\alice", 1, {kUsingTheTilesOne}},
        ArmCase{"WholeNameIgnoringCase",
                {"bob@corp.test", "ALICE@corp.test"}, L"alice@CORP.test", 1, {kUsingTheTilesOne}},
        ArmCase{"BothNameTheTile",
                {"alice@corp.test", "CORP\\alice"}, L"alice@corp.test", 0, {kCannotTell}},
        ArmCase{"UnnamedAndNoneMatching", {"", "bob@corp.test"}, L"CORP\\alice", 0, {kCannotTell}},
        ArmCase{"EmptyTileAccount", {"alice@corp.test", "bob@corp.test"}, L"", 0, {kCannotTell}},
        ArmCase{"NoneMatching",
                {"bob@corp.test", "carol@corp.test"}, L"CORP\\alice", -1,
                {{"ERROR", "fidopin(arm): this key holds 2 accounts that can sign in here and none "
                           "of them is the one this tile names - refusing before anything is "
                           "armed."}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ArmingTest, ArmPassesOnTheArmingReport) {
    ScriptKey({CredA()});
    ambrel_.Queue(ambrel::Line(ChallengeReply()));
    ambrel_.Queue(ambrel::Line(AllEligible({kCredAText})));
    ambrel_.Queue(ambrel::Line("{\"ok\":true,\"upn\":\"alice@corp.test\",\"cardSwapped\":true}"));

    // An empty std::function is a valid callback argument, so arming has to check it before
    // calling; invoking an empty one throws.
    EXPECT_EQ(S_OK, FidoPinArm(error_, "1234", &result_, L"alice@corp.test", {}));

    EXPECT_EQ(L"alice@corp.test", result_.upn);
    EXPECT_TRUE(result_.cardSwapped);
    EXPECT_FALSE(result_.didProvision);
    EXPECT_EQ((std::vector<std::string>{"provchallenge", "filteraccounts", "armorprovision"}),
              [&] {
                  // The lambda is called on the spot, which builds the list of commands inside the
                  // comparison. It shows the order of the three requests as well as their number.
                  std::vector<std::string> commands;
                  for (const std::string& r : ambrel_.Requests()) commands.push_back(CommandOf(r));
                  return commands;
              }());
}

TEST_F(ArmingTest, AFailedTouchEndsArmingBeforeTheCallback) {
    ScriptKey({CredA()});
    // The only reply queued refuses the challenge, so the attempt ends at its first request. The
    // single connection checked below confirms that neither filtering nor arming was tried.
    ambrel_.Queue(ambrel::Line("{\"ok\":false,\"error\":\"enrolment is closed\"}"));
    int tapped = 0;

    EXPECT_EQ(E_ACCESSDENIED,
              FidoPinArm(error_, "1234", &result_, L"alice@corp.test", [&] { ++tapped; }));

    EXPECT_EQ(L"enrolment is closed", error_);
    EXPECT_EQ(0, tapped);
    // The leftover result must be cleared even though the failure comes before any arming, or the
    // caller could read the previous account from it.
    ExpectEmpty(result_);
    EXPECT_EQ(1u, ambrel_.ConnectionCount());
}

TEST_F(ArmingTest, ArmingRefusedStillNamesTheAccount) {
    ScriptKey({CredA()});
    ambrel_.Queue(ambrel::Line(ChallengeReply()));
    ambrel_.Queue(ambrel::Line(AllEligible({kCredAText})));
    ambrel_.Queue(ambrel::Line("{\"ok\":false,\"upn\":\"alice@corp.test\"}"));
    int tapped = 0;

    EXPECT_EQ(E_ACCESSDENIED,
              FidoPinArm(error_, "1234", &result_, L"alice@corp.test", [&] { ++tapped; }));

    EXPECT_EQ(kNotAuthorized, error_);
    // The callback runs before the service decides, so it has already fired once when the refusal
    // arrives. A caller cannot take it as a sign of success.
    EXPECT_EQ(1, tapped);
    EXPECT_EQ(L"alice@corp.test", result_.upn);
}

TEST_F(ArmingTest, NeitherThePinNorTheHmacOutputIsLoggedOrLeftInReleasedMemory) {
    // Long and distinctive, so a hit in the log or in released memory can only be this PIN. A
    // short one like "1234" could turn up by chance.
    const std::string pin = "5150-secret-pin-0042";
    ScriptKey({CredA(), CredB()});
    ambrel_.Queue(ambrel::Line(ChallengeReply()));
    ambrel_.Queue(ambrel::Line(AllEligible({kCredAText, kCredBText})));
    ambrel_.Queue(ambrel::Line(ArmReply("bob@corp.test")));

    const std::string rawA(kHmacA.begin(), kHmacA.end());
    const std::string rawB(kHmacB.begin(), kHmacB.end());
    // Both forms of each secret are watched: the raw bytes from the key and the base64 text made
    // for the request. A is included although B gets submitted, because the statement not chosen
    // must be wiped too.
    FreedMemoryWatch watch({pin, kHmacAText, kHmacBText, rawA, rawB});
    const HRESULT hr = FidoPinArm(error_, pin, &result_, L"CORP\\bob", {});
    EXPECT_EQ(std::vector<std::string>{}, watch.Stop());

    // Checked before the log is searched: a run that failed early would pass the searches without
    // ever having handled the secrets.
    ASSERT_EQ(S_OK, hr) << Utf16ToUtf8(error_);
    const std::string log = NewLogText();
    EXPECT_EQ(std::string::npos, log.find(pin));
    EXPECT_EQ(std::string::npos, log.find(kHmacAText));
    EXPECT_EQ(std::string::npos, log.find(kHmacBText));
    // The submitted statement's output did reach the card service.
    const std::vector<std::string> arms = RequestsFor("armorprovision");
    ASSERT_EQ(1u, arms.size());
    // Without this check the test would also pass if the secret had been lost on the way and so
    // could not leak.
    EXPECT_NE(std::string::npos, arms[0].find("\"authValue\":\"" + kHmacBText + "\""));
}

struct LeafCase {
    std::wstring name;
    std::wstring leaf;
};
// The stream takes narrow characters, so the wide name is converted to UTF-8 before it is printed.
void PrintTo(const LeafCase& c, std::ostream* os) { *os << Utf16ToUtf8(c.name); }

// Needs neither the pipe nor the key, so it derives from the plain GoogleTest class and skips the
// fixture's setup.
class AccountLeafNameTest : public ::testing::TestWithParam<LeafCase> {};

TEST_P(AccountLeafNameTest, KeepsTheUserPart) {
    EXPECT_EQ(GetParam().leaf, AccountLeafName(GetParam().name));
}

// The domain goes first, up to the last backslash, then everything from the first @ on.
// "A\B\carol@x@y" becomes "carol@x@y" and then "carol". The order matters for "alice@corp\bob":
// cutting at the @ first would give "alice" instead of "bob". A name with nothing in the user part
// gives an empty leaf.
INSTANTIATE_TEST_SUITE_P(Cases, AccountLeafNameTest,
                         ::testing::Values(LeafCase{L"CORP\\alice", L"alice"},
                                           LeafCase{L"alice@corp.test", L"alice"},
                                           LeafCase{L"alice", L"alice"},
                                           LeafCase{L"A\\B\\carol@x@y", L"carol"},
                                           LeafCase{L"CORP\\", L""},
                                           LeafCase{L"@corp.test", L""},
                                           LeafCase{L"alice@corp\\bob", L"bob"},
                                           LeafCase{L"", L""}));

struct MatchCase {
    const char* name;
    std::vector<std::wstring> users;
    std::wstring tileAccount;
    // As the cases use it: 0 for exactly one match, 1 when no statement can be the tile's account,
    // 2 when it cannot be decided.
    int32_t answer;
    // Points at the match when the answer is 0 and is 0 otherwise, so callers must look at the
    // answer first.
    uint64_t index;
};
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class MatchTileAccountTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchTileAccountTest, Decides) {
    const MatchCase& c = GetParam();
    std::vector<FidoStatement> statements;
    for (const std::wstring& user : c.users) {
        FidoStatement s;
        // Only the name is filled in, so the decision can rest on nothing else.
        s.userName = user;
        statements.push_back(std::move(s));
    }
    // No case expects 99, so the comparison below also proves that the index is written for every
    // answer.
    uint64_t index = 99;
    EXPECT_EQ(c.answer, MatchTileAccount(statements, c.tileAccount, index));
    EXPECT_EQ(c.index, index);
}

// A full name or its leaf may match, ignoring case: "CORP\Alice" fits the tile "alice@corp"
// through the leaf. The leaf must be equal as a whole, so "alicia" does not fit "alice". Two empty
// leaves are no match, and "OTHER\" still counts as a named account, which gives 1 and not 2. An
// unnamed statement blocks a firm no but does not get in the way of a single match.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchTileAccountTest,
    ::testing::Values(
        MatchCase{"OneMatchAtTheEnd", {L"bob", L"carol", L"CORP\\Alice"}, L"alice@corp", 0, 2},
        MatchCase{"WholeNameIgnoringCase", {L"bob", L"ALICE@CORP"}, L"alice@corp", 0, 1},
        MatchCase{"PrefixIsNoMatch", {L"ali", L"alicia"}, L"alice", 1, 0},
        MatchCase{"TwoMatches", {L"bob", L"alice", L"CORP\\alice"}, L"alice", 2, 0},
        MatchCase{"NoneAllNamed", {L"bob", L"carol"}, L"alice", 1, 0},
        MatchCase{"NoneOneUnnamed", {L"bob", L""}, L"alice", 2, 0},
        MatchCase{"UnnamedNeverMatches", {L"", L"alice"}, L"alice", 0, 1},
        MatchCase{"EmptyLeavesNeverMatch", {L"OTHER\\", L"bob"}, L"CORP\\", 1, 0},
        MatchCase{"EmptyTile", {L"alice"}, L"", 2, 0},
        MatchCase{"NoStatements", {}, L"alice", 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
