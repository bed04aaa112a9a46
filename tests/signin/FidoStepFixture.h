#pragma once
// Fixture of the FIDO step tests: the sign-in settings in the real registry,
// the card-service stand-in on the real control pipe, the FIDO library
// stand-in linked into the program, and a private log folder whose new lines
// each test can read.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "AmbrelStandin.h"
#include "FidoRecords.h"
#include "LogLines.h"
#include "LogTurn.h"
#include "PlixoraStandin.h"
#include "SmartCardKeyFixture.h"
#include "UniqueHandle.h"

namespace fidotest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Filled(size_t count, std::uint8_t value) { return Bytes(count, value); }
inline Bytes Run(std::uint8_t first, size_t count) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

// 32 bytes of 0x11 and of 0x22, as base64 texts.
inline const std::string kNonceText = "ERERERERERERERERERERERERERERERERERERERERERE=";
inline const std::string kCdhText = "IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=";

// Three credentials of a key: ids, hmac-secret outputs and their base64 texts.
inline const Bytes kCredA = {1, 2, 3};
inline const Bytes kCredB = {4, 5, 6};
inline const Bytes kCredC = {7, 8, 9};
inline const std::string kCredAText = "AQID";
inline const std::string kCredBText = "BAUG";
inline const std::string kCredCText = "BwgJ";
inline const Bytes kHmacA = Run(0xA0, 32);
inline const Bytes kHmacB = Run(0xC0, 32);
inline const Bytes kHmacC = Run(0x40, 32);
inline const std::string kHmacAText = "oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr8=";
inline const std::string kHmacBText = "wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t8=";
inline const std::string kHmacCText = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";

inline const wchar_t kRpSetting[] = L"seldorn.test";
inline const wchar_t kServerSetting[] = L"https://enroll.test";

// One credential as the key stand-in answers it.
struct KeyCredential {
    Bytes credentialId;
    Bytes hmacSecret;
    std::string userName;
    std::string displayName;
    std::int32_t result = 0;
    Bytes authenticatorData = Filled(37, 0xAD);
    Bytes signature = Filled(70, 0x51);
};

inline KeyCredential CredA(std::string user = "alice@corp.test") {
    return {kCredA, kHmacA, std::move(user), "Alice"};
}
inline KeyCredential CredB(std::string user = "bob@corp.test") {
    return {kCredB, kHmacB, std::move(user), "Bob"};
}
inline KeyCredential CredC(std::string user = "carol@corp.test") {
    return {kCredC, kHmacC, std::move(user), "Carol"};
}

// The key answers one touch with these credentials, user verified.
inline void ScriptKey(const std::vector<KeyCredential>& credentials) {
    PlixoraStandinSetBeginResult(0, credentials.size());
    PlixoraStandinSetFlags(0x05);
    for (size_t i = 0; i < credentials.size(); ++i) {
        const KeyCredential& c = credentials[i];
        PlixoraStandinSetStatement(i, c.result, c.credentialId, c.authenticatorData, c.signature,
                                   c.hmacSecret, c.userName, c.displayName);
    }
}

inline std::string ChallengeReply(const std::string& extra = "") {
    return "{\"ok\":true,\"nonce\":\"" + kNonceText + "\",\"cdh\":\"" + kCdhText + "\"" + extra +
           "}";
}

struct Verdict {
    std::string credId;
    bool eligible;
    std::string status;
};
inline std::string FilterReply(const std::vector<Verdict>& verdicts) {
    std::string reply = "{\"ok\":true,\"results\":[";
    for (size_t i = 0; i < verdicts.size(); ++i) {
        if (i) reply += ",";
        reply += "{\"credId\":\"" + verdicts[i].credId + "\",\"eligible\":" +
                 (verdicts[i].eligible ? "true" : "false") + ",\"status\":\"" +
                 verdicts[i].status + "\"}";
    }
    return reply + "]}";
}
inline std::string AllEligible(const std::vector<std::string>& ids) {
    std::vector<Verdict> verdicts;
    for (const std::string& id : ids) verdicts.push_back({id, true, "OK"});
    return FilterReply(verdicts);
}

inline std::string ArmReply(const std::string& upn) {
    return "{\"ok\":true,\"upn\":\"" + upn + "\"}";
}

