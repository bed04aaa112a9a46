// Result reporting's own rules: the logon status table, the expired arm
// window, and the "disarm" exchange against the card-service stand-in on the
// real control pipe, with the client's reads and waits recorded
// (ReplyReadRecorder.h) so that its time-out is seen without waiting it out.

#include "ResultReporting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FreedMemoryWatch.h"
#include "Json.h"
#include "ReplyReadRecorder.h"
#include "SignInTileFixture.h"

using fidotest::LogLine;

namespace {

// Upper bound that separates a hang from a slow run. It is far above the times the tests expect,
// so a loaded machine does not fail them, yet a wait that never ends still turns into a failure.
constexpr DWORD kHangMs = 120000;

// The status is held as a DWORD because values such as 0xC000005E do not fit a signed NTSTATUS and
// would be narrowing errors in a braced initialiser; the test casts them at the call. A null
// message marks a value without a row, for which the general sentence is expected.
struct StatusRow {
    DWORD status;
    const char* name;     // UTF-8
    const char* message;  // UTF-8, em dashes included
};

// The three escaped bytes are the em dash in UTF-8. A hex escape takes in every hex digit that
// follows, so the space after it must stay, or a letter from a to f would become part of the last
// byte. The last unmapped value, 0xD0000321, differs from a real row in one high bit, so a lookup
// that compared the low bits alone would be caught by it.
const StatusRow kStatusRows[] = {
    {0xC000005E, "STATUS_NO_LOGON_SERVERS",
     "No domain controller could be reached. Check this PC's network connection and try again "
     "\xE2\x80\x94 your security key is fine."},
    {0xC0000064, "STATUS_NO_SUCH_USER",
     "The domain does not recognise the account this security key is enrolled to. Its "
     "certificate could not be mapped to a user."},
    {0xC00000BB, "STATUS_NOT_SUPPORTED",
     "The domain refused this sign-in. Your security key is not the problem \xE2\x80\x94 see the "
     "log, and check that the domain controller has a KDC certificate."},
    {0xC0000190, "STATUS_TRUST_FAILURE",
     "This PC's trust relationship with the domain has failed. Ask your administrator to rejoin "
     "it."},
    {0xC00002FB, "STATUS_KDC_INVALID_REQUEST",
     "The domain controller rejected the sign-in request. See the log for the status code."},
    {0xC0000320, "STATUS_PKINIT_FAILURE",
     "The domain controller could not complete certificate sign-in. Its own KDC certificate is "
     "usually the cause \xE2\x80\x94 ask your administrator to check it."},
    {0xC0000321, "STATUS_SMARTCARD_SUBSYSTEM_FAILURE",
     "Your security key was verified, but this PC's smart card would not sign. The key did not "
     "unlock it \xE2\x80\x94 enter your security key PIN and try again."},
    {0xC0000322, "STATUS_NO_KERB_KEY",
     "The domain could not find a Kerberos key for this account. Ask your administrator to check "
     "the account's certificate mapping."},
    {0xC0000380, "STATUS_SMARTCARD_WRONG_PIN",
     "The card refused the PIN. Enter your security key PIN and try again."},
    {0xC0000389, "STATUS_SMARTCARD_CERT_REVOKED",
     "This PC's sign-in certificate has been revoked. Ask your administrator to re-enrol this "
     "computer."},
    {0xC000038A, "STATUS_ISSUING_CA_UNTRUSTED",
     "The authority that issued this PC's sign-in certificate is not trusted by the domain. Ask "
     "your administrator to publish it to the NTAuth store."},
    {0xC000038B, "STATUS_REVOCATION_OFFLINE_C",
     "The domain controller could not check whether this PC's sign-in certificate is revoked. It "
     "is a network or CRL problem, not your key."},
    {0xC000038C, "STATUS_PKINIT_CLIENT_FAILURE",
     "The domain controller does not trust this PC's sign-in certificate. Ask your administrator "
     "to check that its issuing CA is trusted for smart-card logon."},
    {0xC000038D, "STATUS_SMARTCARD_CERT_EXPIRED",
     "This PC's sign-in certificate has expired and must be renewed. Sign in another way once, or "
     "ask your administrator."},
    // Values without a row, 0 and near neighbours of rows included.
    {0x00000000, "(unmapped)", nullptr},
    {0xC000006D, "(unmapped)", nullptr},
    {0xC000038E, "(unmapped)", nullptr},
    {0xC0000321 + 0x10000000, "(unmapped)", nullptr},
};

// Expected for the rows above whose message is null, such as 0xC000006D.
const char kUnmappedMessage[] =
    "Domain sign-in failed. See the log for the status code \xE2\x80\x94 it names the stage that "
    "refused.";

class LogonStatusTableTest : public ::testing::TestWithParam<StatusRow> {};

// The two ASSERTs stop the test for a row before a null name or message reaches the conversion to
// UTF-8. Each row runs as a test of its own, so one wrong sentence does not hide the others.
TEST_P(LogonStatusTableTest, GivesTheRowsNameAndSentence) {
    const StatusRow& row = GetParam();
    const LogonStatusText text = MapLogonStatus(static_cast<NTSTATUS>(row.status));
    ASSERT_NE(nullptr, text.name);
    ASSERT_NE(nullptr, text.message);
    EXPECT_EQ(row.name, Utf16ToUtf8(text.name));
    EXPECT_EQ(row.message != nullptr ? row.message : kUnmappedMessage, Utf16ToUtf8(text.message));
}

INSTANTIATE_TEST_SUITE_P(EveryRowAndSomeWithout, LogonStatusTableTest,
                         ::testing::ValuesIn(kStatusRows));

// Compares the two name pointers, not their text: equal strings at different addresses would fail.
// Code that tells "no row" by comparing the pointer depends on this, so the default name must stay
// a single constant.
TEST(LogonStatusTable, TheDefaultRowIsOneConstantRecognisedByItsName) {
    EXPECT_EQ(MapLogonStatus(0).name, MapLogonStatus(static_cast<NTSTATUS>(0xC0001234)).name);
}

// Tick counts are in milliseconds. A tick of 0 stands for no buffer handed over, and then the
// expected elapsed time is 0 however late it is.
struct WindowCase {
    const char* what;
    DWORD status;
    DWORD subStatus;
    DWORD tick;
    DWORD now;
    bool expired;
    DWORD elapsed;
};

// The window is 20000 ms and its end counts as expired: 21000 - 1000 is late, 20999 - 1000 is not.
// Elapsed time is expected even where the answer is false, as in 90000 - 1000 = 89000 for the
// wrong PIN. In the wrapped case 0xFFFFFC18 lies 1000 ms before the counter returns to 0, so
// unsigned subtraction from 19000 gives 1000 + 19000 = 20000; a signed or widened difference would
// break it.
const WindowCase kWindowCases[] = {
    {"smart card failure 25 s after the hand-over", 0xC0000321, 0, 1000, 26000, true, 25000},
    {"the same 5 s after the hand-over", 0xC0000321, 0, 1000, 6000, false, 5000},
    {"exactly the window", 0xC0000321, 0, 1000, 21000, true, 20000},
    {"one millisecond short", 0xC0000321, 0, 1000, 20999, false, 19999},
    {"the failure as sub-status", 0xC000006D, 0xC0000321, 1000, 31000, true, 30000},
    {"no buffer handed over", 0xC0000321, 0, 0, 90000, false, 0},
    {"another failure, late", 0xC0000380, 0, 1000, 90000, false, 89000},
    {"success with the status as sub-status", 0, 0xC0000321, 1000, 90000, false, 89000},
    {"the tick count wrapped", 0xC0000321, 0, 0xFFFFFC18, 19000, true, 20000},
};

class ArmWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ArmWindowTest, ExpiresOnlyForALateSmartCardFailure) {
    const WindowCase& c = GetParam();
    // A value that no case expects, so a call that returned without writing the elapsed time would
    // fail, the case without a hand-over included.
    DWORD elapsed = 12345;
    EXPECT_EQ(c.expired, ArmWindowExpired(static_cast<NTSTATUS>(c.status),
                                          static_cast<NTSTATUS>(c.subStatus), c.tick, c.now,
                                          elapsed))
        << c.what;
    EXPECT_EQ(c.elapsed, elapsed) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, ArmWindowTest, ::testing::ValuesIn(kWindowCases));

