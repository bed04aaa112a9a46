// FidoPinBegin with the settings in the real registry, the card-service
// stand-in on the real control pipe and the FIDO library stand-in.

#include "KeyTouch.h"

#include "FidoStepFixture.h"
#include "FreedMemoryWatch.h"
#include "Json.h"

using namespace fidotest;

namespace {

// The quotes are empty because this INFO line shows the id from the reply, not the one from the
// setting. Cases whose reply carries no rpId expect this text even though seldorn.test is stored.
const std::string kRelayedNoRp =
    "ambrelctl: enrollment challenge relayed (rpId=''); the tap signs the bound challenge, not "
    "the nonce.";

std::vector<int32_t> CallsMade() {
    const PlixoraStandinRecord record = PlixoraStandinRecorded();
    std::vector<int32_t> calls;
    for (uint32_t i = 0; i < record.eventCount; ++i) calls.push_back(record.events[i].call);
    return calls;
}

class KeyTouchTest : public FidoStepTest {
protected:
    // A touch that gets through to the key: a good challenge, and every
    // credential of the key eligible.
    void ScriptGoodTouch(const std::vector<KeyCredential>& credentials,
                         const std::string& challengeExtra = "") {
        ScriptKey(credentials);
        // Queued replies must stand in the order the step sends its requests: provchallenge before
        // the touch, filteraccounts after it.
        ambrel_.Queue(ambrel::Line(ChallengeReply(challengeExtra)));
        std::vector<std::string> ids;
        for (const KeyCredential& c : credentials) {
            // The filter names credentials by the Base64 of their raw id, so the scripted reply
            // has to use the same form: bytes 01 02 03 become AQID.
            const std::string id = Base64Encode(c.credentialId.data(),
                                                static_cast<uint32_t>(c.credentialId.size()));
            ids.push_back(id);
        }
        ambrel_.Queue(ambrel::Line(AllEligible(ids)));
    }

    // The state every refused or failed touch must leave behind. Tests that put an older touch
    // into the record first rely on this to show that the step clears it and does not merely leave
    // it alone. The server, rpId and TLS members are not checked.
    void ExpectEmptyRecord(const FidoTapState& tap) {
        EXPECT_FALSE(tap.valid);
        EXPECT_TRUE(tap.statements.empty());
        EXPECT_TRUE(tap.nonce.empty());
        EXPECT_TRUE(tap.cdh.empty());
        EXPECT_EQ(0u, tap.index);
    }

