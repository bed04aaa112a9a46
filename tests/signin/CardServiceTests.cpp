// The card-service control pipe client against the card service stand-in,
// over the real Wine named pipe.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AmbrelStandin.h"
#include "CardService.h"
#include "FreedMemoryWatch.h"
#include "SecureWipe.h"
#include "StackResidue.h"
#include "LogLines.h"
#include "LogTurn.h"

namespace {

using ambrel::Answer;

// The codes the client returns before any byte of the request is sent. The low word of kBusy,
// 0xE7, is 231, the same number the busy log line prints as "last gle=231".
constexpr HRESULT kNotRunning = static_cast<HRESULT>(0x80070426);
constexpr HRESULT kBusy = static_cast<HRESULT>(0x800700E7);
// Put into the error text before a call. CardServiceTransact writes the error text when it fails
// and leaves it alone on S_OK, so finding this marker afterwards proves that a successful call did
// not touch it.
const std::wstring kUntouched = L"(untouched)";
// One sentence covers each way an exchange can end without a usable line once the request has gone
// out: silence, a hang-up before the line feed, an empty line, a line that is too long, or one
// that comes too slowly. All of them return E_FAIL.
const std::wstring kNoResponse = L"the card service did not respond";

// --- Log folder of this program -------------------------------------------------

std::wstring UsePrivateLogFolder() {
    // GetTempPathW gives a path that ends in a backslash, so the folder name is appended without
    // one. CreateDirectoryW fails when an earlier run left the folder there, and that result is
    // ignored on purpose of reuse: the folder is wanted either way.
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    const std::wstring folder = std::wstring(temp) + L"seldorn-card-service-tests";
    CreateDirectoryW(folder.c_str(), nullptr);
    // Redirects the log for this process only. The tests look for the file under this folder, so
    // the variable has to be set before the client first works out its log path.
    SetEnvironmentVariableW(L"ProgramData", folder.c_str());
    return folder;
}
// Initialising this constant is what runs the redirection. It happens during static
// initialisation, before the first test body, and the path is kept because KinterraLog and SetUp
// build the log's file name from it.
const std::wstring kProgramData = UsePrivateLogFolder();

std::string KinterraLog() {
    return logtest::ReadLogInItsTurn(kProgramData + L"\\Seldorn\\Logs\\Kinterra.log");
}

using logtest::LogLine;
using logtest::ParseLogLines;

// An empty string passes as well. Where a test must tell a zeroed request from one that was merely
// cleared, it compares the size too.
bool AllZero(const std::string& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

// The tick count advances in steps of some 10 to 16 ms, so a wait can measure slightly short. The
// lower bounds in the tests allow for that, such as 190 for a 200 ms time-out or 2990 for one of
// 3000 ms.
ULONGLONG MsSince(ULONGLONG start) { return GetTickCount64() - start; }

class CardServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The file of earlier tests and runs would otherwise reach the
        // rotation size and move away mid-test.
        const std::wstring log = kProgramData + L"\\Seldorn\\Logs\\Kinterra.log";
        // The results are ignored because the files may not exist. The start offset is measured
        // after the deletion, so if a file could not be deleted its old lines are still skipped.
        DeleteFileW(log.c_str());
        DeleteFileW((log + L".1").c_str());
        logStart_ = KinterraLog().size();
    }
    void TearDown() override { ambrel_.Stop(); }

    // The size check is needed because substr throws when its start lies past the end, which would
    // happen if the log had become shorter than it was at SetUp.
    std::string NewLogText() const {
        const std::string text = KinterraLog();
        return text.size() > logStart_ ? text.substr(logStart_) : std::string();
    }
    // Tests compare this whole list, so an extra line fails them just as a missing or reworded one
    // does. An empty list states that the call logged nothing.
    std::vector<LogLine> NewLogLines() const { return ParseLogLines(NewLogText()); }

    ambrel::AmbrelStandin ambrel_;
    size_t logStart_ = 0;
};

// --- Transport ------------------------------------------------------------------

const std::string kStatusLine = "{\"cmd\":\"status\"}\n";

class CardServiceTransport : public CardServiceTest {};

// With no pipe at all, the first attempt decides the outcome. The read time-out of 5000 ms plays
// no part, hence the bound of one second.
TEST_F(CardServiceTransport, NotRunningFailsAtOnceAndLeavesTheRequest) {
    std::string request = kStatusLine;
    // Filled beforehand so that the comparison with an empty string shows the client cleared it; a
    // reply that started empty would prove nothing.
    std::string reply = "stale";
    std::wstring error;
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(CardServiceTransact(request, reply, 5000, error), kNotRunning);
    EXPECT_LT(MsSince(start), 1000u);
    EXPECT_EQ(error, L"the card service is not running");
    EXPECT_EQ(request, kStatusLine);
    EXPECT_EQ(reply, "");
    EXPECT_EQ(NewLogLines(),
              (std::vector<LogLine>{
                  {"ERROR", "ambrelctl: pipe not found - Ambrel service not running?"}}));
}

// The wait for a free pipe has its own limit of 10000 ms, separate from the 5000 ms passed in,
// which covers the reading. A result after about 5 s would therefore mean that the two had been
// mixed up.
TEST_F(CardServiceTransport, BusyForTheWholeDeadlineFailsAsBusyAndLeavesTheRequest) {
    ambrel_.StartBusy();
    std::string request = kStatusLine;
    std::string reply;
    std::wstring error;
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(CardServiceTransact(request, reply, 5000, error), kBusy);
    const ULONGLONG elapsed = MsSince(start);
    EXPECT_GE(elapsed, 9900u);
    EXPECT_LT(elapsed, 12000u);
    EXPECT_EQ(error, L"the card service is busy; try again");
    // The request is zeroed only once sending has begun. Here no pipe was ever opened, so the
    // caller gets its line back unchanged and could use it again.
    EXPECT_EQ(request, kStatusLine);
    EXPECT_EQ(NewLogLines(),
              (std::vector<LogLine>{
                  {"ERROR", "ambrelctl: no free pipe instance after 10000ms (last gle=231)"}}));
}

// The client needs to read and write, so opening a pipe made for one direction is refused with
// code 5. Unlike busy, that is not retried, and the code comes back as an HRESULT: 5 becomes
// 0x80070005, which is E_ACCESSDENIED.
TEST_F(CardServiceTransport, OtherOpenErrorFailsAtOnceWithItsCodeAndLeavesTheRequest) {
    ambrel_.StartInboundOnly();
    std::string request = kStatusLine;
    std::string reply;
    std::wstring error;
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(CardServiceTransact(request, reply, 5000, error), E_ACCESSDENIED);
    EXPECT_LT(MsSince(start), 1000u);
    EXPECT_EQ(error, L"could not reach the card service");
    EXPECT_EQ(request, kStatusLine);
    EXPECT_EQ(NewLogLines(),
              (std::vector<LogLine>{{"ERROR", "ambrelctl: CreateFile(pipe) failed gle=5"}}));
}

// Any local user can create the pipe's name while the card service is down,
// and the requests carry the PIN and hmac-secret outputs: only a pipe that a
// service account or the administrators own gets a byte of the request.
struct OwnerCase {
    const char* name;
    std::wstring sddl;  // of the stand-in's pipe; empty: no security descriptor
    const char* shown;  // nullptr: trusted; else the owner the log line names
};

