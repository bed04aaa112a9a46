// FilterStatementsByServer against the card-service stand-in on the real
// control pipe.

#include "AccountFilter.h"

#include "FidoStepFixture.h"
#include "FreedMemoryWatch.h"
#include "Json.h"

using namespace fidotest;

namespace {

// Builds the filter's input from fixture credentials in the order given. That order stands for the
// key's own order, which the filter has to keep, so the tests list credentials in the order they
// later expect back.
std::vector<FidoStatement> Statements(const std::vector<KeyCredential>& credentials) {
    std::vector<FidoStatement> statements;
    for (const KeyCredential& c : credentials) {
        FidoStatement s;
        // The range constructor widens one byte at a time, so it is right for ASCII names only. A
        // two-byte UTF-8 letter would turn into two wide characters.
        s.userName = std::wstring(c.userName.begin(), c.userName.end());
        s.credentialId = c.credentialId;
        s.hmacSecret = c.hmacSecret;
        statements.push_back(std::move(s));
    }
    return statements;
}

// Reduces the statements to their ids, so one vector comparison checks the count, the order and
// the identity of what was kept.
std::vector<Bytes> CredentialIds(const std::vector<FidoStatement>& statements) {
    std::vector<Bytes> ids;
    for (const FidoStatement& s : statements) ids.push_back(s.credentialId);
    return ids;
}

class AccountFilterTest : public FidoStepTest {
protected:
    // Calls the filter with the insecure-TLS flag off. The server has a default because only the
    // empty-server case needs another value; a test that needs the flag on must call
    // FilterStatementsByServer itself.
    HRESULT Filter(std::vector<FidoStatement>& statements, std::wstring& error,
                   const std::wstring& server = kServerSetting) {
        return FilterStatementsByServer(server, false, statements, error);
    }
};

TEST_F(AccountFilterTest, NoStatementsSendsNothingAndLogsNothing) {
    std::vector<FidoStatement> statements;
    // A marker text rather than an empty string: it shows that the filter neither sets nor clears
    // the caller's error on this path.
    std::wstring error = L"untouched";
    EXPECT_EQ(S_OK, Filter(statements, error));
    EXPECT_EQ(L"untouched", error);
    // With no ids to ask about the filter must return before it opens the pipe. No reply is queued
    // here, so a connection would also find nothing to read.
    EXPECT_EQ(0u, ambrel_.ConnectionCount());
    EXPECT_TRUE(NewLogLines().empty());
}

TEST_F(AccountFilterTest, SendsTheBase64IdsInTheKeysOrder) {
    ambrel_.Queue(ambrel::Line(AllEligible({kCredAText, kCredBText, kCredCText})));
    std::vector<FidoStatement> statements = Statements({CredA(), CredB(), CredC()});
    std::wstring error;
    // Called directly because Filter() fixes the TLS flag to false, and the request has to show it
    // as true.
    ASSERT_EQ(S_OK, FilterStatementsByServer(L"https://enroll.test", true, statements, error));
    const std::vector<std::string> requests = ambrel_.Requests();
    // Stops the test here if nothing was sent, since requests[0] below would then read past the
    // end. The comparison covers the whole line: field order, id order and the closing line feed.
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("{\"cmd\":\"filteraccounts\",\"server\":\"https://enroll.test\",\"insecureTls\":true,"
              "\"credIds\":[\"AQID\",\"BAUG\",\"BwgJ\"]}\n",
              requests[0]);
}

TEST_F(AccountFilterTest, AllEligibleKeepsEveryStatementAndLogsNothing) {
    ambrel_.Queue(ambrel::Line(AllEligible({kCredAText, kCredBText})));
    std::vector<FidoStatement> statements = Statements({CredA(), CredB()});
    std::wstring error = L"untouched";
    EXPECT_EQ(S_OK, Filter(statements, error));
    ASSERT_EQ((std::vector<Bytes>{kCredA, kCredB}), CredentialIds(statements));
    // The id alone would not show that the secret survived. A kept statement must still hold its
    // hmac-secret output, because arming sends it later.
    EXPECT_EQ(kHmacA, statements[0].hmacSecret);
    EXPECT_EQ(L"untouched", error);
    EXPECT_TRUE(NewFidoPinLines().empty());
}

// Every way the card service can fail to give a verdict: all statements stay,
// the caller's error text stays, and the WARN line names the reason.
struct FailOpenCase {
    const char* name;
    bool running;
    std::wstring server;
    // Empty means that no reply is queued, for the cases that end before an answer could be read.
    std::string reply;
    // The text expected between the parentheses of the WARN line. It never reaches the caller's
    // error string.
    std::wstring reason;
};
// GoogleTest finds this overload through the argument's type and prints the case name in a failure
// instead of the raw bytes of the struct.
void PrintTo(const FailOpenCase& c, std::ostream* os) { *os << c.name; }

class AccountFilterFailOpenTest : public AccountFilterTest,
                                  public ::testing::WithParamInterface<FailOpenCase> {};

TEST_P(AccountFilterFailOpenTest, OffersEveryStatement) {
    const FailOpenCase& c = GetParam();
    if (!c.running) ambrel_.Stop();
    if (!c.reply.empty()) ambrel_.Queue(ambrel::Line(c.reply));
    std::vector<FidoStatement> statements = Statements({CredA(), CredB()});
    std::wstring error = L"untouched";

    // A check that could not be made is no refusal: the result is S_OK and sign-in goes on with
    // the full list.
    EXPECT_EQ(S_OK, Filter(statements, error, c.server));

    ASSERT_EQ((std::vector<Bytes>{kCredA, kCredB}), CredentialIds(statements));
    EXPECT_EQ(kHmacB, statements[1].hmacSecret);
    EXPECT_EQ(L"untouched", error);
    const std::vector<LogLine> lines = NewFidoPinLines();
    // back() on an empty vector is undefined, so the test stops here if nothing was logged. Only
    // the last line is compared, which leaves room for other lines before it.
    ASSERT_FALSE(lines.empty());
    // The log is compared as UTF-8 while the reasons are wide strings. Some of them contain a dash
    // outside ASCII, so they need a real conversion and not a narrowing copy.
    const std::string expected = "fidopin(begin): could not check which of this key's 2 "
                                 "account(s) can sign in here (" +
                                 Utf16ToUtf8(c.reason) + ") - offering all of them.";
    EXPECT_EQ((LogLine{"WARN", expected}), lines.back());
}

// The cases go from no request at all, through a refusal, to answers that cannot be used.
// FewerRows answers one id of two. RowWithoutStatus has a complete second row, yet one incomplete
// row spoils the whole answer. The lambda turns each case name into the test's name, so names must
// be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccountFilterFailOpenTest,
    ::testing::Values(
        FailOpenCase{"EmptyServer", true, L"", "", L"no sign-in server is configured"},
        FailOpenCase{"NotRunning", false, kServerSetting, "", L"the card service is not running"},
        FailOpenCase{"Refused", true, kServerSetting,
                     "{\"ok\":false,\"error\":\"server offline\"}", L"server offline"},
        FailOpenCase{"RefusedWithoutSentence", true, kServerSetting, "{\"ok\":false}",
                     L"the accounts on this key could not be checked"},
        FailOpenCase{"NoResults", true, kServerSetting, "{\"ok\":true}",
                     L"the card service gave an invalid answer while checking this key's "
                     L"accounts — try again"},
        FailOpenCase{"FewerRows", true, kServerSetting,
                     FilterReply({{kCredAText, true, "OK"}}),
                     L"the accounts on this key were only partly checked"},
        FailOpenCase{"RowWithoutStatus", true, kServerSetting,
                     "{\"ok\":true,\"results\":[{\"credId\":\"AQID\",\"eligible\":true},"
                     "{\"credId\":\"BAUG\",\"eligible\":true,\"status\":\"OK\"}]}",
                     L"the card service gave an incomplete answer while checking this key's "
                     L"accounts — try again"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountFilterTest, AVerdictThatMissesAnIdOffersEveryStatement) {
    // As many rows as ids, but one id repeated and the other never answered.
    ambrel_.Queue(ambrel::Line(FilterReply({{kCredAText, false, "NoHmacSecret"},
                                            {kCredAText, false, "NoHmacSecret"}})));
    std::vector<FidoStatement> statements = Statements({CredA(), CredB()});
    std::wstring error = L"untouched";
    // Two rows for two ids would pass a plain count check, though B has no verdict. Both rows say
    // not eligible, so acting on them could shut out an account the server never ruled on.
    EXPECT_EQ(S_OK, Filter(statements, error));
    ASSERT_EQ((std::vector<Bytes>{kCredA, kCredB}), CredentialIds(statements));
    EXPECT_EQ(kHmacA, statements[0].hmacSecret);
    EXPECT_EQ(L"untouched", error);
    EXPECT_EQ((std::vector<LogLine>{
                  {"WARN", "fidopin(begin): the server's verdict did not cover every credential "
                           "on this key - offering all 2 account(s) rather than guessing."}}),
              NewFidoPinLines());
}

TEST_F(AccountFilterTest, IdsMatchByContentNotCaseInsensitively) {
    // "aqid" is not "AQID": the first statement has no verdict.
    ambrel_.Queue(ambrel::Line(FilterReply({{"aqid", false, "NoHmacSecret"},
                                            {kCredBText, false, "NoHmacSecret"}})));
    std::vector<FidoStatement> statements = Statements({CredA(), CredB()});
    std::wstring error;
    // If ids were compared ignoring case, both statements would be turned down and the call would
    // end in E_ACCESSDENIED. S_OK with two statements left shows that the verdict was treated as
    // incomplete.
    EXPECT_EQ(S_OK, Filter(statements, error));
    EXPECT_EQ(2u, statements.size());
}

// The verdicts in the key's order would read turned down, kept, kept: taken
// by position they would keep B and C.
TEST_F(AccountFilterTest, RowsInAnotherOrderStillKeepTheKeysOrder) {
    ambrel_.Queue(ambrel::Line(FilterReply({{kCredCText, false, "UnknownCredential"},
                                            {kCredAText, true, "OK"},
                                            {kCredBText, true, "OK"}})));
    std::vector<FidoStatement> statements = Statements({CredA(), CredB(), CredC()});
    std::wstring error;
    EXPECT_EQ(S_OK, Filter(statements, error));
    ASSERT_EQ((std::vector<Bytes>{kCredA, kCredB}), CredentialIds(statements));
    // Checks that each secret stayed with its own id while the list was shortened. Moving ids and
    // secrets separately could pair A's id with another key's output.
    EXPECT_EQ(kHmacA, statements[0].hmacSecret);
    EXPECT_EQ(kHmacB, statements[1].hmacSecret);
    EXPECT_EQ((std::vector<LogLine>{{"INFO", "fidopin(begin): 2 of this key's 3 account(s) can "
                                             "sign in here - offering only those."}}),
              NewFidoPinLines());
}

TEST_F(AccountFilterTest, KeepsOnlyTheEligibleAndDropsTheOthersSecrets) {
    // The survivor is the middle one, so statements are dropped both before and after it, and B
    // ends up at index 0 instead of 1.
    ambrel_.Queue(ambrel::Line(FilterReply({{kCredAText, false, "UnknownCredential"},
                                            {kCredBText, true, "OK"},
                                            {kCredCText, false, "NoHmacSecret"}})));
    std::vector<FidoStatement> statements = Statements({CredA(), CredB(), CredC()});
    std::wstring error = L"untouched";
    // The watch looks for byte strings, so the raw secrets are copied into std::string first.
    const std::string hmacA(kHmacA.begin(), kHmacA.end());
    const std::string hmacC(kHmacC.begin(), kHmacC.end());

    // The watch starts after the statements are built and stops right after the call, so only
    // memory released by the filter itself counts. Starting it earlier would also catch copies
    // freed by the test's own setup.
    FreedMemoryWatch watch({hmacA, hmacC});
    const HRESULT hr = Filter(statements, error);
    EXPECT_EQ(std::vector<std::string>{}, watch.Stop()) << "a turned-down hmac-secret output was released unzeroed";

    EXPECT_EQ(S_OK, hr);
    ASSERT_EQ(1u, statements.size());
    EXPECT_EQ(kCredB, statements[0].credentialId);
    EXPECT_EQ(kHmacB, statements[0].hmacSecret);
    EXPECT_EQ(L"untouched", error);
    EXPECT_EQ((std::vector<LogLine>{{"INFO", "fidopin(begin): 1 of this key's 3 account(s) can "
                                             "sign in here - offering only those."}}),
              NewFidoPinLines());
}

TEST_F(AccountFilterTest, StatementsWithOneIdTakeTheFirstRowForIt) {
    // Both statements carry id A; the first row for A turns it down, so the
    // later eligible row for A never counts.
    ambrel_.Queue(ambrel::Line(FilterReply({{kCredAText, false, "NoHmacSecret"},
                                            {kCredAText, true, "OK"}})));
    KeyCredential second = CredA("alice2@corp.test");
    // The same id with a different user and secret: the statements can be told apart, but the
    // lookup by id gives both the same row.
    second.hmacSecret = kHmacB;
    std::vector<FidoStatement> statements = Statements({CredA(), second});
    std::wstring error;
    // Every id has a verdict here, so this is a complete refusal and not the case where all
    // statements are offered.
    EXPECT_EQ(E_ACCESSDENIED, Filter(statements, error));
    EXPECT_TRUE(statements.empty());
    EXPECT_EQ(ServerReasonText(L"NoHmacSecret"), error);
}

// A complete verdict that turns every credential down: the highest-ranked
// reason is reported, the earliest among equals.
struct RankingCase {
    const char* name;
    // One status per credential, in the key's order. At most three, because the test takes its
    // credentials and ids from lists of three.
    std::vector<std::string> statuses;
    // The server's code as it appears in the log. It is kept apart from the sentence because an
    // unknown code is logged by name while the user sees a general text.
    std::string reported;
    std::wstring sentence;
};
void PrintTo(const RankingCase& c, std::ostream* os) { *os << c.name; }

class AccountFilterRankingTest : public AccountFilterTest,
                                 public ::testing::WithParamInterface<RankingCase> {};

TEST_P(AccountFilterRankingTest, ReportsTheBestReason) {
    const RankingCase& c = GetParam();
    const std::vector<KeyCredential> all = {CredA(), CredB(), CredC()};
    const std::vector<std::string> ids = {kCredAText, kCredBText, kCredCText};
    // Takes as many credentials from the front as there are statuses: two statuses use A and B.
    std::vector<KeyCredential> credentials(all.begin(), all.begin() + c.statuses.size());
    std::vector<Verdict> verdicts;
    // Every row is marked not eligible and every id gets one, so the verdict is complete and the
    // filter has to choose a reason.
    for (size_t i = 0; i < c.statuses.size(); ++i) verdicts.push_back({ids[i], false, c.statuses[i]});
    ambrel_.Queue(ambrel::Line(FilterReply(verdicts)));
    std::vector<FidoStatement> statements = Statements(credentials);
    std::wstring error;

    std::vector<std::string> secrets;
    // Watches only the secrets handed to the filter in this case. All of them are turned down, so
    // none may be left in released memory.
    for (const KeyCredential& k : credentials)
        secrets.emplace_back(k.hmacSecret.begin(), k.hmacSecret.end());
    FreedMemoryWatch watch(secrets);
    const HRESULT hr = Filter(statements, error);
    EXPECT_EQ(std::vector<std::string>{}, watch.Stop()) << "a turned-down hmac-secret output was released unzeroed";

    // This result separates a real refusal from a failed check, which returns S_OK and keeps the
    // list.
    EXPECT_EQ(E_ACCESSDENIED, hr);
    EXPECT_TRUE(statements.empty());
    EXPECT_EQ(c.sentence, error);
    EXPECT_EQ((std::vector<LogLine>{
                  {"WARN", "fidopin(begin): none of this key's " +
                               std::to_string(c.statuses.size()) +
                               " credential(s) can sign in here - reporting '" + c.reported +
                               "'."}}),
              NewFidoPinLines());
}

// HighestWins puts the winner second, so taking the first status would fail. Revoked and Expired
// are both unknown and rank equal, so the earlier one is named. In LetterCaseCounts "nohmacsecret"
// counts as an unknown code and loses to UnknownCredential, although the correctly spelled code
// beats it in the first case. MiddleRanks places the winner between two lower ones.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccountFilterRankingTest,
    ::testing::Values(
        RankingCase{"HighestWins",
                    {"UnknownCredential", "NoHmacSecret", "NoHmacSecret"},
                    "NoHmacSecret",
                    L"this security key's passkey was not registered for Windows sign-in - "
                    L"register it again with PRF/hmac-secret enabled"},
        RankingCase{"UnknownCodesNameTheFirst",
                    {"Revoked", "Expired"},
                    "Revoked",
                    L"this security key cannot sign in on this PC"},
        RankingCase{"LetterCaseCounts",
                    {"nohmacsecret", "UnknownCredential"},
                    "UnknownCredential",
                    L"this security key is not registered on this sign-in server (or it has "
                    L"been revoked)"},
        RankingCase{"MiddleRanks",
                    {"AmbiguousCredential", "NoActiveDirectoryDomain", "UnknownCredential"},
                    "NoActiveDirectoryDomain",
                    L"this security key is not linked to a domain account - ask your "
                    L"administrator to link it"},
        RankingCase{"OneStatement",
                    {"UnsupportedKeyAlgorithm"},
                    "UnsupportedKeyAlgorithm",
                    L"this security key's passkey does not use the algorithm Windows sign-in "
                    L"requires - register it again for logon"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