// Spells the sentence out on purpose. The tile tests further down compare with the constant itself
// and would not notice a change to its wording.
TEST(ArmWindow, TimingMessageIsTheSystemsSentence) {
    EXPECT_EQ(
        "Sign-in took too long and the security key's authorisation expired before the domain "
        "answered. Check this PC's network or VPN connection, then tap your key again.",
        Utf16ToUtf8(kArmWindowExpiredMessage));
}

// --- "disarm" ----------------------------------------------------------------

struct DisarmCase {
    const char* what;
    std::string reply;  // without the line feed
    LogLine expected;
};

// Only a boolean true in "ok" counts as success; a missing value or the string "true" is a
// refusal. In the same way a missing or non-boolean "wasArmed" is reported as a gate that was
// already closed. The reason in a refusal comes from "error" when that is a string; the number 7
// falls back to the general reason.
const DisarmCase kDisarmCases[] = {
    {"armed", R"({"ok":true,"wasArmed":true})",
     {"INFO", "ambrelctl: disarm ok - the card can no longer sign (gate was open)."}},
    {"not armed", R"({"ok":true,"wasArmed":false})",
     {"INFO", "ambrelctl: disarm ok - the card can no longer sign (gate was already closed)."}},
    {"no wasArmed", R"({"ok":true})",
     {"INFO", "ambrelctl: disarm ok - the card can no longer sign (gate was already closed)."}},
    {"wasArmed as a string", R"({"ok":true,"wasArmed":"true"})",
     {"INFO", "ambrelctl: disarm ok - the card can no longer sign (gate was already closed)."}},
    {"refused with a reason", R"({"ok":false,"error":"gate stuck"})",
     {"WARN",
      "ambrelctl: disarm refused (gate stuck) - an out-of-date service? The sign gate will close "
      "on its own timeout."}},
    {"refused without a reason", R"({"ok":false})",
     {"WARN",
      "ambrelctl: disarm refused (the card service refused to disarm) - an out-of-date service? "
      "The sign gate will close on its own timeout."}},
    {"no ok", R"({"wasArmed":true})",
     {"WARN",
      "ambrelctl: disarm refused (the card service refused to disarm) - an out-of-date service? "
      "The sign gate will close on its own timeout."}},
    {"ok not a bool", R"({"ok":"true","error":7})",
     {"WARN",
      "ambrelctl: disarm refused (the card service refused to disarm) - an out-of-date service? "
      "The sign gate will close on its own timeout."}},
};