class PipeOwner : public CardServiceTest, public ::testing::WithParamInterface<OwnerCase> {};

// The expected owner text selects the branch. Without one, the exchange must complete silently;
// with one, the client must connect, look at the owner and hang up before it writes.
TEST_P(PipeOwner, OnlyAServiceAccountOrTheAdministratorsGetTheRequest) {
    const OwnerCase& c = GetParam();
    ambrel_.SetOwner(c.sddl);
    // Queued for the refused owners too. If the client did send to one of them, it would get a
    // good answer and the test would fail on S_OK, not on some unrelated time-out.
    ambrel_.Queue(ambrel::Line(R"({"ok":true})"));
    ambrel_.Start();
    std::string request = kStatusLine;
    std::string reply;
    std::wstring error = kUntouched;
    const HRESULT hr = CardServiceTransact(request, reply, 5000, error);

    if (!c.shown) {
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(reply, R"({"ok":true})");
        EXPECT_EQ(error, kUntouched);
        EXPECT_EQ(ambrel_.Requests(), std::vector<std::string>{kStatusLine});
        EXPECT_EQ(NewLogLines(), std::vector<LogLine>{});
        return;
    }
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_INVALID_OWNER));
    // E_ACCESSDENIED already stands for a refusal by the card service and for an open that failed
    // with code 5. A code of its own keeps a wrong owner distinguishable from both.
    EXPECT_NE(hr, E_ACCESSDENIED);
    EXPECT_EQ(error, L"could not reach the card service");
    EXPECT_EQ(request, kStatusLine) << "nothing was written, so nothing is zeroed";
    EXPECT_EQ(reply, "");
    ambrel_.Stop();
    EXPECT_EQ(ambrel_.Requests(), std::vector<std::string>{});
    EXPECT_EQ(NewLogLines(),
              (std::vector<LogLine>{{"ERROR", std::string("ambrelctl: pipe owner ") + c.shown +
                                                  " is not a service account - the request "
                                                  "is not sent"}}));
}