    FidoTapState tap_;
    // Starts non-empty so that a step which never writes its error output is noticed: failures
    // must replace the text and success must clear it.
    std::wstring error_ = L"stale";
};

// Without the settings key the step stops before any pipe connection, library call or log line,
// yet it still clears the record of the earlier touch. The user's sentence is the only trace of
// this failure.
TEST_F(KeyTouchTest, MissingSettingsKeyFailsBeforeAnythingElse) {
    FillTap(tap_, {CredA()});
    RemoveKey();
    EXPECT_EQ(E_FAIL, FidoPinBegin(tap_, error_, "1234"));
    EXPECT_EQ(L"this PC is not set up for security-key sign-in — contact IT", error_);
    ExpectEmptyRecord(tap_);
    EXPECT_EQ(0u, ambrel_.ConnectionCount());
    EXPECT_EQ(0u, PlixoraStandinRecorded().beginCalls);
    EXPECT_TRUE(NewLogLines().empty());
}

// Pairs the stored settings with the exact request they must produce. The expected text ends in a
// newline, which is part of what is compared.
struct ChallengeRequestCase {
    const char* name;
    StoredValue server;
    StoredValue insecureTls;
    std::string expected;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name on failure,
// where it would otherwise dump the bytes of the struct. The other case types have one for the
// same reason.
void PrintTo(const ChallengeRequestCase& c, std::ostream* os) { *os << c.name; }

class KeyTouchChallengeRequestTest : public KeyTouchTest,
                                     public ::testing::WithParamInterface<ChallengeRequestCase> {};

TEST_P(KeyTouchChallengeRequestTest, SendsTheLineByteForByte) {
    const ChallengeRequestCase& c = GetParam();
    // The delete has to succeed, which also proves that the value was there beforehand:
    // RegDeleteValueW reports an error for a value that does not exist.
    if (c.server.kind == StoredValue::Kind::Missing)
        ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueW(key_.get(), kFidoServerUrlValue));
    Store(kFidoServerUrlValue, c.server);
    Store(kFidoDevInsecureTlsValue, c.insecureTls);
    // A refusal ends the step right after its first request, so no key has to be scripted and
    // exactly one request is expected. The result is ignored here; the failure cases below check
    // it.
    ambrel_.Queue(ambrel::Line("{\"ok\":false}"));
    FidoPinBegin(tap_, error_, "");
    const std::vector<std::string> requests = ambrel_.Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(c.expected, requests[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyTouchChallengeRequestTest,
    ::testing::Values(
        ChallengeRequestCase{"Plain", StoredValue::Sz(kServerSetting), StoredValue::Missing(),
                             "{\"cmd\":\"provchallenge\",\"server\":\"https://enroll.test\","
                             "\"rp\":\"seldorn.test\",\"insecureTls\":false}\n"},
        ChallengeRequestCase{"EscapedAndInsecure",
                             StoredValue::Sz(L"https://b\u00e9.test//\"x\\"),
                             StoredValue::Dword(1),
                             "{\"cmd\":\"provchallenge\",\"server\":\"https://b\xC3\xA9.test//"
                             "\\\"x\\\\\",\"rp\":\"seldorn.test\",\"insecureTls\":true}\n"},
        ChallengeRequestCase{"MissingServerAndInsecureAsText", StoredValue::Missing(),
                             StoredValue::Sz(L"1"),
                             "{\"cmd\":\"provchallenge\",\"server\":\"\","
                             "\"rp\":\"seldorn.test\",\"insecureTls\":false}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every way the challenge can fail: its result, its sentence, its log lines
// in order, the record left empty and the key never asked.
struct ChallengeFailureCase {
    const char* name;
    bool running;
    std::string reply;
    HRESULT result;
    std::wstring sentence;
    std::vector<LogLine> lines;
};
void PrintTo(const ChallengeFailureCase& c, std::ostream* os) { *os << c.name; }

class KeyTouchChallengeFailureTest : public KeyTouchTest,
                                     public ::testing::WithParamInterface<ChallengeFailureCase> {};

TEST_P(KeyTouchChallengeFailureTest, FailsWithItsSentenceAndLines) {
    const ChallengeFailureCase& c = GetParam();
    if (!c.running) ambrel_.Stop();
    if (c.running) ambrel_.Queue(ambrel::Line(c.reply));
    // The key is scripted to answer, so the zero begin calls checked below come from the step
    // stopping by itself and not from a key that had nothing to give.
    ScriptKey({CredA()});
    FillTap(tap_, {CredB()});

    EXPECT_EQ(c.result, FidoPinBegin(tap_, error_, "1234"));

    EXPECT_EQ(c.sentence, error_);
    ExpectEmptyRecord(tap_);
    EXPECT_EQ(0u, PlixoraStandinRecorded().beginCalls);
    // The whole list is compared, so an additional line fails the case just as an absent or
    // reordered one does.
    EXPECT_EQ(c.lines, NewLogLines());
}

// Builds a case in which the service answers but does not grant the challenge. One sentence
// appears three times: shown to the user, in the WARN line of the relay and in the ERROR line of
// the step.
ChallengeFailureCase Refusal(const char* name, std::string reply, std::wstring sentence) {
    // Converted before the return statement moves the sentence away; both log lines need the UTF-8
    // form.
    const std::string text = Utf16ToUtf8(sentence);
    return {name, true, std::move(reply), E_ACCESSDENIED, std::move(sentence),
            {{"WARN", "ambrelctl: provchallenge refused (" + text + ")"},
             {"ERROR", "fidopin(begin): challenge failed (" + text + ")"}}};
}

// Here the service said ok but gave no nonce that can be used as text. That is E_FAIL and not a
// denial, and it logs neither the refusal warning nor the relayed line.
ChallengeFailureCase MissingMember(const char* name, std::string reply) {
    return {name, true, std::move(reply), E_FAIL,
            L"the enrollment server returned no challenge nonce",
            {{"ERROR", "fidopin(begin): challenge failed (the enrollment server returned no "
                       "challenge nonce)"}}};
}

// Kept as UTF-8 because the same text is needed twice: inside the log line as it is, and widened
// with Utf8ToUtf16 for the user's sentence. The bytes E2 80 94 are the dash.
const std::string kOutOfDate =
    "the sign-in service on this PC is out of date \xE2\x80\x94 contact IT to update it";
const std::string kBadNonce =
    "the card service returned an invalid sign-in challenge \xE2\x80\x94 try again";
const std::string kBadHash = "the card service returned an invalid challenge hash \xE2\x80\x94 try again";

// The nonce is present but does not decode to 32 bytes. The relayed INFO line comes first, since
// the reply as such was complete and decoding happens only afterwards. The default hash is a good
// one, leaving the nonce as the only fault.
ChallengeFailureCase NonceUnusable(const char* name, const std::string& nonce,
                                   const std::string& cdh = kCdhText) {
    return {name, true, "{\"ok\":true,\"nonce\":\"" + nonce + "\",\"cdh\":\"" + cdh + "\"}",
            E_FAIL, Utf8ToUtf16(kBadNonce),
            {{"INFO", kRelayedNoRp},
             {"ERROR", "fidopin(begin): challenge returned no usable 32-byte nonce"}}};
}

// The nonce is valid here because it is checked first and would otherwise hide the hash error. The
// parameter decoded is the byte count the log must report, 0 when the text is not Base64 at all.
ChallengeFailureCase HashUnusable(const char* name, const std::string& cdh, size_t decoded) {
    return {name, true, "{\"ok\":true,\"nonce\":\"" + kNonceText + "\",\"cdh\":\"" + cdh + "\"}",
            E_FAIL, Utf8ToUtf16(kBadHash),
            {{"INFO", kRelayedNoRp},
             {"ERROR", "fidopin(begin): the challenge hash is unusable (" +
                           std::to_string(decoded) + " bytes, need 32)"}}};
}

// The cases pin down the order of the checks. An ok that is the string "true" is a refusal even
// with a nonce and hash beside it. With both members absent the nonce is reported, and with both
// undecodable it is the nonce again. Lengths of 31 and 33 bytes sit on either side of the required
// 32. An error text cut off before its closing quote is still shown as far as it goes.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyTouchChallengeFailureTest,
    ::testing::Values(
        ChallengeFailureCase{
            "NotRunning", false, "", HRESULT(0x80070426), L"the card service is not running",
            {{"ERROR", "ambrelctl: pipe not found - Ambrel service not running?"},
             {"ERROR", "fidopin(begin): challenge failed (the card service is not running)"}}},
        Refusal("Refused", "{\"ok\":false,\"error\":\"enrolment is closed\"}",
                L"enrolment is closed"),
        Refusal("RefusedWithoutSentence", "{\"ok\":false}",
                L"the enrollment server did not issue a challenge"),
        Refusal("RefusedWithEmptySentence", "{\"ok\":false,\"error\":\"\"}",
                L"the enrollment server did not issue a challenge"),
        Refusal("RefusedWithUnclosedSentence", "{\"ok\":false,\"error\":\"server gone",
                L"server gone"),
        Refusal("OkAsAString",
                "{\"ok\":\"true\",\"nonce\":\"" + kNonceText + "\",\"cdh\":\"" + kCdhText + "\"}",
                L"the enrollment server did not issue a challenge"),
        Refusal("OkMissing", "{\"nonce\":\"" + kNonceText + "\",\"cdh\":\"" + kCdhText + "\"}",
                L"the enrollment server did not issue a challenge"),
        MissingMember("NeitherNonceNorCdh", "{\"ok\":true}"),
        MissingMember("EmptyNonce", "{\"ok\":true,\"nonce\":\"\",\"cdh\":\"" + kCdhText + "\"}"),
        MissingMember("NonceNotAString", "{\"ok\":true,\"nonce\":7,\"cdh\":\"" + kCdhText + "\"}"),
        ChallengeFailureCase{
            "NoCdh", true, "{\"ok\":true,\"nonce\":\"" + kNonceText + "\"}", E_FAIL,
            Utf8ToUtf16(kOutOfDate),
            {{"ERROR", "ambrelctl: provchallenge returned no 'cdh' - the service predates CSR "
                       "binding."},
             {"ERROR", "fidopin(begin): challenge failed (" + kOutOfDate + ")"}}},
        NonceUnusable("Nonce31Bytes", "EREREREREREREREREREREREREREREREREREREREREQ=="),
        NonceUnusable("Nonce33Bytes", "ERERERERERERERERERERERERERERERERERERERERERER"),
        NonceUnusable("NonceNotBase64", "*not base64*"),
        NonceUnusable("NonceCheckedBeforeHash", "*not base64*", "*not base64 either*"),
        HashUnusable("Hash48Bytes",
                     "IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIi", 48),
        HashUnusable("HashNotBase64", "*not base64*", 0)),
    [](const auto& info) { return std::string(info.param.name); });

// Which relying-party id the key is given and the record keeps.
struct RpIdCase {
    const char* name;
    StoredValue setting;
    // Raw JSON spliced into the good challenge reply, so it has to begin with its own comma.
    std::string replyExtra;
    std::string sentRp;     // "rp" of the challenge request
    std::string keyRp;      // what the library got
    std::wstring recorded;  // the record's rpId
    std::string relayedRp;  // rpId in the INFO line
};
void PrintTo(const RpIdCase& c, std::ostream* os) { *os << c.name; }

class KeyTouchRpIdTest : public KeyTouchTest, public ::testing::WithParamInterface<RpIdCase> {};

// The reply's id replaces the setting only when it is a non-empty string; an empty or numeric one
// leaves the setting in force. The request always carries the setting, since the reply is not
// known yet.
TEST_P(KeyTouchRpIdTest, UsesTheReplysIdOverTheSetting) {
    const RpIdCase& c = GetParam();
    Store(kFidoRpIdValue, c.setting);
    ScriptGoodTouch({CredA()}, c.replyExtra);

    ASSERT_EQ(S_OK, FidoPinBegin(tap_, error_, "1234")) << Utf16ToUtf8(error_);

    const std::vector<std::string> challenges = RequestsFor("provchallenge");
    ASSERT_EQ(1u, challenges.size());
    // Searching with both the quotes and the commas makes this an exact match of the member's
    // value, so an id that merely contains the expected one does not pass.
    EXPECT_NE(std::string::npos, challenges[0].find(",\"rp\":\"" + c.sentRp + "\","));
    const PlixoraStandinRecord record = PlixoraStandinRecorded();
    // An empty id must reach the library as an empty string, not as a null pointer.
    EXPECT_FALSE(record.rpIdWasNull);
    EXPECT_EQ(c.keyRp, std::string(record.rpId));
    EXPECT_EQ(c.recorded, tap_.rpId);

    std::vector<LogLine> lines = NewLogLines();
    const bool emptySetting = c.sentRp.empty();
    // Asserted, not merely expected, because the indexing below would run past the end of a
    // shorter list.
    ASSERT_GE(lines.size(), emptySetting ? 2u : 1u);
    // The warning depends on the setting alone and is written before the request. It therefore
    // appears even when the reply goes on to name an id, and it moves the relayed line from index
    // 0 to 1.
    if (emptySetting)
        EXPECT_EQ((LogLine{"WARN", "fidopin(begin): FidoRpId is empty - relying on the service's "
                                   "default rpId."}),
                  lines[0]);
    EXPECT_EQ((LogLine{"INFO", "ambrelctl: enrollment challenge relayed (rpId='" + c.relayedRp +
                                   "'); the tap signs the bound challenge, not the nonce."}),
              lines[emptySetting ? 1 : 0]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyTouchRpIdTest,
    ::testing::Values(
        RpIdCase{"SettingOnly", StoredValue::Sz(L"seldorn.test"), "", "seldorn.test",
                 "seldorn.test", L"seldorn.test", ""},
        RpIdCase{"ReplyWins", StoredValue::Sz(L"seldorn.test"), ",\"rpId\":\"login.corp.test\"",
                 "seldorn.test", "login.corp.test", L"login.corp.test", "login.corp.test"},
        RpIdCase{"EmptyReplyKeepsSetting", StoredValue::Sz(L"seldorn.test"), ",\"rpId\":\"\"",
                 "seldorn.test", "seldorn.test", L"seldorn.test", ""},
        RpIdCase{"NonStringReplyKeepsSetting", StoredValue::Sz(L"seldorn.test"), ",\"rpId\":5",
                 "seldorn.test", "seldorn.test", L"seldorn.test", ""},
        RpIdCase{"EmptySetting", StoredValue::Sz(L""), "", "", "", L"", ""},
        RpIdCase{"WrongTypeSetting", StoredValue::Raw(REG_NONE, {}), "", "", "", L"", ""},
        RpIdCase{"EmptySettingReplyNamesOne", StoredValue::Sz(L""), ",\"rpId\":\"r\xC3\xA9.test\"",
                 "", "r\xC3\xA9.test", L"r\u00e9.test", "r\xC3\xA9.test"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyTouchTest, TheKeyGetsTheDecodedHashAndThePin) {
    ScriptGoodTouch({CredA()});
    ASSERT_EQ(S_OK, FidoPinBegin(tap_, error_, "2468"));
    const PlixoraStandinRecord record = PlixoraStandinRecorded();
    EXPECT_FALSE(record.hashWasNull);
    // These 32 bytes are the decoded cdh of the reply. The key signs over this hash, so handing it
    // the nonce or the undecoded text would make the signature useless for the challenge.
    EXPECT_EQ(Filled(32, 0x22), Bytes(record.clientDataHash, record.clientDataHash + 32));
    EXPECT_FALSE(record.pinWasNull);
    EXPECT_STREQ("2468", record.pin);
    EXPECT_EQ(0u, record.reserved[0]);
    EXPECT_EQ(0u, record.reserved[1]);
    EXPECT_EQ(0u, record.reserved[2]);
}

// A null PIN and an empty one are different arguments to the library. The step has to turn the
// empty string into null, which asks for a touch without a PIN.
TEST_F(KeyTouchTest, AnEmptyPinGoesToTheKeyAsNoPin) {
    ScriptGoodTouch({CredA()});
    ASSERT_EQ(S_OK, FidoPinBegin(tap_, error_, ""));
    EXPECT_TRUE(PlixoraStandinRecorded().pinWasNull);
}

struct LibraryFailureCase {
    const char* name;
    int32_t rc;
    const char* text;
    std::wstring sentence;
    std::string logged;
};
void PrintTo(const LibraryFailureCase& c, std::ostream* os) { *os << c.name; }

class KeyTouchLibraryFailureTest : public KeyTouchTest,
                                   public ::testing::WithParamInterface<LibraryFailureCase> {};

// The begin call itself fails, so there is no handle: the call list ends with the request for the
// error text and contains no free. Only the challenge reply is queued, as the filter must not be
// asked after a failed touch.
TEST_P(KeyTouchLibraryFailureTest, ReportsTheKeysSentence) {
    const LibraryFailureCase& c = GetParam();
    ambrel_.Queue(ambrel::Line(ChallengeReply()));
    PlixoraStandinSetBeginResult(c.rc, 0);
    if (c.text) PlixoraStandinSetErrorText(c.rc, c.text);

    EXPECT_EQ(E_ACCESSDENIED, FidoPinBegin(tap_, error_, "1234"));

    EXPECT_EQ(c.sentence, error_);
    ExpectEmptyRecord(tap_);
    EXPECT_EQ((std::vector<int32_t>{PlixoraCallBegin, PlixoraCallStrerr}), CallsMade());
    EXPECT_EQ((std::vector<LogLine>{{"INFO", kRelayedNoRp}, {"ERROR", c.logged}}), NewLogLines());
    EXPECT_TRUE(RequestsFor("filteraccounts").empty());
}

// The result codes are written in hex here but logged in decimal: 0x31 appears as rc=49 and 0x2E
// as rc=46. The user's sentence is chosen by code, while the library's own text goes to the log
// only.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyTouchLibraryFailureTest,
    ::testing::Values(
        LibraryFailureCase{"WrongPin", 0x31, "PIN invalid",
                           L"incorrect PIN — check your security key's PIN and try again",
                           "fidopin(begin): prov_assert_hmac_begin rc=49 (PIN invalid)"},
        LibraryFailureCase{"NotRegistered", 0x2E, "no credentials",
                           L"this security key is not registered for sign-in on this PC",
                           "fidopin(begin): prov_assert_hmac_begin rc=46 (no credentials)"},
        LibraryFailureCase{"TransportWithoutText", -1, nullptr,
                           L"could not talk to the security key — take it off the reader, lay "
                           L"it back flat, and try again",
                           "fidopin(begin): prov_assert_hmac_begin rc=-1 ()"}),
    [](const auto& info) { return std::string(info.param.name); });

struct VerificationCase {
    const char* name;
    uint64_t count;
    int32_t flagsResult;
    uint8_t flags;
    // What the log must show, which differs from the flags above when they could not be fetched.
    const char* loggedFlags;
};
void PrintTo(const VerificationCase& c, std::ostream* os) { *os << c.name; }

class KeyTouchVerificationTest : public KeyTouchTest,
                                 public ::testing::WithParamInterface<VerificationCase> {};

// Verification is decided before any statement is read, because the hmac-secret a key gives
// without it is a different one and cannot open the card. Hence no get call, and the handle is
// still freed exactly once.
TEST_P(KeyTouchVerificationTest, WithoutUserVerificationAsksForThePin) {
    const VerificationCase& c = GetParam();
    ambrel_.Queue(ambrel::Line(ChallengeReply()));
    ScriptKey({CredA(), CredB()});
    // The count comes from the case and need not match the two scripted credentials; CountZero
    // reports none.
    PlixoraStandinSetBeginResult(0, c.count);
    PlixoraStandinSetFlags(c.flags);
    PlixoraStandinSetFlagsResult(c.flagsResult);

    EXPECT_EQ(E_ACCESSDENIED, FidoPinBegin(tap_, error_, ""));

    EXPECT_EQ(L"enter your security key's PIN — the key has to verify you before it can sign you "
              L"in",
              error_);
    ExpectEmptyRecord(tap_);
    const PlixoraStandinRecord record = PlixoraStandinRecorded();
    EXPECT_EQ(0u, record.getCalls);
    EXPECT_EQ(1u, record.freeCalls);
    EXPECT_EQ(0u, record.openHandles);
    EXPECT_EQ((std::vector<LogLine>{
                  {"INFO", kRelayedNoRp},
                  {"ERROR", std::string("fidopin(begin): the key answered WITHOUT user "
                                        "verification (authdata flags=") +
                                c.loggedFlags +
                                ") - its hmac-secret cannot open this PC's card. Asking for the "
                                "key's PIN."}}),
              NewLogLines());
}

// In the authenticator flags 0x01 means user present and 0x04 user verified, so 0x05 has both. The
// last two cases script 0x05 but make the flags call fail: the step must then treat the flags as
// 0x00 and refuse, not go on with a value it never received.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyTouchVerificationTest,
    ::testing::Values(VerificationCase{"UserPresentOnly", 2, 0, 0x01, "0x01"},
                      VerificationCase{"FlagsCallFails", 2, -1, 0x05, "0x00"},
                      // The stand-in refuses flags for an index at or past the count.
                      VerificationCase{"CountZero", 0, 0, 0x05, "0x00"}),
    [](const auto& info) { return std::string(info.param.name); });

// The flags of the first statement decide for all of them: a key whose later
// statements read otherwise changes nothing.
struct FirstFlagsCase {
    const char* name;
    uint8_t first, second;
    HRESULT hr;
};
void PrintTo(const FirstFlagsCase& c, std::ostream* os) { *os << c.name; }

class KeyTouchFirstFlagsTest : public KeyTouchTest,
                               public ::testing::WithParamInterface<FirstFlagsCase> {};

TEST_P(KeyTouchFirstFlagsTest, OnlyTheFirstStatementsFlagsDecide) {
    const FirstFlagsCase& c = GetParam();
    ScriptGoodTouch({CredA(), CredB()});
    PlixoraStandinSetFlagsOf(0, c.first);
    PlixoraStandinSetFlagsOf(1, c.second);

    EXPECT_EQ(c.hr, FidoPinBegin(tap_, error_, "1234"));

    // Both statements are kept in the passing case, although the second one lacks the verified
    // bit.
    if (c.hr == S_OK) {
        EXPECT_EQ(2u, tap_.statements.size());
    } else {
        EXPECT_EQ(L"enter your security key's PIN — the key has to verify you before it can sign "
                  L"you in",
                  error_);
        ExpectEmptyRecord(tap_);
    }
    const PlixoraStandinRecord record = PlixoraStandinRecorded();
    // One flags call, and for index 0, shows that the later statement was not even asked. Checking
    // only the result would miss a call whose answer is ignored.
    EXPECT_EQ(1u, record.flagsCalls);
    for (uint32_t i = 0; i < record.eventCount; ++i)
        if (record.events[i].call == PlixoraCallFlags) EXPECT_EQ(0u, record.events[i].index);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyTouchFirstFlagsTest,
    ::testing::Values(FirstFlagsCase{"FirstVerifiedSecondNot", 0x05, 0x01, S_OK},
                      FirstFlagsCase{"SecondVerifiedFirstNot", 0x01, 0x05, E_ACCESSDENIED}),
    [](const auto& info) { return std::string(info.param.name); });

// Memory that runs out while a statement is being read unwinds through the
// step; the output that was already moved into the statement is zeroed on
// the way, although the statement's destructor does not zero.
TEST_F(KeyTouchTest, OutputOfAStatementThatCouldNotBeStoredIsZeroedOnUnwinding) {
    // A user name of 300 characters: its wide form, made once the output is
    // in the statement, is the one allocation of 602 bytes.
    ScriptGoodTouch({CredA(std::string(300, 'a'))});
    // The watch looks for byte strings, so the raw output is put into a std::string next to its
    // encoded text form.
    const std::string rawA(kHmacA.begin(), kHmacA.end());

    FreedMemoryWatch watch({rawA, kHmacAText});
    // Armed last, so that none of the setup above can use up the refusal. The size is 300
    // characters plus the terminator, times two bytes on Windows: 602.
    RefuseNextAllocationOf(301 * sizeof(wchar_t));
    // The exception is meant to leave the step and not be turned into a result code, which is why
    // no HRESULT is checked.
    EXPECT_THROW(FidoPinBegin(tap_, error_, "1234"), std::bad_alloc);
    // Disarmed before the checks below, which allocate memory of their own.
    RefuseNextAllocationOf(0);
    EXPECT_EQ(std::vector<std::string>{}, watch.Stop())
        << "the statement's hmac-secret output was released unzeroed";
    const PlixoraStandinRecord record = PlixoraStandinRecorded();
    // Guards the test itself: had the refusal struck before the first get, there would have been
    // no output to zero and the watch would have passed for nothing.
    EXPECT_EQ(1u, record.getCalls) << "memory ran out before the statement was read";
    EXPECT_EQ(0u, record.openHandles);
}

// Verification is asked before the count is looked at: a key that verified
// its user but gave no credential gets its handle freed and the none-usable
// sentence.
TEST_F(KeyTouchTest, NoCredentialAfterUserVerificationIsRefusedAsNoneUsable) {
    ambrel_.Queue(ambrel::Line(ChallengeReply()));
    PlixoraStandinSetBeginResult(0, 0);
    PlixoraStandinSetFlags(0x04);
    PlixoraStandinSetFlagsIgnoreCount(true);

    EXPECT_EQ(E_ACCESSDENIED, FidoPinBegin(tap_, error_, "1234"));

    EXPECT_EQ(L"this security key has no sign-in credential for this PC — it may need to be "
              L"enrolled again",
              error_);
    ExpectEmptyRecord(tap_);
    EXPECT_EQ((std::vector<int32_t>{PlixoraCallBegin, PlixoraCallFlags, PlixoraCallFree}),
              CallsMade());
    EXPECT_EQ(0u, PlixoraStandinRecorded().openHandles);
    EXPECT_EQ((std::vector<LogLine>{
                  {"INFO", kRelayedNoRp},
                  {"ERROR", "fidopin(begin): the key answered with 0 credential(s), none usable."}}),
              NewLogLines());
    EXPECT_TRUE(RequestsFor("filteraccounts").empty());
}

// One bad statement costs only its own account. The record closes the gap, so its entries 0 and 1
// are the key's statements 0 and 2, while the log keeps the key's own numbering.
TEST_F(KeyTouchTest, SkipsUnreadableStatementsAndKeepsTheKeysOrder) {
    KeyCredential b = CredB();
    b.result = -1;
    KeyCredential c = CredC("zo\xC3\xAB@corp.test");
    c.displayName = "Zo\xC3\xAB";
    ScriptKey({CredA(), b, c});
    // The unreadable statement still hands over its hmac-secret output, so
    // its buffer must be zeroed before it is released.
    PlixoraStandinSetFailedGetWrites(true);
    PlixoraStandinSetErrorText(-1, "transport hiccup");
    ambrel_.Queue(ambrel::Line(ChallengeReply()));
    ambrel_.Queue(ambrel::Line(AllEligible({kCredAText, kCredCText})));

    const std::string hmacB(kHmacB.begin(), kHmacB.end());
    FreedMemoryWatch watch({hmacB});
    // The result is held back until the watch has stopped, so that the assertions and their
    // messages do not run while freed memory is being observed.
    const HRESULT hr = FidoPinBegin(tap_, error_, "1234");
    EXPECT_EQ(std::vector<std::string>{}, watch.Stop())
        << "the skipped statement's hmac-secret output was released unzeroed";

    ASSERT_EQ(S_OK, hr) << Utf16ToUtf8(error_);

    ASSERT_EQ(2u, tap_.statements.size());
    const FidoStatement& first = tap_.statements[0];
    const FidoStatement& second = tap_.statements[1];
    EXPECT_EQ(kCredA, first.credentialId);
    EXPECT_EQ(kHmacA, first.hmacSecret);
    EXPECT_EQ(Filled(37, 0xAD), first.authenticatorData);
    EXPECT_EQ(Filled(70, 0x51), first.signature);
    EXPECT_EQ(L"alice@corp.test", first.userName);
    EXPECT_EQ(L"Alice", first.displayName);
    EXPECT_EQ(kCredC, second.credentialId);
    EXPECT_EQ(kHmacC, second.hmacSecret);
    EXPECT_EQ(L"zo\u00eb@corp.test", second.userName);
    EXPECT_EQ(L"Zo\u00eb", second.displayName);

    const PlixoraStandinRecord record = PlixoraStandinRecorded();
    // Each get must start from zeroed buffers, including the one after the failed statement that
    // wrote its output; otherwise leftovers of one credential could show up in the next.
    EXPECT_TRUE(record.allBuffersZeroFilled);
    // The capacities offered to the library for its six outputs, in parameter order. Changing a
    // buffer size in the step means changing this list as well.
    EXPECT_EQ((std::vector<uint64_t>{256, 2048, 512, 32, 512, 512}),
              std::vector<uint64_t>(record.offered, record.offered + 6));
    // The error text is fetched straight after the failed get and before the next one. The single
    // free comes last, once all three statements have been tried.
    EXPECT_EQ((std::vector<int32_t>{PlixoraCallBegin, PlixoraCallFlags, PlixoraCallGet,
                                    PlixoraCallGet, PlixoraCallStrerr, PlixoraCallGet,
                                    PlixoraCallFree}),
              CallsMade());
    EXPECT_EQ(
        (std::vector<LogLine>{
            {"INFO", kRelayedNoRp},
            {"INFO", "fidopin(begin): statement 0 cred=010203 hmac-fp=00E988677EECF94C"},
            {"WARN", "fidopin(begin): statement 1 unusable rc=-1 (transport hiccup) - skipping it."},
            {"INFO", "fidopin(begin): statement 2 cred=070809 hmac-fp=CA2A4FE727FAAECF"},
            {"INFO", "fidopin(begin): one tap yielded 2 usable account(s) on this key."},
            {"INFO", "ambrelctl: 2 of 2 credential(s) on this key can sign in here."}}),
        NewLogLines());
    // The filter asked about the two usable credentials only.
    const std::vector<std::string> filters = RequestsFor("filteraccounts");
    ASSERT_EQ(1u, filters.size());
    // AQID and BwgJ are the Base64 of 010203 and 070809, the ids the log shows for statements 0
    // and 2. The skipped credential must not be asked about.
    EXPECT_NE(std::string::npos, filters[0].find("\"credIds\":[\"AQID\",\"BwgJ\"]"));
}

// When every get fails, the touch ends like one without credentials: same sentence, no filter
// request, handle freed. The final log line still says 2, because it reports the key's count and
// not the number read. The code 0x2A is logged as 42, with empty parentheses as no text was set.
TEST_F(KeyTouchTest, NoReadableStatementIsRefused) {
    KeyCredential a = CredA();
    KeyCredential b = CredB();
    a.result = b.result = 0x2A;
    ScriptKey({a, b});
    ambrel_.Queue(ambrel::Line(ChallengeReply()));

    EXPECT_EQ(E_ACCESSDENIED, FidoPinBegin(tap_, error_, "1234"));

    EXPECT_EQ(L"this security key has no sign-in credential for this PC — it may need to be "
              L"enrolled again",
              error_);
    ExpectEmptyRecord(tap_);
    EXPECT_EQ(0u, PlixoraStandinRecorded().openHandles);
    EXPECT_EQ(
        (std::vector<LogLine>{
            {"INFO", kRelayedNoRp},
            {"WARN", "fidopin(begin): statement 0 unusable rc=42 () - skipping it."},
            {"WARN", "fidopin(begin): statement 1 unusable rc=42 () - skipping it."},
            {"ERROR", "fidopin(begin): the key answered with 2 credential(s), none usable."}}),
        NewLogLines());
    EXPECT_TRUE(RequestsFor("filteraccounts").empty());
}

// The two credentials are turned down for different reasons, and the one reported is not the first
// in the reply. It selects the user's sentence too. The statements were already read by then, so
// the record has to be emptied again.
TEST_F(KeyTouchTest, AFilterThatTurnsEveryCredentialDownRefusesTheTouch) {
    ScriptKey({CredA(), CredB()});
    ambrel_.Queue(ambrel::Line(ChallengeReply()));
    ambrel_.Queue(ambrel::Line(FilterReply({{kCredAText, false, "UnknownCredential"},
                                            {kCredBText, false, "NoActiveDirectoryDomain"}})));

    EXPECT_EQ(E_ACCESSDENIED, FidoPinBegin(tap_, error_, "1234"));

    EXPECT_EQ(L"this security key is not linked to a domain account - ask your administrator to "
              L"link it",
              error_);
    ExpectEmptyRecord(tap_);
    const std::vector<LogLine> lines = NewLogLines();
    ASSERT_FALSE(lines.empty());
    // Only the closing line is compared; the filter writes lines of its own before it.
    EXPECT_EQ((LogLine{"WARN", "fidopin(begin): none of this key's 2 credential(s) can sign in "
                               "here - reporting 'NoActiveDirectoryDomain'."}),
              lines.back());
}

TEST_F(KeyTouchTest, SuccessFillsTheRecord) {
    // Stored as 7 and not 1 to show that the switch is not compared with 1.
    StoreDword(kFidoDevInsecureTlsValue, 7);
    ScriptGoodTouch({CredA(), CredB()});
    // An index left from an earlier touch could point past the new statements, so success has to
    // set it back to 0.
    tap_.index = 5;

    ASSERT_EQ(S_OK, FidoPinBegin(tap_, error_, "1234"));

    EXPECT_TRUE(error_.empty());
    EXPECT_TRUE(tap_.valid);
    EXPECT_EQ(0u, tap_.index);
    EXPECT_EQ(kServerSetting, tap_.serverUrl);
    EXPECT_EQ(kRpSetting, tap_.rpId);
    EXPECT_TRUE(tap_.insecureTls);
    EXPECT_EQ(kNonceText, tap_.nonce);
    EXPECT_EQ(kCdhText, tap_.cdh);
    ASSERT_EQ(2u, tap_.statements.size());
    EXPECT_EQ(kCredB, tap_.statements[1].credentialId);
    EXPECT_EQ(0u, PlixoraStandinRecorded().openHandles);
    // The filter was asked with the same server and switch as the challenge.
    const std::vector<std::string> filters = RequestsFor("filteraccounts");
    ASSERT_EQ(1u, filters.size());
    // Position 0 makes this a comparison of the start of the request; the credential list after it
    // is covered by the test of skipped statements.
    EXPECT_EQ(0u, filters[0].find("{\"cmd\":\"filteraccounts\",\"server\":\"https://enroll.test\","
                                  "\"insecureTls\":true,"));
}

TEST_F(KeyTouchTest, ThePinIsNeitherLoggedNorLeftInReleasedMemory) {
    // Long and distinctive on purpose. Its 20 characters exceed the 15 that Microsoft's
    // std::string stores inside the object, so a copy made by the step would lie on the heap,
    // where the watch can see it being released.
    const std::string pin = "7391-secret-pin-8264";
    ScriptGoodTouch({CredA(), CredB()});

    // The outputs move from the key's buffers into the record, never copied:
    // a copy would release the raw bytes unzeroed.
    const std::string rawA(kHmacA.begin(), kHmacA.end());
    const std::string rawB(kHmacB.begin(), kHmacB.end());
    FreedMemoryWatch watch({pin, rawA, rawB});
    const HRESULT hr = FidoPinBegin(tap_, error_, pin);
    EXPECT_EQ(std::vector<std::string>{}, watch.Stop());

    ASSERT_EQ(S_OK, hr);
    ASSERT_EQ(2u, tap_.statements.size());
    // The outputs must still be intact in the record: zeroing applies to memory that is given up,
    // not to the statements the caller goes on to use.
    EXPECT_EQ(kHmacA, tap_.statements[0].hmacSecret);
    EXPECT_EQ(kHmacB, tap_.statements[1].hmacSecret);
    const std::string log = NewLogText();
    EXPECT_EQ(std::string::npos, log.find(pin));
    EXPECT_EQ(std::string::npos, log.find(kHmacAText));
    EXPECT_EQ(std::string::npos, log.find(kHmacBText));
    // The fingerprint must be present, which proves that the log was written and read; the absence
    // checks above would also pass on an empty log.
    EXPECT_NE(std::string::npos, log.find("hmac-fp=00E988677EECF94C"));
}

}  // namespace