class DisarmTest : public FidoStepTest {
protected:
    // Keeps the log lines that mention "disarm", so that tests can compare the whole list without
    // depending on what else was logged. The client's own "ambrelctl: no/incomplete response" line
    // drops out here, which is why the silent case can expect exactly one line.
    std::vector<LogLine> DisarmLines() const {
        std::vector<LogLine> lines;
        for (LogLine& line : NewLogLines())
            if (line.message.find("disarm") != std::string::npos) lines.push_back(line);
        return lines;
    }
};

// Takes the parameter through WithParamInterface because the fixture already derives from
// ::testing::Test; TestWithParam would bring in a second copy of that base.
class DisarmReplyTest : public DisarmTest, public ::testing::WithParamInterface<DisarmCase> {};

TEST_P(DisarmReplyTest, SendsTheConstantLineAndLogsTheOutcome) {
    // The reply has to be queued before the call, since DisarmCardService sends its request and
    // waits for the answer on this thread.
    ambrel_.Queue(ambrel::Line(GetParam().reply));
    DisarmCardService();
    // Comparing the whole list checks the exact bytes, line feed included, and also that the
    // request went out once, with no retry.
    EXPECT_EQ(std::vector<std::string>{"{\"cmd\":\"disarm\"}\n"}, ambrel_.Requests());
    EXPECT_EQ(std::vector<LogLine>{GetParam().expected}, DisarmLines()) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Replies, DisarmReplyTest, ::testing::ValuesIn(kDisarmCases));

TEST_F(DisarmTest, CardServiceNotRunningIsOnlyLogged) {
    ambrel_.Stop();
    DisarmCardService();
    const std::vector<LogLine> lines = DisarmLines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("WARN", lines[0].level);
    // Position 0 means that the message starts with this text. The reason inside the brackets is
    // left unchecked; the text after it is checked next.
    EXPECT_EQ(0u, lines[0].message.find("ambrelctl: disarm did not reach the card service ("));
    EXPECT_NE(std::string::npos,
              lines[0].message.find(") - the sign gate will close on its own idle timeout instead."));
}