// The log names an owner by its SID, so "O:BU" appears as S-1-5-32-545. Service SIDs are
// recognised by their beginning, S-1-5-80. The last case has the 80 in the same place but under
// authority 2 instead of 5, so a check that looked at the 80 alone would let it through.
INSTANTIATE_TEST_SUITE_P(
    Owners, PipeOwner,
    ::testing::Values(
        OwnerCase{"LocalSystem", L"O:SY", nullptr},
        OwnerCase{"LocalService", L"O:LS", nullptr},
        OwnerCase{"NetworkService", L"O:NS", nullptr},
        OwnerCase{"Administrators", L"O:BA", nullptr},
        OwnerCase{"ServiceSid",
                  L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", nullptr},
        OwnerCase{"NoOwner", L"", "none"},
        OwnerCase{"Users", L"O:BU", "S-1-5-32-545"},
        OwnerCase{"Everyone", L"O:WD", "S-1-1-0"},
        OwnerCase{"LocalUser", L"O:S-1-5-21-1004336348-1177238915-682003330-1001",
                  "S-1-5-21-1004336348-1177238915-682003330-1001"},
        OwnerCase{"EightyUnderAnotherAuthority", L"O:S-1-2-80-1", "S-1-2-80-1"}),
    [](const ::testing::TestParamInfo<OwnerCase>& info) { return info.param.name; });

// Not-found on the first attempt means that the service is not running, but after a busy pipe it
// is taken for a restart and retried. Here the pipe is busy until 700 ms, absent until about 1600
// ms, and then answers.
TEST_F(CardServiceTransport, NotFoundAfterBusyIsRetriedUntilThePipeComesBack) {
    ambrel_.StartBusy();
    ambrel_.Queue(ambrel::Line(R"({"ok":true})"));
    std::thread restart([this] {
        Sleep(700);
        ambrel_.Stop();  // the pipe is gone for a while: the client sees not-found
        Sleep(900);
        ambrel_.Start();
    });
    std::string request = kStatusLine;
    std::string reply;
    std::wstring error = kUntouched;
    const ULONGLONG start = GetTickCount64();
    const HRESULT hr = CardServiceTransact(request, reply, 5000, error);
    const ULONGLONG elapsed = MsSince(start);
    restart.join();
    EXPECT_EQ(hr, S_OK);
    // The pipe returns no sooner than 700 + 900 = 1600 ms after the thread began, and the clock
    // was read slightly later than that. 1500 leaves room for the difference while still showing
    // that the client waited through the gap.
    EXPECT_GE(elapsed, 1500u);
    EXPECT_EQ(reply, R"({"ok":true})");
    EXPECT_EQ(error, kUntouched);
    EXPECT_TRUE(AllZero(request));
    EXPECT_EQ(NewLogLines(), std::vector<LogLine>{});
}

// The pipe is busy at first and then disappears for good. Having been busy once decides the
// result, so the caller gets kBusy at the 10 s limit and not kNotRunning, while the log shows the
// last code seen, 2 for not found.
TEST_F(CardServiceTransport, NotFoundAfterBusyFailsAsBusyAtTheDeadline) {
    ambrel_.StartBusy();
    std::thread vanish([this] {
        Sleep(500);
        ambrel_.Stop();
    });
    std::string request = kStatusLine;
    std::string reply;
    std::wstring error;
    const ULONGLONG start = GetTickCount64();
    const HRESULT hr = CardServiceTransact(request, reply, 5000, error);
    const ULONGLONG elapsed = MsSince(start);
    vanish.join();
    EXPECT_EQ(hr, kBusy);
    EXPECT_GE(elapsed, 9900u);
    EXPECT_LT(elapsed, 12000u);
    EXPECT_EQ(error, L"the card service is busy; try again");
    EXPECT_EQ(request, kStatusLine);
    EXPECT_EQ(NewLogLines(),
              (std::vector<LogLine>{
                  {"ERROR", "ambrelctl: no free pipe instance after 10000ms (last gle=2)"}}));
}

struct ReplyCase {
    const char* name;
    Answer answer;
    DWORD readTimeoutMs;
    HRESULT hr;
    std::string reply;     // expected on S_OK
    ULONGLONG minMs;
    ULONGLONG maxMs;
};
// googletest calls this when it prints a parameter. Without it, a failing case would be shown as a
// dump of the struct's bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// Delays the start of the line but not the bytes after it, which separates a slow first byte from
// a slow line.
Answer FirstByteAfter(DWORD delayMs, std::string json) {
    Answer answer = ambrel::Line(std::move(json));
    answer.firstByteDelayMs = delayMs;
    return answer;
}

const std::string kPaddedOk = R"({"ok":true,"pad":"0123456789abcdef"})";

// The time-out covers the whole line, not each byte. A maxMs well below readTimeoutMs demands that
// the client give up at once: a hang-up with 30000 ms allowed must be noticed within 3000. Where
// the answer pauses for 1500 ms, a maximum of 1300 shows that the client left before the next byte
// came. For length, 65535 bytes before the line feed are accepted and 65536 without one are not.
std::vector<ReplyCase> ReplyCases() {
    return {
        {"CrLfEndingKeepsTheCarriageReturn", ambrel::CrLfLine(R"({"ok":true})"), 5000, S_OK,
         "{\"ok\":true}\r", 0, 5000},
        // Read a byte at a time, the line takes seconds even when sent at once.
        {"LineOf65535BytesIsAccepted", ambrel::LineOfLength(65535), 60000, S_OK,
         std::string(65535, 'a'), 0, 60000},
        {"UnendedLineIsCutAt65536Bytes", ambrel::UnendedOfLength(65536), 120000, E_FAIL, "", 0,
         60000},
        {"LineFeedFirstIsAnEmptyReply", ambrel::Line(""), 5000, E_FAIL, "", 0, 3000},
        {"ClosedWithoutLineFeed", ambrel::ClosedWithoutLineFeed(R"({"ok":true})"), 30000, E_FAIL,
         "", 0, 3000},
        {"SilentFailsAfterOneTimeOut", ambrel::Silent(), 200, E_FAIL, "", 190, 2000},
        // 39 bytes, 40 ms apart: each byte, and the whole line, within the time-out.
        {"SlowLineWithinTheTimeOut", ambrel::SlowLine(kPaddedOk, 40), 10000, S_OK, kPaddedOk,
         1000, 10000},
        // 300 ms apart: each byte within the time-out, the whole line (about
        // 11 s) far past it, so the exchange ends after one time-out.
        {"TrickleEachByteWithinTheTimeOutButNotTheWholeLine", ambrel::SlowLine(kPaddedOk, 300),
         1000, E_FAIL, "", 990, 6000},
        {"FirstByteLaterThanTheTimeOut", FirstByteAfter(1500, R"({"ok":true})"), 200, E_FAIL, "",
         190, 1300},
        {"PauseInsideTheLineLongerThanTheTimeOut", ambrel::SlowLine(R"({"ok":true})", 1500), 200,
         E_FAIL, "", 190, 1300},
    };
}

class CardServiceReplyLine : public CardServiceTest,
                             public ::testing::WithParamInterface<ReplyCase> {};

// Whatever becomes of the reply, the request has been sent by then and must come back zeroed. The
// size is compared as well, since the bytes are overwritten in place and the string is not
// shortened.
TEST_P(CardServiceReplyLine, ReadsOrRefusesTheLineAndZeroesTheRequest) {
    const ReplyCase& c = GetParam();
    ambrel_.Queue(c.answer);
    ambrel_.Start();
    std::string request = kStatusLine;
    std::string reply;
    std::wstring error = kUntouched;

    const ULONGLONG start = GetTickCount64();
    const HRESULT hr = CardServiceTransact(request, reply, c.readTimeoutMs, error);
    const ULONGLONG elapsed = MsSince(start);
    ambrel_.Stop();

    EXPECT_EQ(hr, c.hr);
    EXPECT_GE(elapsed, c.minMs);
    EXPECT_LT(elapsed, c.maxMs);
    EXPECT_EQ(request.size(), kStatusLine.size());
    EXPECT_TRUE(AllZero(request));
    EXPECT_EQ(ambrel_.Requests(), std::vector<std::string>{kStatusLine});
    // The accepted and refused cases differ in what they may leave behind: a success writes
    // neither error nor log line, a failure hands over no part of the line it had read.
    if (c.hr == S_OK) {
        EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(error, kUntouched);
        EXPECT_EQ(NewLogLines(), std::vector<LogLine>{});
    } else {
        EXPECT_EQ(reply, "");
        EXPECT_EQ(error, kNoResponse);
        EXPECT_EQ(NewLogLines(),
                  (std::vector<LogLine>{{"ERROR", "ambrelctl: no/incomplete response"}}));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CardServiceReplyLine, ::testing::ValuesIn(ReplyCases()),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(CardServiceTransport, RequestLargerThanThePipeBufferIsWrittenWhole) {
    ambrel_.Queue(ambrel::Line(R"({"ok":true})"));
    ambrel_.Start();
    const std::string original = "{\"cmd\":\"status\",\"pad\":\"" + std::string(300000, 'p') + "\"}\n";
    std::string request = original;
    std::string reply;
    std::wstring error;
    EXPECT_EQ(CardServiceTransact(request, reply, 5000, error), S_OK);
    ambrel_.Stop();
    EXPECT_EQ(ambrel_.Requests(), std::vector<std::string>{original});
    EXPECT_EQ(request.size(), original.size());
    EXPECT_TRUE(AllZero(request));
}

// A card service that accepts the connection and never reads holds nothing
// past the command's read time-out: not the write of a line that fits in the
// pipe's buffers (once waited for in a flush), nor that of one far larger than
// them (once waited for with no limit). The exchange ends as unanswered.
struct UnreadCase {
    const char* name;
    std::string request;
};
void PrintTo(const UnreadCase& c, std::ostream* os) { *os << c.name; }

class NeverReadingCardService : public CardServiceTest,
                                public ::testing::WithParamInterface<UnreadCase> {};

// Writing and reading share the one time-out. The small line fits in the pipe's buffers, so its
// write can finish and the wait for a reply runs out; the large one cannot be written to its end,
// so the limit has to stop the write itself.
TEST_P(NeverReadingCardService, TheExchangeEndsWithinTheReadTimeOut) {
    const UnreadCase& c = GetParam();
    constexpr DWORD kReadTimeoutMs = 3000;  // "disarm"'s, on LogonUI's thread
    // Ten time-outs: the test's Stop() ends the hold as soon as the call returned.
    ambrel_.Queue(ambrel::NeverReads(30000));
    ambrel_.Start();
    std::string request = c.request;
    std::string reply = "stale";
    std::wstring error = kUntouched;

    const ULONGLONG start = GetTickCount64();
    const HRESULT hr = CardServiceTransact(request, reply, kReadTimeoutMs, error);
    const ULONGLONG elapsed = MsSince(start);
    ambrel_.Stop();

    EXPECT_EQ(hr, E_FAIL);
    EXPECT_GE(elapsed, kReadTimeoutMs - 10);
    EXPECT_LT(elapsed, kReadTimeoutMs + 5000u);
    EXPECT_EQ(error, kNoResponse);
    EXPECT_EQ(reply, "");
    EXPECT_EQ(request.size(), c.request.size());
    // Zeroed although the card service read nothing: what counts is that the client began to
    // write, not that the bytes arrived.
    EXPECT_TRUE(AllZero(request));
    EXPECT_EQ(ambrel_.Requests(), std::vector<std::string>{}) << "the card service read nothing";
    EXPECT_EQ(NewLogLines(),
              (std::vector<LogLine>{{"ERROR", "ambrelctl: no/incomplete response"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, NeverReadingCardService,
    ::testing::Values(UnreadCase{"CommandOnlyLine", kStatusLine},
                      UnreadCase{"LineFarLargerThanThePipeBuffers",
                                 "{\"cmd\":\"status\",\"pad\":\"" + std::string(300000, 'p') +
                                     "\"}\n"}),
    [](const ::testing::TestParamInfo<UnreadCase>& info) { return std::string(info.param.name); });

// A hang-up during the write has its own sentence, different from the one for a missing reply,
// though both return E_FAIL.
TEST_F(CardServiceTransport, FailedWriteZeroesTheRequest) {
    Answer drop;
    drop.dropAfterFirstRead = true;
    ambrel_.Queue(drop);
    ambrel_.Start();
    // Far more than the pipe buffers hold: the write is still going on when
    // the card service hangs up.
    const std::string original = "{\"cmd\":\"status\",\"pad\":\"" + std::string(1 << 20, 'p') + "\"}\n";
    std::string request = original;
    std::string reply;
    std::wstring error;
    EXPECT_EQ(CardServiceTransact(request, reply, 5000, error), E_FAIL);
    EXPECT_EQ(error, L"could not send the request to the card service");
    EXPECT_EQ(request.size(), original.size());
    EXPECT_TRUE(AllZero(request));
    const std::vector<LogLine> lines = NewLogLines();
    // An assertion that ends the test, because the lines below index the first element and would
    // read past an empty list.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "ERROR");
    // The error code depends on the moment at which the pipe broke, so just the text before it is
    // fixed. Zero is excluded because it would mean that the code had been lost before it was
    // logged.
    EXPECT_EQ(lines[0].message.rfind("ambrelctl: failed to write request gle=", 0), 0u)
        << lines[0].message;
    EXPECT_NE(lines[0].message, "ambrelctl: failed to write request gle=0");
}

// --- Request lines ------------------------------------------------------------

TEST(CardServiceRequestLine, CommandOnlyLinesAreSeventeenBytes) {
    // The length counts the line feed: 16 characters of JSON and 1 for the end of the line.
    // "disarm" has as many letters as "status", so its line is equally long.
    CardServiceRequest status("status");
    EXPECT_EQ(status.Finish(), "{\"cmd\":\"status\"}\n");
    EXPECT_EQ(status.Finish().size(), 17u);  // a second Finish adds nothing
    CardServiceRequest disarm("disarm");
    EXPECT_EQ(disarm.Finish(), "{\"cmd\":\"disarm\"}\n");
}

TEST(CardServiceRequestLine, LongMembersGrowTheLineIntact) {
    // Two copies of a 5000-character text push the line past 10000 bytes, so it must grow with
    // members already in it. Members appear in the order of the calls. The wide text is converted
    // to UTF-8 and then escaped: é becomes C3 A9, and the quote gets a backslash.
    CardServiceRequest request("armorprovision");
    const std::string big(5000, 'x');
    request.AddUtf8("a", big);
    request.AddWide("b", L"\x00e9\"");
    request.AddBool("c", false);
    request.AddUtf8Array("d", {"1", big});
    EXPECT_EQ(request.Finish(), "{\"cmd\":\"armorprovision\",\"a\":\"" + big +
                                    "\",\"b\":\"\xC3\xA9\\\"\",\"c\":false,\"d\":[\"1\",\"" + big +
                                    "\"]}\n");
}

// The arguments of one call and the exact line they must give. In the literals, a \x escape takes
// in every hex digit that follows it, so the next character must not be one: in \x00e9rver the r
// ends it.
struct ProvisionLineCase {
    const char* name;
    std::wstring server;
    std::wstring rpId;
    bool insecureTls;
    std::wstring pin;
    std::string line;
};
void PrintTo(const ProvisionLineCase& c, std::ostream* os) { *os << c.name; }

class ProvisionRequestLine : public CardServiceTest,
                             public ::testing::WithParamInterface<ProvisionLineCase> {};

TEST_P(ProvisionRequestLine, IsSentByteForByte) {
    const ProvisionLineCase& c = GetParam();
    ambrel_.Queue(ambrel::Line(R"({"ok":true,"upn":"a@b"})"));
    ambrel_.Start();
    std::wstring upn;
    std::wstring error;
    EXPECT_EQ(CardServiceProvision(c.server, c.rpId, c.insecureTls, c.pin, upn, error), S_OK);
    EXPECT_EQ(ambrel_.Requests(), std::vector<std::string>{c.line});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProvisionRequestLine,
    ::testing::Values(
        ProvisionLineCase{"WithPin", L"https://enrol.corp.example", L"corp.example", true,
                          L"12\"34",
                          "{\"cmd\":\"provision\",\"server\":\"https://enrol.corp.example\","
                          "\"rp\":\"corp.example\",\"authPin\":\"12\\\"34\",\"insecureTls\":true}"
                          "\n"},
        ProvisionLineCase{"EmptyPinLeavesAuthPinOut", L"https://s\x00e9rver", L"", false, L"",
                          "{\"cmd\":\"provision\",\"server\":\"https://s\xC3\xA9rver\","
                          "\"rp\":\"\",\"insecureTls\":false}\n"},
        ProvisionLineCase{"EmptyServerIsSentEmpty", L"", L"rp\\x", false, L"\x0001",
                          "{\"cmd\":\"provision\",\"server\":\"\",\"rp\":\"rp\\\\x\","
                          "\"authPin\":\"\\u0001\",\"insecureTls\":false}\n"}),
    [](const ::testing::TestParamInfo<ProvisionLineCase>& info) {
        return std::string(info.param.name);
    });

// The reply belongs to the case because it needs one result for each id: with a different number
// the call would fail, although the request line had been right.
struct FilterLineCase {
    const char* name;
    std::wstring server;
    bool insecureTls;
    std::vector<std::string> ids;
    std::string reply;
    std::string line;
};
void PrintTo(const FilterLineCase& c, std::ostream* os) { *os << c.name; }

class FilterRequestLine : public CardServiceTest,
                          public ::testing::WithParamInterface<FilterLineCase> {};

TEST_P(FilterRequestLine, IsSentByteForByte) {
    const FilterLineCase& c = GetParam();
    ambrel_.Queue(ambrel::Line(c.reply));
    ambrel_.Start();
    std::vector<FilterAccountRow> rows;
    std::wstring error;
    // The call must succeed for the case to count, so the request is compared after an exchange
    // that ran to its end.
    EXPECT_EQ(CardServiceFilterAccounts(c.server, c.insecureTls, c.ids, rows, error), S_OK);
    EXPECT_EQ(ambrel_.Requests(), std::vector<std::string>{c.line});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterRequestLine,
    ::testing::Values(
        FilterLineCase{"OneId", L"https://enrol.corp.example/", false, {"AQID"},
                       R"({"ok":true,"results":[{"credId":"AQID","eligible":true,"status":"OK"}]})",
                       "{\"cmd\":\"filteraccounts\",\"server\":\"https://enrol.corp.example/\","
                       "\"insecureTls\":false,\"credIds\":[\"AQID\"]}\n"},
        FilterLineCase{"IdsInTheCallersOrder", L"https://s\x00e9", true, {"q+/=", "AQID", "B\"C"},
                       R"({"ok":true,"results":[{"credId":"x","eligible":true,"status":"OK"},)"
                       R"({"credId":"y","eligible":true,"status":"OK"},)"
                       R"({"credId":"z","eligible":true,"status":"OK"}]})",
                       "{\"cmd\":\"filteraccounts\",\"server\":\"https://s\xC3\xA9\","
                       "\"insecureTls\":true,\"credIds\":[\"q+/=\",\"AQID\",\"B\\\"C\"]}\n"}),
    [](const ::testing::TestParamInfo<FilterLineCase>& info) {
        return std::string(info.param.name);
    });

// --- "provision" replies ---------------------------------------------------------

const std::wstring kProvisionInvalid =
    L"the card service gave an invalid answer while setting up this PC — try again";
// The caller gets this when the reply says ok but has no usable upn. The result is E_FAIL, not a
// refusal, since the card service did claim success. The sentences and log lines here are compared
// whole, so new wording in the client needs the same change here.
const std::wstring kProvisionNoAccount = L"the card service did not say which account it set up";
const std::string kMalformedProvisioning = "ambrelctl: malformed provisioning response";
const std::string kProvisionedNoAccount =
    "ambrelctl: provisioning reported success but named no account.";

// On success error is empty and upn is set; in the failing cases it is the other way round. The
// log is part of the expectation, as each reply leads to exactly one line.
struct ProvisionReplyCase {
    const char* name;
    std::string reply;
    HRESULT hr;
    std::wstring upn;
    std::wstring error;
    std::vector<LogLine> log;
};
void PrintTo(const ProvisionReplyCase& c, std::ostream* os) { *os << c.name; }

std::vector<ProvisionReplyCase> ProvisionReplyCases() {
    return {
        {"Accepted", R"({"ok":true,"upn":"alice@corp.example"})", S_OK, L"alice@corp.example",
         L"",
         {{"INFO", "ambrelctl: card provisioned and FIDO-armed for 'alice@corp.example' (armed "
                   "from that tap)."}}},
        {"AcceptedInAnyMemberOrder", "{\"upn\":\"j\\u00f6rg@corp.example\",\"ok\":true}\r", S_OK,
         L"j\x00f6rg@corp.example", L"",
         {{"INFO", "ambrelctl: card provisioned and FIDO-armed for 'j\xC3\xB6rg@corp.example' "
                   "(armed from that tap)."}}},
        {"OkAsQuotedTrueIsMalformed", R"({"ok":"true","upn":"a@b"})", E_FAIL, L"",
         kProvisionInvalid, {{"ERROR", kMalformedProvisioning}}},
        {"OkMissingIsMalformed", R"({"upn":"a@b"})", E_FAIL, L"", kProvisionInvalid,
         {{"ERROR", kMalformedProvisioning}}},
        {"OkNullIsMalformed", R"({"ok":null,"error":"x"})", E_FAIL, L"", kProvisionInvalid,
         {{"ERROR", kMalformedProvisioning}}},
        {"OkOnlyInANestedObjectIsMalformed", R"({"inner":{"ok":true},"upn":"a@b"})", E_FAIL, L"",
         kProvisionInvalid, {{"ERROR", kMalformedProvisioning}}},
        {"EmptyUpn", R"({"ok":true,"upn":""})", E_FAIL, L"", kProvisionNoAccount,
         {{"ERROR", kProvisionedNoAccount}}},
        {"MissingUpn", R"({"ok":true})", E_FAIL, L"", kProvisionNoAccount,
         {{"ERROR", kProvisionedNoAccount}}},
        {"UpnNotAString", R"({"ok":true,"upn":42})", E_FAIL, L"", kProvisionNoAccount,
         {{"ERROR", kProvisionedNoAccount}}},
        {"UpnNotClosed", R"({"ok":true,"upn":"alice@corp)", E_FAIL, L"", kProvisionNoAccount,
         {{"ERROR", kProvisionedNoAccount}}},
        {"RefusedWithItsSentence", R"({"ok":false,"error":"this key is not enrolled"})",
         E_ACCESSDENIED, L"", L"this key is not enrolled",
         {{"WARN", "ambrelctl: provisioning refused (this key is not enrolled)"}}},
        {"RefusedWithoutError", R"({"ok":false})", E_ACCESSDENIED, L"", L"provisioning failed",
         {{"WARN", "ambrelctl: provisioning refused (provisioning failed)"}}},
        {"RefusedWithEmptyError", R"({"ok":false,"error":""})", E_ACCESSDENIED, L"",
         L"provisioning failed", {{"WARN", "ambrelctl: provisioning refused (provisioning failed)"}}},
        {"RefusedWithErrorNotAString", R"({"ok":false,"error":17})", E_ACCESSDENIED, L"",
         L"provisioning failed", {{"WARN", "ambrelctl: provisioning refused (provisioning failed)"}}},
        {"RefusedWithUnclosedErrorKeepsThePartialText", R"({"ok":false,"error":"server unreach)",
         E_ACCESSDENIED, L"", L"server unreach",
         {{"WARN", "ambrelctl: provisioning refused (server unreach)"}}},
        {"OkBeginningWithFalseRefuses", R"({"ok":falsehood,"upn":"a@b"})", E_ACCESSDENIED, L"",
         L"provisioning failed", {{"WARN", "ambrelctl: provisioning refused (provisioning failed)"}}},
    };
}

class ProvisionReply : public CardServiceTest,
                       public ::testing::WithParamInterface<ProvisionReplyCase> {};

TEST_P(ProvisionReply, GivesResultSentenceAndLogLines) {
    const ProvisionReplyCase& c = GetParam();
    ambrel_.Queue(ambrel::Line(c.reply));
    ambrel_.Start();
    // Both outputs start with old text to show that each is overwritten whatever the result. That
    // includes the error on success, which this call empties, while CardServiceTransact leaves it
    // as it was.
    std::wstring upn = L"stale";
    std::wstring error = L"stale";
    EXPECT_EQ(CardServiceProvision(L"https://s", L"rp", false, L"1234", upn, error), c.hr);
    EXPECT_EQ(upn, c.upn);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(NewLogLines(), c.log);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProvisionReply, ::testing::ValuesIn(ProvisionReplyCases()),
                         [](const ::testing::TestParamInfo<ProvisionReplyCase>& info) {
                             return std::string(info.param.name);
                         });

// --- "filteraccounts" replies ------------------------------------------------------

const std::vector<std::string> kTwoIds = {"AQID", "BAUG"};
const std::wstring kFilterInvalid =
    L"the card service gave an invalid answer while checking this key's accounts — try again";
const std::wstring kFilterIncomplete =
    L"the card service gave an incomplete answer while checking this key's accounts — try again";
const std::wstring kFilterDeclined = L"the accounts on this key could not be checked";
// Logged both when results is missing or not an array and when the array is never closed, so a
// reply cut off after a good first row counts as having no results at all.
const std::string kNoResultsArray =
    "ambrelctl: filteraccounts reported success but carried no results array.";
const std::string kBadRow = "ambrelctl: filteraccounts returned a row with no credId/eligible/status.";

std::string Row(const std::string& members) { return "{" + members + "}"; }
const std::string kRowA = Row(R"("credId":"AQID","eligible":true,"status":"OK")");
// Puts one good row first, so that a failure must come from what follows it and shows that the
// good row is not handed over on its own. The argument is pasted in as it stands and may hold more
// than one row: two of them joined by a comma give the reply with three results.
std::string ResultsReply(const std::string& second) {
    return R"({"ok":true,"results":[)" + kRowA + "," + second + "]}";
}

// Has no field for rows because each of these replies fails, and a failed call must deliver none.
struct FilterReplyCase {
    const char* name;
    std::string reply;
    HRESULT hr;
    std::wstring error;
    std::vector<LogLine> log;
};
void PrintTo(const FilterReplyCase& c, std::ostream* os) { *os << c.name; }

// The checks run in a fixed order: ok, then the results array, then the number of results, then
// each row. A bare string in place of a row is still counted, so that reply passes the count of
// two and fails at the row. Unlike in the provision replies, an ok that is missing or quoted is a
// decline with E_ACCESSDENIED here, not a malformed answer.
std::vector<FilterReplyCase> FilterReplyCases() {
    return {
        {"DeclinedWithoutError", R"({"ok":false})", E_ACCESSDENIED, kFilterDeclined,
         {{"WARN", "ambrelctl: filteraccounts declined (the accounts on this key could not be "
                   "checked)"}}},
        {"DeclinedWithItsSentence", R"({"ok":false,"error":"server down"})", E_ACCESSDENIED,
         L"server down", {{"WARN", "ambrelctl: filteraccounts declined (server down)"}}},
        {"OkMissingDeclines", R"({"results":[]})", E_ACCESSDENIED, kFilterDeclined,
         {{"WARN", "ambrelctl: filteraccounts declined (the accounts on this key could not be "
                   "checked)"}}},
        {"OkQuotedDeclines", R"({"ok":"true","error":"quoted"})", E_ACCESSDENIED, L"quoted",
         {{"WARN", "ambrelctl: filteraccounts declined (quoted)"}}},
        {"NoResults", R"({"ok":true})", E_FAIL, kFilterInvalid, {{"ERROR", kNoResultsArray}}},
        {"ResultsIsAnObject", R"({"ok":true,"results":{}})", E_FAIL, kFilterInvalid,
         {{"ERROR", kNoResultsArray}}},
        {"ResultsNeverClosed", R"({"ok":true,"results":[)" + kRowA, E_FAIL, kFilterInvalid,
         {{"ERROR", kNoResultsArray}}},
        {"OneResultForTwoIds", R"({"ok":true,"results":[)" + kRowA + "]}", E_FAIL,
         L"the accounts on this key were only partly checked",
         {{"ERROR", "ambrelctl: filteraccounts answered for 1 of 2 credential(s) - discarding "
                    "the whole verdict."}}},
        {"ThreeResultsForTwoIds", ResultsReply(kRowA + "," + kRowA), E_FAIL,
         L"the accounts on this key were only partly checked",
         {{"ERROR", "ambrelctl: filteraccounts answered for 3 of 2 credential(s) - discarding "
                    "the whole verdict."}}},
        {"EmptyStatus", ResultsReply(Row(R"("credId":"BAUG","eligible":false,"status":"")")),
         E_FAIL, kFilterIncomplete, {{"ERROR", kBadRow}}},
        {"MissingEligible", ResultsReply(Row(R"("credId":"BAUG","status":"OK")")), E_FAIL,
         kFilterIncomplete, {{"ERROR", kBadRow}}},
        {"EligibleQuoted", ResultsReply(Row(R"("credId":"BAUG","eligible":"true","status":"OK")")),
         E_FAIL, kFilterIncomplete, {{"ERROR", kBadRow}}},
        {"EmptyCredId", ResultsReply(Row(R"("credId":"","eligible":true,"status":"OK")")), E_FAIL,
         kFilterIncomplete, {{"ERROR", kBadRow}}},
        {"CredIdNotAString", ResultsReply(Row(R"("credId":7,"eligible":true,"status":"OK")")),
         E_FAIL, kFilterIncomplete, {{"ERROR", kBadRow}}},
        {"RowNotAnObject", ResultsReply(R"("BAUG")"), E_FAIL, kFilterIncomplete,
         {{"ERROR", kBadRow}}},
    };
}

class FilterReply : public CardServiceTest,
                    public ::testing::WithParamInterface<FilterReplyCase> {};

TEST_P(FilterReply, FailsWithItsSentenceAndNoRows) {
    const FilterReplyCase& c = GetParam();
    ambrel_.Queue(ambrel::Line(c.reply));
    ambrel_.Start();
    // Starts with one row, so that finding it empty shows the call cleared the caller's list and
    // did not just add nothing.
    std::vector<FilterAccountRow> rows(1);
    std::wstring error = L"stale";
    EXPECT_EQ(CardServiceFilterAccounts(L"https://s", false, kTwoIds, rows, error), c.hr);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(NewLogLines(), c.log);
}

INSTANTIATE_TEST_SUITE_P(Cases, FilterReply, ::testing::ValuesIn(FilterReplyCases()),
                         [](const ::testing::TestParamInfo<FilterReplyCase>& info) {
                             return std::string(info.param.name);
                         });

class FilterAccounts : public CardServiceTest {};

// The ids are asked for as AQID, BAUG and answered the other way round; the rows must keep the
// answer's order. The reply also varies the order of members, has a space between the rows and
// carries a member nobody reads.
TEST_F(FilterAccounts, DeliversTheRowsInTheReplysOrder) {
    ambrel_.Queue(ambrel::Line(
        R"({"ok":true,"results":[{"status":"UnknownCredential","eligible":false,"credId":"BAUG"},)"
        R"( {"credId":"AQ\u0049D","eligible":true,"status":"Eligible \u00e9"}],"extra":1})"));
    ambrel_.Start();
    std::vector<FilterAccountRow> rows;
    std::wstring error = L"stale";
    ASSERT_EQ(CardServiceFilterAccounts(L"https://s", false, kTwoIds, rows, error), S_OK);
    EXPECT_EQ(error, L"");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].credId, "BAUG");
    EXPECT_FALSE(rows[0].eligible);
    EXPECT_EQ(rows[0].status, L"UnknownCredential");
    EXPECT_EQ(rows[1].credId, "AQID");
    EXPECT_TRUE(rows[1].eligible);
    EXPECT_EQ(rows[1].status, L"Eligible \x00e9");
    // The count is of eligible rows, one here, against the ids asked for. The row that is not
    // eligible is still delivered, with its status as the reason.
    EXPECT_EQ(NewLogLines(),
              (std::vector<LogLine>{
                  {"INFO", "ambrelctl: 1 of 2 credential(s) on this key can sign in here."}}));
}

TEST_F(FilterAccounts, EmptyServerSendsNothing) {
    ambrel_.Start();
    std::vector<FilterAccountRow> rows;
    std::wstring error;
    EXPECT_EQ(CardServiceFilterAccounts(L"", false, kTwoIds, rows, error), E_FAIL);
    EXPECT_EQ(error, L"no sign-in server is configured");
    ambrel_.Stop();
    EXPECT_EQ(ambrel_.ConnectionCount(), 0u);
    EXPECT_EQ(NewLogLines(),
              (std::vector<LogLine>{
                  {"INFO", "ambrelctl: no server configured - accounts cannot be filtered."}}));
}

// An empty list of ids is the caller's mistake, so it gets E_INVALIDARG and no log line, unlike an
// empty server, which is a matter of setup and is logged.
TEST_F(FilterAccounts, NoIdsSendsAndLogsNothing) {
    ambrel_.Start();
    std::vector<FilterAccountRow> rows(1);
    std::wstring error;
    EXPECT_EQ(CardServiceFilterAccounts(L"https://s", false, {}, rows, error), E_INVALIDARG);
    EXPECT_EQ(error, L"no credentials to check");
    EXPECT_TRUE(rows.empty());
    ambrel_.Stop();
    EXPECT_EQ(ambrel_.ConnectionCount(), 0u);
    // Compares the raw text and not the parsed lines, so that even something the parser would not
    // take for a log line is noticed.
    EXPECT_EQ(NewLogText(), "");
}

// --- Transport failures pass through both senders --------------------------------

TEST_F(CardServiceTest, SendersReturnTheTransportFailureUnchanged) {
    std::wstring upn;
    std::wstring error;
    EXPECT_EQ(CardServiceProvision(L"https://s", L"rp", false, L"1234", upn, error), kNotRunning);
    EXPECT_EQ(error, L"the card service is not running");
    std::vector<FilterAccountRow> rows;
    // Emptied between the calls, as both fail with the same sentence; otherwise the text left by
    // the first would satisfy the check on the second.
    error.clear();
    EXPECT_EQ(CardServiceFilterAccounts(L"https://s", false, kTwoIds, rows, error), kNotRunning);
    EXPECT_EQ(error, L"the card service is not running");

    // The answer holds a complete success with a upn but no line feed. Since the line never ended,
    // none of it may be used, and upn has to stay empty.
    ambrel_.Queue(ambrel::ClosedWithoutLineFeed(R"({"ok":true,"upn":"a@b"})"));
    ambrel_.Start();
    EXPECT_EQ(CardServiceProvision(L"https://s", L"rp", false, L"1234", upn, error), E_FAIL);
    EXPECT_EQ(error, kNoResponse);
    EXPECT_EQ(upn, L"");
}

// --- The PIN is never left behind ------------------------------------------------

struct PinOutcome {
    const char* name;
    bool running;
    Answer answer;
    HRESULT hr;
};
void PrintTo(const PinOutcome& c, std::ostream* os) { *os << c.name; }

class ProvisionPin : public CardServiceTest, public ::testing::WithParamInterface<PinOutcome> {};

// The PIN carries a quote so that its escaped form differs from its plain one.
const std::wstring kPin = L"staple\"battery-4711-horse-correct";
// The part after the quote, which escaping does not change. It is therefore found in an escaped
// copy as well as in an unescaped one.
const std::string kPinTail = "battery-4711-horse-correct";
// Long enough that the line outgrows its first buffer after the PIN went in.
const std::wstring kLongServer = L"https://" + std::wstring(152, L's');

// Watches the memory released during one call and then searches the log. The outcome changes which
// path frees the buffers, so the same check is made for success, refusal, a bad reply, no reply
// and no service.
TEST_P(ProvisionPin, NoReleasedBufferAndNoLogLineHoldsIt) {
    const PinOutcome& c = GetParam();
    if (c.running) {
        ambrel_.Queue(c.answer);
        ambrel_.Start();
    }
    std::wstring upn;
    std::wstring error;
    std::vector<std::string> found;
    // Three overlapping views of the PIN within the line: its unchanged end, the piece around the
    // escaped quote, and its start together with the member's name. A buffer that held just the
    // first part of the PIN is still caught by the last of them.
    std::vector<std::string> needles = {kPinTail, "staple\\\"battery", "\"authPin\":\"staple"};
    {
        FreedMemoryWatch watch(std::move(needles));
        EXPECT_EQ(CardServiceProvision(kLongServer, L"rp", false, kPin, upn, error), c.hr);
        // Stopped as soon as the call has returned, so that memory the test frees afterwards is
        // not searched. The result is kept outside the block because the watch ends with it.
        found = watch.Stop();
    }
    EXPECT_EQ(found, std::vector<std::string>{});
    ambrel_.Stop();
    if (c.running) {
        // The line did carry the PIN, so the watch had something to find.
        ASSERT_EQ(ambrel_.Requests().size(), 1u);
        EXPECT_NE(ambrel_.Requests()[0].find("\"authPin\":\"staple\\\"" + kPinTail + "\""),
                  std::string::npos);
    }
    // Searches the complete log and not just the new lines, and applies to failed calls too, whose
    // error lines must not quote the request.
    EXPECT_EQ(KinterraLog().find(kPinTail), std::string::npos);
}

// A PIN of real length lives inside its string objects, on the stack: no
// frame of the request's making or sending keeps it.
TEST_F(CardServiceTest, AShortPinLeavesNoCopyInTheStackAreaOrReleasedMemory) {
    ambrel_.Queue(ambrel::Line(R"({"ok":true,"upn":"a@b"})"));
    ambrel_.Start();
    // Overlapping runs of four digits from 582947. A copy that was partly overwritten no longer
    // holds the full number but may still hold one of these.
    const std::vector<std::string> pieces = {"5829", "8294", "2947"};
    std::wstring upn;
    std::wstring error;
    // A value the call does not return in these tests, so that a call which never ran cannot pass
    // for a success.
    HRESULT hr = E_UNEXPECTED;
    FreedMemoryWatch watch(pieces);
    const StackResidue residue = StackResidueOf(
        [&] { hr = CardServiceProvision(L"https://s", L"rp", false, L"582947", upn, error); },
        pieces);
    EXPECT_EQ(std::vector<std::string>{}, watch.Stop());
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(std::vector<std::string>{}, residue.found);
    // If the call had used more stack than the searched area covers, an empty result would prove
    // nothing, so this belongs to the check above it.
    EXPECT_TRUE(residue.stayedInArea);
    ambrel_.Stop();
    ASSERT_EQ(1u, ambrel_.Requests().size());
    // Confirms that the PIN went through the code being watched. Had it been left out of the
    // request, the two searches would have come back empty for the wrong reason.
    EXPECT_NE(std::string::npos, ambrel_.Requests()[0].find("\"authPin\":\"582947\""));
}

// What the stack search sees: a frame that held a secret in a buffer of its
// own and was left unzeroed, and the same frame zeroed before it returned.
__attribute__((noinline)) void HoldInAFrame(const char* secret, bool wipe) {
    // Volatile, so that the compiler must carry out the writes even though nothing reads the
    // buffer afterwards. Keeping the function out of line gives the buffer a frame of its own,
    // which is gone when the search looks at it.
    volatile char buffer[32];
    // Copies at most 31 characters and no terminator, which is enough because the search looks for
    // bytes and not for a string.
    for (size_t i = 0; i < 31 && secret[i] != '\0'; ++i) buffer[i] = secret[i];
    if (wipe) seldorn::SecureWipe(const_cast<char*>(buffer), sizeof buffer);
}

// A check on the tool the PIN test relies on: it must report the piece 8294 out of 582947 when the
// frame is left as it was, and nothing when it was zeroed. The piece "zzzz" was never written and
// must not turn up in either round.
TEST(StackResidueSearch, FindsWhatAFrameLeftAndNothingOnceItWasZeroed) {
    const std::string secret = "582947";
    for (bool wipe : {false, true}) {
        const StackResidue residue =
            StackResidueOf([&] { HoldInAFrame(secret.c_str(), wipe); }, {"8294", "zzzz"});
        EXPECT_TRUE(residue.stayedInArea);
        EXPECT_EQ(wipe ? std::vector<std::string>{} : std::vector<std::string>{"8294"},
                  residue.found)
            << "wipe=" << wipe;
    }
}

// Escaping makes a text of quotes twice as long; the escaper must not leave a
// grown-out-of copy of the escaped PIN behind.
TEST_F(CardServiceTest, PinOfManyQuotesLeavesNoEscapedCopyBehind) {
    ambrel_.Queue(ambrel::Line(R"({"ok":true,"upn":"a@b"})"));
    ambrel_.Start();
    // The 16 quotes become 32 characters when escaped, 37 with the tail, so a buffer sized for the
    // 21 characters of the PIN has to grow on the way.
    const std::wstring pin = std::wstring(16, L'"') + L"-tail";
    std::wstring upn;
    std::wstring error;
    std::vector<std::string> found;
    {
        // Six escaped quotes in a row. The PIN itself has no backslashes, so its plain form does
        // not match and a hit can only come from an escaped copy, even one given up when it was
        // less than half done.
        FreedMemoryWatch watch({"\\\"\\\"\\\"\\\"\\\"\\\""});
        EXPECT_EQ(CardServiceProvision(L"https://s", L"rp", false, pin, upn, error), S_OK);
        found = watch.Stop();
    }
    EXPECT_EQ(found, std::vector<std::string>{});
}

// One case for each stage at which the request's buffers are let go: after a success, after a
// refusal, after a reply with an unusable ok, after sending without an answer, and without having
// connected at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProvisionPin,
    ::testing::Values(
        PinOutcome{"Accepted", true, ambrel::Line(R"({"ok":true,"upn":"a@b"})"), S_OK},
        PinOutcome{"Refused", true, ambrel::Line(R"({"ok":false,"error":"no"})"), E_ACCESSDENIED},
        PinOutcome{"Malformed", true, ambrel::Line(R"({"ok":1})"), E_FAIL},
        PinOutcome{"NoReply", true, ambrel::ClosedWithoutLineFeed("{"), E_FAIL},
        PinOutcome{"NotRunning", false, Answer{}, kNotRunning}),
    [](const ::testing::TestParamInfo<PinOutcome>& info) { return std::string(info.param.name); });

// --- A hostile card service ------------------------------------------------------------

// Pieces from which random reply lines are made: members the senders read,
// JSON punctuation, broken escapes and stray bytes.
const char* const kPieces[] = {
    "{", "}", "[", "]", ",", ":", "\"", "\\", " ", "\r", "\t", "\x01", "\xFF", "\xC3",
    "\"ok\":", "true", "false", "null", "tru", "\"true\"", "\"upn\":", "\"a@b\"", "\"\"",
    "\"error\":", "\"no\"", "\"results\":", "\"credId\":", "\"AQID\"", "\"BAUG\"",
    "\"eligible\":", "\"status\":", "\"OK\"", "\\u00", "\\ud83d", "\\uDE00", "\\x", "12",
    "{\"ok\":true,\"upn\":\"x@y\"}",
    "{\"ok\":true,\"results\":[{\"credId\":\"AQID\",\"eligible\":true,\"status\":\"OK\"},"
    "{\"credId\":\"BAUG\",\"eligible\":false,\"status\":\"UnknownCredential\"}]}",
};

// Starting from valid replies takes the random changes deep into the parsing; lines of random
// pieces alone would mostly fail at the first member.
const char* const kWellFormedReplies[] = {
    R"({"ok":true,"upn":"x@y"})",
    R"({"ok":false,"error":"denied"})",
    R"({"ok":true,"results":[{"credId":"AQID","eligible":true,"status":"OK"},)"
    R"({"credId":"BAUG","eligible":false,"status":"UnknownCredential"}]})",
};

// Draws from none up to maxPieces pieces, so the result may be empty, which the client sees as an
// empty reply line.
std::string RandomPieces(std::mt19937& rng, size_t maxPieces) {
    std::string text;
    for (size_t i = rng() % (maxPieces + 1); i > 0; --i) text += kPieces[rng() % std::size(kPieces)];
    return text;
}

// A well-formed reply with a few random cuts, flips and insertions, or a
// run of random pieces.
std::string RandomText(std::mt19937& rng, size_t maxPieces) {
    if (rng() % 2) return RandomPieces(rng, maxPieces);
    std::string text = kWellFormedReplies[rng() % std::size(kWellFormedReplies)];
    // With up to two changes, and sometimes none, some replies stay valid, so the run also covers
    // successes between the failures.
    for (unsigned n = rng() % 3; n > 0; --n) {
        // The text must not be empty here, or this would divide by zero. The cut below therefore
        // keeps at least one byte: with at = 0 the text is resized to 1. The other two changes
        // never shorten it.
        const size_t at = rng() % text.size();
        switch (rng() % 3) {
        case 0: text.resize(std::max<size_t>(at, 1)); break;
        // May produce any byte, a line feed included, which ends the line early and leaves the
        // rest unread.
        case 1: text[at] = static_cast<char>(rng()); break;
        default: text.insert(at, kPieces[rng() % std::size(kPieces)]); break;
        }
    }
    return text;
}

Answer RandomAnswer(std::mt19937& rng) {
    Answer answer;
    switch (rng() % 8) {
    case 0:
    case 1:
        return ambrel::Line(RandomText(rng, 12));
    case 2:
        answer = ambrel::Line(RandomText(rng, 4));
        answer.byteDelayMs = 1 + rng() % 3;
        return answer;
    case 3:
        return ambrel::ClosedWithoutLineFeed(RandomText(rng, 6));
    case 4:
        answer.dropOnConnect = true;
        return answer;
    case 5:
        answer.dropAfterFirstRead = true;
        return answer;
    case 6:
        answer = ambrel::Line(RandomText(rng, 8));
        answer.firstByteDelayMs = rng() % 40;
        return answer;
    default:
        // Two lines in one answer. The client has to stop at the first line feed, and what follows
        // must not show up in the next round's reply.
        return ambrel::Raw(RandomText(rng, 6) + "\n" + RandomText(rng, 6) + "\n");
    }
}

// Cut by the client at 65536 bytes, whether a line feed follows or not.
// Reading one byte at a time makes it take seconds (about 15 under Wine), so
// a run has one, sent to "provision", whose read time-out (120 s) is far
// above the bound that tells such a slow round from a hang.
Answer OverLongAnswer(std::mt19937& rng) {
    return rng() % 2 ? ambrel::LineOfLength(65536 + rng() % 64)
                     : ambrel::UnendedOfLength(65536 + rng() % 64);
}

TEST_F(CardServiceTest, HostileCardServiceNeverCrashesHangsOrFailsSilently) {
    // Fixed, so that each run draws the same numbers. One generator feeds all the rounds, so a
    // failing round can be repeated only by running those before it as well, and an added draw
    // changes everything after it.
    const unsigned seed = 20240611;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    const int rounds = 40;
    // Always even, from 0 to 38, because the even rounds are the ones that call
    // CardServiceProvision, whose longer read time-out this answer needs. Changing which rounds
    // call which sender means changing this too.
    const int overLongRound = 2 * static_cast<int>(rng() % (rounds / 2));
    ambrel_.Start();
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        ambrel_.Queue(round == overLongRound ? OverLongAnswer(rng) : RandomAnswer(rng));
        std::wstring error;
        HRESULT hr = S_OK;
        const ULONGLONG start = GetTickCount64();
        if (round % 2 == 0) {
            std::wstring upn;
            hr = CardServiceProvision(L"https://s", L"rp", false, L"1234", upn, error);
            // Success and a named account go together: neither an S_OK without a upn nor a failure
            // that still fills it in is accepted.
            EXPECT_EQ(SUCCEEDED(hr), !upn.empty());
        } else {
            std::vector<FilterAccountRow> rows;
            hr = CardServiceFilterAccounts(L"https://s", false, kTwoIds, rows, error);
            // All or nothing: two rows on success and none on failure, never a part of the list.
            EXPECT_EQ(rows.size(), SUCCEEDED(hr) ? kTwoIds.size() : 0u);
            for (const FilterAccountRow& row : rows) {
                EXPECT_FALSE(row.credId.empty());
                EXPECT_FALSE(row.status.empty());
            }
        }
        EXPECT_LT(MsSince(start), round == overLongRound ? 60000u : 15000u);
        EXPECT_TRUE(hr == S_OK || hr == E_FAIL || hr == E_ACCESSDENIED) << std::hex << hr;
        // Holds in both directions. A failure must come with a sentence for the user, and a
        // success must not leave one behind.
        EXPECT_EQ(FAILED(hr), !error.empty());
    }
}

}  // namespace
