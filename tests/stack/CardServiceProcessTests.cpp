// The card service stand-in as a process, spoken to through the sign-in
// engine's own control-pipe client: what each command answers and how it
// moves the card's sign gate (seen in "disarm"'s "wasArmed").

#include "ChildProcess.h"

#include <CardService.h>
#include <Json.h>

#include <gtest/gtest.h>


namespace {

using namespace stacktest;

constexpr DWORD kStartMs = 120000, kStopMs = 60000;  // a hang, not a slow start

std::string Transact(const std::string& line, HRESULT expected = S_OK) {
    std::string request = line + "\n", reply;
    std::wstring error;
    EXPECT_EQ(expected, CardServiceTransact(request, reply, 10000, error)) << line;
    return reply;
}

std::string ReadFileText(const std::wstring& path) {
    seldorn::UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr));
    std::string text;
    char buffer[4096];
    DWORD count = 0;
    while (file && ReadFile(file.get(), buffer, sizeof buffer, &count, nullptr) && count > 0)
        text.append(buffer, count);
    return text;
}

bool WasArmed() {
    bool armed = false;
    EXPECT_TRUE(JsonGetBool(Transact(R"({"cmd":"disarm"})"), "wasArmed", armed));
    return armed;
}

class CardServiceProcess : public ::testing::Test {
protected:
    void Start(const std::wstring& arguments = L"") {
        ASSERT_TRUE(service_.Start(L"cardservice.exe", arguments, false));
        ASSERT_TRUE(service_.WaitForLine("ready", kStartMs)) << service_.Output();
    }
    void TearDown() override { service_.Stop(kStopMs); }
    ChildProcess service_;
};

TEST_F(CardServiceProcess, ArmingOpensTheGateAndDisarmClosesItOnce) {
    Start();
    EXPECT_FALSE(WasArmed());
    const std::string reply = Transact(
        R"({"cmd":"armorprovision","server":"https://e","rp":"r","insecureTls":false,"nonce":"n","cdh":"c","credId":"aWQ=","authData":"YQ==","signature":"cw==","authValue":"dg=="})");
    bool ok = false;
    EXPECT_TRUE(JsonGetBool(reply, "ok", ok) && ok) << reply;
    std::string upn;
    size_t pos = JsonFindValue(reply, "upn");
    ASSERT_NE(kJsonNpos, pos);
    EXPECT_TRUE(JsonParseString(reply, pos, upn));
    EXPECT_EQ("jdoe@corp.example.com", upn);
    EXPECT_TRUE(WasArmed());
    EXPECT_FALSE(WasArmed());
}

TEST_F(CardServiceProcess, ProvisionArmsTheOtherCardAndTheRecordKeepsNoSecret) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring record = std::wstring(temp) + L"cardservice-record.txt";
    DeleteFileW(record.c_str());
    Start(L"--card asmith --record \"" + record + L"\"");
    std::wstring upn, error;
    EXPECT_EQ(S_OK, CardServiceProvision(L"https://e", L"r", false, L"4711-secret", upn, error));
    EXPECT_EQ(L"asmith@corp.example.com", upn);
    EXPECT_TRUE(WasArmed());
    EXPECT_EQ("provision\ndisarm\n", ReadFileText(record));
    DeleteFileW(record.c_str());
}

TEST_F(CardServiceProcess, ARefusingReplyLeavesTheGateClosed) {
    Start(LR"(--reply "armorprovision={\"ok\":false,\"error\":\"not authorized here\"}")");
    const std::string reply = Transact(R"({"cmd":"armorprovision"})");
    EXPECT_EQ(R"({"ok":false,"error":"not authorized here"})", reply);
    EXPECT_FALSE(WasArmed());
}

TEST_F(CardServiceProcess, TheGateClosesAfterTheIdleTimeOut) {
    Start(L"--idle-ms 1000");
    Transact(R"({"cmd":"armorprovision"})");
    Sleep(2500);  // at least the idle time-out, however loaded the machine
    EXPECT_FALSE(WasArmed());
}

TEST_F(CardServiceProcess, AnswersStatusChallengeAndAccountFilter) {
    Start();
    bool provisioned = false;
    EXPECT_TRUE(JsonGetBool(Transact(R"({"cmd":"status"})"), "provisioned", provisioned));
    EXPECT_TRUE(provisioned);
    const std::string challenge = Transact(R"({"cmd":"provchallenge","server":"s","rp":"r","insecureTls":false})");
    std::string nonce;
    size_t pos = JsonFindValue(challenge, "nonce");
    ASSERT_NE(kJsonNpos, pos);
    EXPECT_TRUE(JsonParseString(challenge, pos, nonce));
    EXPECT_EQ(44u, nonce.size());  // base64 of 32 bytes
    std::vector<FilterAccountRow> rows;
    std::wstring error;
    EXPECT_EQ(S_OK, CardServiceFilterAccounts(L"https://e", false, {"aWQx", "aWQy"}, rows, error));
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ("aWQy", rows[1].credId);
    EXPECT_TRUE(rows[0].eligible && rows[1].eligible);
}

TEST_F(CardServiceProcess, StopsWhenItsInputEndsAndTakesItsPipeAlong) {
    Start();
    ASSERT_TRUE(service_.Stop(kStopMs));
    EXPECT_NE(std::string::npos, service_.Output().find("stopped"));
    Transact(R"({"cmd":"status"})", static_cast<HRESULT>(0x80070426));
}

}  // namespace
