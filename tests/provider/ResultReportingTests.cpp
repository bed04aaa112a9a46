// Result reporting's own rules: the logon status table, the expired arm
// window, and the "disarm" exchange against the card-service stand-in on the
// real control pipe.

#include "ResultReporting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FidoStepFixture.h"
#include "Json.h"

using fidotest::LogLine;

namespace {

struct StatusRow {
    DWORD status;
    const char* name;     // UTF-8
    const char* message;  // UTF-8, em dashes included
};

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

const char kUnmappedMessage[] =
    "Domain sign-in failed. See the log for the status code \xE2\x80\x94 it names the stage that "
    "refused.";

class LogonStatusTableTest : public ::testing::TestWithParam<StatusRow> {};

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

TEST(LogonStatusTable, TheDefaultRowIsOneConstantRecognisedByItsName) {
    EXPECT_EQ(MapLogonStatus(0).name, MapLogonStatus(static_cast<NTSTATUS>(0xC0001234)).name);
}

struct WindowCase {
    const char* what;
    DWORD status;
    DWORD subStatus;
    DWORD tick;
    DWORD now;
    bool expired;
    DWORD elapsed;
};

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
    DWORD elapsed = 12345;
    EXPECT_EQ(c.expired, ArmWindowExpired(static_cast<NTSTATUS>(c.status),
                                          static_cast<NTSTATUS>(c.subStatus), c.tick, c.now,
                                          elapsed))
        << c.what;
    EXPECT_EQ(c.elapsed, elapsed) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, ArmWindowTest, ::testing::ValuesIn(kWindowCases));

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
    std::vector<LogLine> DisarmLines() const {
        std::vector<LogLine> lines;
        for (LogLine& line : NewLogLines())
            if (line.message.find("disarm") != std::string::npos) lines.push_back(line);
        return lines;
    }
};

class DisarmReplyTest : public DisarmTest, public ::testing::WithParamInterface<DisarmCase> {};

TEST_P(DisarmReplyTest, SendsTheConstantLineAndLogsTheOutcome) {
    ambrel_.Queue(ambrel::Line(GetParam().reply));
    DisarmCardService();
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
    EXPECT_GE(took, kDisarmReadTimeoutMs - 100);
    EXPECT_LT(took, 60000u) << "a hang, not a slow run";
    const std::vector<LogLine> lines = DisarmLines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("WARN", lines[0].level);
}

}  // namespace