// A card service that never answers holds the caller for the read time-out,
// not longer: LogonUI's thread must come back.
TEST_F(DisarmTest, SilentCardServiceGivesUpAfterTheReadTimeOut) {
    ambrel_.Queue(ambrel::Silent());
    const DWORD start = GetTickCount();
    DisarmCardService();
    const DWORD took = GetTickCount() - start;
    // The 100 ms of slack allow for the coarse steps of GetTickCount, which can make a full wait
    // look slightly shorter than it was.
    EXPECT_GE(took, kDisarmReadTimeoutMs - 100);
    EXPECT_LT(took, kHangMs) << "a hang, not a slow run";
    const std::vector<LogLine> lines = DisarmLines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("WARN", lines[0].level);
}

// The reply to "disarm" has 3000 ms from the request, all its bytes
// together: a reply that trickles in within them is read whole, and each
// wait for its next byte gets only what is left of them.
TEST_F(DisarmTest, TheWholeReplyHasThreeSecondsFromTheRequest) {
    const std::string reply = R"({"ok":true,"wasArmed":true})";
    // The answer is held back until the client is reading, so the trickle falls inside its waits.
    // The reply is 28 bytes with the line feed: 100 ms before the first byte and 27 gaps of 20 ms
    // make about 640 ms, well within the 3000.
    ambrel_.SetScript([reply](const std::string&) {
        WaitForSingleObject(replyread::ClientReads(), kHangMs);
        ambrel::Answer answer = ambrel::SlowLine(reply, 20);
        answer.firstByteDelayMs = 100;
        return answer;
    });
    // Recording has to be on before the disarm starts, or its first waits would be missed, and is
    // switched off right after the call so that later reads on this thread do not count.
    replyread::WatchThisThread();
    const ULONGLONG start = GetTickCount64();
    DisarmCardService();
    replyread::StopWatching();

    EXPECT_EQ((std::vector<LogLine>{
                  {"INFO", "ambrelctl: disarm ok - the card can no longer sign (gate was open)."}}),
              DisarmLines());
    EXPECT_TRUE(replyread::WaitsGetWhatIsLeftOf(3000, start));
    // Guards the check above: if no time passed between the waits, a limit that started afresh for
    // each byte would look the same as one shared by the whole reply.
    EXPECT_GT(replyread::WaitedReadSpan(), 0u) << "the trickle took no time";
}

// --- ReportResult on a tile -----------------------------------------------------------

class ReportResultTest : public SignInTileTest {
protected:
    // Gives the tile a status that a failed logon has to replace and a successful one has to leave
    // alone. The events are cleared last, so that the status pushes and field states seen later
    // come from the report itself. The one queued reply serves the first disarm that is really
    // sent.
    void SetUp() override {
        SignInTileTest::SetUp();
        ambrel_.Queue(ambrel::Line(R"({"ok":true,"wasArmed":true})"));
        tile_ = ListedTile(L"CORP\\jdoe");
        tile_->SetStatus(L"Signing in\u2026", CPSI_SUCCESS);
        events_->Clear();
    }
    // Fills both outputs with values that ReportResult must overwrite. A call that forgot to set
    // them would leave the pointer at 1 and the icon at CPSI_WARNING, and the checks for null and
    // CPSI_NONE would fail.
    void Report(DWORD status, DWORD subStatus) {
        text_ = reinterpret_cast<PWSTR>(1);
        icon_ = CPSI_WARNING;
        hr_ = tile_->ReportResult(static_cast<NTSTATUS>(status), static_cast<NTSTATUS>(subStatus),
                                  &text_, &icon_);
    }
    // Expects the outputs reset to null and CPSI_NONE, not kept at what Report put in them: the
    // sentence reaches the user through the tile's own status field. The request list must hold
    // exactly one disarm since the fixture was set up.
    void ExpectOutputsUntouchedAndDisarmed() {
        EXPECT_EQ(S_OK, hr_);
        EXPECT_EQ(nullptr, text_);
        EXPECT_EQ(CPSI_NONE, icon_);
        EXPECT_EQ(std::vector<std::string>{"{\"cmd\":\"disarm\"}\n"}, ambrel_.Requests());
    }
    // The last push for the PIN field wins, as it is the state LogonUI is left with. 0xFFFFFFFF
    // means that no state was pushed for it, so a missing push cannot pass for a visible box.
    DWORD LastPinFieldState() const {
        DWORD state = 0xFFFFFFFF;
        for (const logonui_standin::EventCall& call :
             events_->CallsOf(logonui_standin::EventMethod::SetFieldState))
            if (call.fieldId == SFI_PIN) state = call.value;
        return state;
    }