// The command word of a request line, e.g. "provchallenge".
inline std::string CommandOf(const std::string& request) {
    const std::string prefix = "{\"cmd\":\"";
    if (request.compare(0, prefix.size(), prefix) != 0) return {};
    const size_t end = request.find('"', prefix.size());
    return end == std::string::npos ? std::string() : request.substr(prefix.size(), end - prefix.size());
}

using logtest::LogLine;

}  // namespace fidotest

class FidoStepTest : public SmartCardKeyTest {
protected:
    void SetUp() override {
        UsePrivateLogFolder();
        RemoveLogFiles();
        SmartCardKeyTest::SetUp();
        StoreSz(kFidoRpIdValue, fidotest::kRpSetting);
        StoreSz(kFidoServerUrlValue, fidotest::kServerSetting);
        PlixoraStandinReset();
        logStart_ = LogText().size();
        ambrel_.Start();
    }
    void TearDown() override {
        ambrel_.Stop();
        PlixoraStandinReset();
        SmartCardKeyTest::TearDown();
    }

    // The log writer puts lines under %ProgramData%; this program gets a
    // folder of its own so that no other program's lines mix in.
    static void UsePrivateLogFolder() {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        const std::wstring folder = std::wstring(temp) + L"seldorn-fido-step-tests";
        CreateDirectoryW(folder.c_str(), nullptr);
        SetEnvironmentVariableW(L"ProgramData", folder.c_str());
    }
    // Every test starts from no log file: the file of earlier tests and runs
    // would otherwise reach the rotation size and move away mid-test.
    static void RemoveLogFiles() {
        DeleteFileW(LogPath().c_str());
        DeleteFileW((LogPath() + L".1").c_str());
    }
    static std::wstring LogPath() {
        wchar_t folder[MAX_PATH] = {};
        GetEnvironmentVariableW(L"ProgramData", folder, MAX_PATH);
        return std::wstring(folder) + L"\\Seldorn\\Logs\\Kinterra.log";
    }
    static std::string LogText() { return logtest::ReadLogInItsTurn(LogPath()); }
    // Everything this test wrote to the log so far.
    std::string NewLogText() const {
        const std::string text = LogText();
        return text.size() > logStart_ ? text.substr(logStart_) : std::string();
    }
    // The new lines as level and message (the header's time and ids dropped).
    std::vector<fidotest::LogLine> NewLogLines() const { return logtest::ParseLogLines(NewLogText()); }

    // The new lines of the FIDO step itself, without the control pipe's.
    std::vector<fidotest::LogLine> NewFidoPinLines() const {
        std::vector<fidotest::LogLine> lines;
        for (fidotest::LogLine& line : NewLogLines())
            if (line.message.rfind("fidopin(", 0) == 0) lines.push_back(std::move(line));
        return lines;
    }

    // Request lines the card service received with this command word.
    std::vector<std::string> RequestsFor(const std::string& command) const {
        std::vector<std::string> found;
        for (const std::string& request : ambrel_.Requests())
            if (fidotest::CommandOf(request) == command) found.push_back(request);
        return found;
    }

    // A tap record as a completed touch leaves it.
    static void FillTap(FidoTapState& tap, const std::vector<fidotest::KeyCredential>& credentials) {
        WipeTapState(tap);
        tap.serverUrl = fidotest::kServerSetting;
        tap.rpId = fidotest::kRpSetting;
        tap.insecureTls = false;
        tap.nonce = fidotest::kNonceText;
        tap.cdh = fidotest::kCdhText;
        for (const fidotest::KeyCredential& c : credentials) {
            FidoStatement s;
            s.userName = std::wstring(c.userName.begin(), c.userName.end());
            s.displayName = std::wstring(c.displayName.begin(), c.displayName.end());
            s.credentialId = c.credentialId;
            s.authenticatorData = c.authenticatorData;
            s.signature = c.signature;
            s.hmacSecret = c.hmacSecret;
            tap.statements.push_back(std::move(s));
        }
        tap.index = 0;
        tap.valid = !tap.statements.empty();
    }

    ambrel::AmbrelStandin ambrel_;
    size_t logStart_ = 0;
};