    CCredential* tile_ = nullptr;
    PWSTR text_ = nullptr;
    CREDENTIAL_PROVIDER_STATUS_ICON icon_ = CPSI_NONE;
    // Starts as a failure, so a test that never called Report could not pass its check for S_OK.
    HRESULT hr_ = E_UNEXPECTED;
};

struct ReportCase {
    const char* what;
    DWORD status;
    DWORD subStatus;
    DWORD msAgo;  // since the hand-over; 0: none handed over
    std::wstring sentence;
    std::string logLine;
    bool timingWarning;
};

const wchar_t kWrongPinSentence[] =
    L"The card refused the PIN. Enter your security key PIN and try again.";
const wchar_t kSmartCardSentence[] =
    L"Your security key was verified, but this PC's smart card would not sign. The key did not "
    L"unlock it \u2014 enter your security key PIN and try again.";

// Covers the order in which a sentence is chosen: the sub-status's row, then the status's row,
// then the general sentence. With 0xC00000BB and 0xC0000380 both in the table, the wrong PIN wins.
// The expired window overrides the row's sentence but not the name in the log line. The double
// brackets in "((unmapped))" are right, as the name carries a pair of its own.
const ReportCase kReports[] = {
    {"the sub-status's row wins", 0xC00000BB, 0xC0000380, 1000, kWrongPinSentence,
     "ReportResult: ntsStatus=0xC00000BB subStatus=0xC0000380 (STATUS_SMARTCARD_WRONG_PIN)", false},
    {"the status's row when the sub-status has none", 0xC0000190, 0xC0000001, 1000,
     L"This PC's trust relationship with the domain has failed. Ask your administrator to rejoin "
     L"it.",
     "ReportResult: ntsStatus=0xC0000190 subStatus=0xC0000001 (STATUS_TRUST_FAILURE)", false},
    {"neither has a row", 0xC0000001, 0xC0000002, 1000,
     L"Domain sign-in failed. See the log for the status code \u2014 it names the stage that "
     L"refused.",
     "ReportResult: ntsStatus=0xC0000001 subStatus=0xC0000002 ((unmapped))", false},
    {"smart card failure 25 s after the hand-over", 0xC0000321, 0, 25000,
     kArmWindowExpiredMessage,
     "ReportResult: ntsStatus=0xC0000321 subStatus=0x00000000 (STATUS_SMARTCARD_SUBSYSTEM_FAILURE)",
     true},
    {"smart card failure 5 s after the hand-over", 0xC0000321, 0, 5000, kSmartCardSentence,
     "ReportResult: ntsStatus=0xC0000321 subStatus=0x00000000 (STATUS_SMARTCARD_SUBSYSTEM_FAILURE)",
     false},
    {"smart card failure without a hand-over", 0xC0000321, 0, 0, kSmartCardSentence,
     "ReportResult: ntsStatus=0xC0000321 subStatus=0x00000000 (STATUS_SMARTCARD_SUBSYSTEM_FAILURE)",
     false},
    {"smart card failure as sub-status, late", 0xC000006D, 0xC0000321, 30000,
     kArmWindowExpiredMessage,
     "ReportResult: ntsStatus=0xC000006D subStatus=0xC0000321 (STATUS_SMARTCARD_SUBSYSTEM_FAILURE)",
     true},
};

class ReportFailureTest : public ReportResultTest,
                          public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ReportFailureTest, PutsTheSentenceOnTheTileClearsThePinAndDisarms) {
    const ReportCase& c = GetParam();
    // Turns "so long ago" into a tick count just before the report, and keeps 0 as "none handed
    // over". The ages of 5 s and 25 s lie well to either side of the 20 s window, so a slow run
    // does not tip a case over.
    const DWORD handedOver = c.msAgo ? GetTickCount() - c.msAgo : 0;
    tile_->logonBufferTick.store(handedOver);
    Report(c.status, c.subStatus);

    ExpectOutputsUntouchedAndDisarmed();
    EXPECT_EQ(c.sentence, StatusText(tile_)) << c.what;
    EXPECT_EQ(CPSI_ERROR, StatusIcon(tile_));
    // One push, no more: LogonUI must not be shown an interim or repeated text.
    EXPECT_EQ(std::vector<std::wstring>{c.sentence}, StatusPushes());
    EXPECT_FALSE(HoldsPin(tile_));
    EXPECT_EQ(static_cast<DWORD>(CPFS_DISPLAY_IN_SELECTED_TILE), LastPinFieldState())
        << "the PIN box is back, the key taken as present";
    EXPECT_TRUE(Logged("ERROR", c.logLine)) << c.what;
    // Matches whole seconds as the start of the logged milliseconds: for 25000 it looks for
    // "refused 25", which fits 25000 to 25999 and leaves room for the time the report itself
    // takes.
    EXPECT_EQ(c.timingWarning,
              LoggedStart("WARN", "ReportResult: the card refused " +
                                      std::to_string(c.msAgo / 1000)))
        << c.what;
    // The report reads the tick without clearing it.
    EXPECT_EQ(handedOver, tile_->logonBufferTick.load()) << "left as it was";
}
INSTANTIATE_TEST_SUITE_P(Rows, ReportFailureTest, ::testing::ValuesIn(kReports));

TEST_F(ReportResultTest, TheTimingWarningNamesTheElapsedTime) {
    tile_->logonBufferTick.store(GetTickCount() - 25000);
    Report(0xC0000321, 0);
    bool found = false;
    for (const LogLine& line : NewLogLines()) {
        if (line.level != "WARN" || line.message.rfind("ReportResult: the card refused ", 0) != 0)
            continue;
        found = true;
        // 31 is the length of "ReportResult: the card refused ", so the number starts there; stoul
        // stops at the space before "ms". If the wording of the prefix changes, this offset must
        // change with it.
        const unsigned long elapsed = std::stoul(line.message.substr(31));
        // Never below 25000, as the tick was stored before the report read the clock; the upper
        // limit just allows for a slow run.
        EXPECT_GE(elapsed, 25000u);
        EXPECT_LT(elapsed, 25000u + kHangMs);
        EXPECT_NE(std::string::npos,
                  line.message.find(" ms after the logon buffer was built - its arm window had "
                                    "long closed, so this is a timing failure, not a key failure."));
    }
    // Without this the test would pass when no such line was logged, since the checks in the loop
    // would never run.
    EXPECT_TRUE(found);
}

// The hardest input for the success path: a late tick and a sub-status that has a row and would
// expire the window. A status of 0 must win over both, so the text, icon and PIN stay, yet the
// gate is still closed.
TEST_F(ReportResultTest, SuccessLeavesTheTileAsTheSignInLeftItAndStillDisarms) {
    tile_->logonBufferTick.store(GetTickCount() - 25000);
    Report(0, 0xC0000321);
    ExpectOutputsUntouchedAndDisarmed();
    EXPECT_EQ(L"Signing in\u2026", StatusText(tile_));
    EXPECT_EQ(CPSI_SUCCESS, StatusIcon(tile_));
    EXPECT_TRUE(StatusPushes().empty());
    EXPECT_TRUE(HoldsPin(tile_));
    EXPECT_TRUE(Logged("INFO", "ReportResult: ntsStatus=0x00000000 subStatus=0xC0000321 (success)"));
    EXPECT_TRUE(Logged("INFO", "ambrelctl: disarm ok - the card can no longer sign (gate was open)."));
    EXPECT_FALSE(LoggedStart("WARN", "ReportResult:"));
}

// Closing the gate is a best effort: its failure must change neither the result nor the sentence,
// as the user still has to learn why the logon failed.
TEST_F(ReportResultTest, CardServiceGoneChangesOnlyTheLog) {
    ambrel_.Stop();
    Report(0xC00000BB, 0xC0000380);
    EXPECT_EQ(S_OK, hr_);
    EXPECT_EQ(kWrongPinSentence, StatusText(tile_));
    EXPECT_TRUE(LoggedStart("WARN", "ambrelctl: disarm did not reach the card service ("));
}

// The disarm's request line reserves 256 bytes and its terminator: refused,
// the disarm throws std::bad_alloc before anything is sent.
TEST_F(ReportResultTest, MemoryRunningOutForTheDisarmAnswersOutOfMemoryAndStillReportsOnTheTile) {
    RefuseNextAllocationOf(257);
    Report(0xC00000BB, 0xC0000380);
    // Switched off before the checks, so that a refusal still pending could not hit an allocation
    // made by the test itself.
    RefuseNextAllocationOf(0);
    EXPECT_EQ(E_OUTOFMEMORY, hr_);
    EXPECT_EQ(nullptr, text_);
    EXPECT_EQ(CPSI_NONE, icon_);
    // As nothing was sent, the fixture's queued reply is still there for the second report below,
    // and the single request counted at the end belongs to that one.
    EXPECT_TRUE(ambrel_.Requests().empty()) << "nothing was sent";
    EXPECT_TRUE(Logged("ERROR", "ReportResult: out of memory - this step ends with E_OUTOFMEMORY."));
    // The tile is still brought up to date although the call fails, so running out of memory in
    // the disarm must not cut the report short.
    EXPECT_EQ(kWrongPinSentence, StatusText(tile_));
    EXPECT_EQ(CPSI_ERROR, StatusIcon(tile_));
    EXPECT_FALSE(HoldsPin(tile_));

    // The next report disarms as ever.
    Report(0xC00000BB, 0xC0000380);
    ExpectOutputsUntouchedAndDisarmed();
}

// A card service that does not answer "disarm" in time, by silence or by
// sending its 28-byte reply one byte a second (27 s), has LogonUI's thread
// back about 3 s after the request, with the time-out logged as the card
// service not responding, and the logon's own sentence on the tile.
struct UnansweredDisarmCase {
    const char* what;
    ambrel::Answer answer;
};
// Found by googletest through the argument's namespace. Without it a failing case would be printed
// as the raw bytes of the struct instead of its name.
void PrintTo(const UnansweredDisarmCase& c, std::ostream* os) { *os << c.what; }

// The second case is the one that tells a limit on the whole reply from a limit on each read: a
// byte arrives every second, so a 3 s wait for the next byte would never run out and the call
// would last 27 s.
const UnansweredDisarmCase kUnansweredDisarms[] = {
    {"silent", ambrel::Silent()},
    {"a byte a second", ambrel::SlowLine(R"({"ok":true,"wasArmed":true})", 1000)},
};

class UnansweredDisarmTest : public ReportResultTest,
                             public ::testing::WithParamInterface<UnansweredDisarmCase> {};

TEST_P(UnansweredDisarmTest, HoldsLogonUIsThreadForThreeSecondsOnly) {
    ambrel_.Stop();  // its queue holds the fixture's prompt answer
    ambrel::AmbrelStandin slow;
    slow.Queue(GetParam().answer);
    // Started after its answer is queued, so that the first request already finds it.
    slow.Start();
    const DWORD start = GetTickCount();
    Report(0xC000005E, 0);
    const DWORD took = GetTickCount() - start;
    // Stopped after the time is taken, so that its shutdown does not count as time LogonUI's
    // thread was held.
    slow.Stop();

    EXPECT_EQ(S_OK, hr_);
    EXPECT_EQ(std::vector<std::string>{"{\"cmd\":\"disarm\"}\n"}, slow.Requests());
    EXPECT_GE(took, 2900u);
    // Wide enough for a slow machine, yet far below the 27 s that reading the whole trickle would
    // take.
    EXPECT_LT(took, 10000u) << "not back within 3 s of the request";
    // Both cases must end in the same log lines: a reply cut off by the time-out is treated like
    // no reply, and the part already received is not taken as an answer.
    EXPECT_TRUE(Logged("ERROR", "ambrelctl: no/incomplete response"));
    EXPECT_TRUE(Logged("WARN",
                       "ambrelctl: disarm did not reach the card service (the card service did "
                       "not respond) - the sign gate will close on its own idle timeout instead."));
    EXPECT_EQ(L"No domain controller could be reached. Check this PC's network connection and "
              L"try again \u2014 your security key is fine.",
              StatusText(tile_));
}
INSTANTIATE_TEST_SUITE_P(Cases, UnansweredDisarmTest, ::testing::ValuesIn(kUnansweredDisarms));

}  // namespace
