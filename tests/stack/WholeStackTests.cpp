// The smart card stack across processes: the driver host with Morvane.dll,
// the card service feeding its card over the emulator pipe, and the
// deliverable cardbench.exe and a CSP client reaching the reader through our
// winscard.dll, each a process of its own.

#include "ChildProcess.h"
#include "StackFixture.h"

#include <CardService.h>
#include <ReaderPipe.h>
#include <SigningCard.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace stacktest;

constexpr DWORD kHangMs = 120000;  // tells a hang from a loaded machine
// The reader that driver host instance 0 offers; the client needs the full name, index included.
const std::wstring kReader = L"Tavlin Virtual Smart Card Reader 0";

// Opening the pipe is the test for it. Any error except file not found counts as existing: a pipe
// whose instances are all in use, for example, fails with a busy error although its server is
// still there.
bool PipeExists(const wchar_t* name) {
    HANDLE pipe = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
        CloseHandle(pipe);
        return true;
    }
    return GetLastError() != ERROR_FILE_NOT_FOUND;
}

// Commands end with a newline, which is added here. Only the exchange itself is checked; whether a
// command took effect shows in what the tests do next.
std::string Transact(const std::string& line) {
    std::string request = line + "\n", reply;
    std::wstring error;
    EXPECT_EQ(S_OK, CardServiceTransact(request, reply, 10000, error)) << line;
    return reply;
}

// The log folder of the processes this test starts: its own.
class ScopedLogFolder {
public:
    // Children inherit the environment when they start, so this must exist before the first
    // process does; the fixture declares it as its first member. An existing folder from an
    // earlier run is fine, which is why the result of creating it is not checked.
    ScopedLogFolder() {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        folder_ = std::wstring(temp) + L"stack-programdata";
        CreateDirectoryW(folder_.c_str(), nullptr);
        wchar_t old[MAX_PATH] = {};
        // Remembers whether the variable existed at all, so the destructor can remove it again
        // instead of leaving an empty one.
        hadOld_ = GetEnvironmentVariableW(L"ProgramData", old, MAX_PATH) != 0;
        old_ = old;
        SetEnvironmentVariableW(L"ProgramData", folder_.c_str());
    }
    ~ScopedLogFolder() { SetEnvironmentVariableW(L"ProgramData", hadOld_ ? old_.c_str() : nullptr); }

private:
    std::wstring folder_, old_;
    bool hadOld_ = false;
};

class WholeStack : public ::testing::Test {
protected:
    void StartDriverHost(const std::wstring& arguments = L"") {
        ASSERT_TRUE(driverHost_.Start(L"driverhost.exe", arguments, false));
        ASSERT_TRUE(driverHost_.WaitForLine("ready", kHangMs)) << driverHost_.Output();
    }
    void StartCardService(const std::wstring& arguments = L"") {
        ASSERT_TRUE(cardService_.Start(L"cardservice.exe", arguments, false));
        ASSERT_TRUE(cardService_.WaitForLine("ready", kHangMs)) << cardService_.Output();
    }
    // Waits through the reader's presence requests until the card service's
    // card is in the reader.
    void AwaitCard() {
        std::string output;
        ASSERT_TRUE(RunToEnd(L"csp-client.exe", L"wait-card \"" + kReader + L"\" present", true,
                             kHangMs, 0, output));
    }
    std::string Run(const std::wstring& program, const std::wstring& arguments, DWORD expectedExit) {
        std::string output;
        EXPECT_TRUE(RunToEnd(program, arguments, true, kHangMs, expectedExit, output));
        return output;
    }
    void StopAll() {
        cardService_.Stop(kHangMs);
        driverHost_.Stop(kHangMs);
    }
    void TearDown() override { StopAll(); }

    ScopedLogFolder logs_;
    Registrations registrations_;
    ChildProcess driverHost_;
    ChildProcess cardService_;
};

TEST_F(WholeStack, CardbenchStatusListsTheDriverHostsReaderWithItsStubCard) {
    // With --stub the host supplies its own card, so no card service is needed.
    StartDriverHost(L"--stub");
    const std::string output = Run(L"cardbench.exe", L"status", 0);
    EXPECT_NE(std::string::npos, output.find("Tavlin Virtual Smart Card Reader 0")) << output;
    EXPECT_NE(std::string::npos, output.find("card present  ATR 3B 80 80 01 01 ")) << output;
    EXPECT_NE(std::string::npos, output.find("Tavlin reader found.")) << output;
}

TEST_F(WholeStack, CardbenchProbePassesAgainstTheStubCard) {
    StartDriverHost(L"--stub");
    const std::string output = Run(L"cardbench.exe", L"probe", 0);
    EXPECT_NE(std::string::npos, output.find("Reader:  Tavlin Virtual Smart Card Reader 0")) << output;
    // The stub card sends the payload back followed by the status 90 00; cardbench bases its PASS
    // on both.
    EXPECT_NE(std::string::npos, output.find("Recv:     DE AD BE EF 90 00 ")) << output;
    EXPECT_NE(std::string::npos,
              output.find("PASS: the stub card echoed the payload and answered 9000."))
        << output;
}

TEST_F(WholeStack, CardbenchSeesAnEmptyReaderWhileNoCardServiceFeedsIt) {
    StartDriverHost();
    // An empty reader is a valid status, so the exit code is 0; probe needs a card and exits with
    // 1.
    std::string output = Run(L"cardbench.exe", L"status", 0);
    EXPECT_NE(std::string::npos, output.find("Tavlin Virtual Smart Card Reader 0")) << output;
    EXPECT_NE(std::string::npos, output.find("  empty")) << output;
    EXPECT_EQ(std::string::npos, output.find("card present")) << output;
    output = Run(L"cardbench.exe", L"probe", 1);
    EXPECT_NE(std::string::npos, output.find("SCardConnect failed: 0x8010000C (no card in the reader)"))
        << output;
}

TEST_F(WholeStack, CardbenchProbeGivesTheOtherVerdictAgainstTheCardServicesCard) {
    StartDriverHost();
    StartCardService();
    AwaitCard();
    const std::string output = Run(L"cardbench.exe", L"probe", 0);
    EXPECT_NE(std::string::npos, output.find("ATR:      3B 8A 80 01 53 65 6C 64 6F 72 6E 53 69 67 1B "))
        << output;
    // The signing card does not echo the payload but answers with a status alone. The round trip
    // still worked, so cardbench exits with 0 and must not print PASS, which is kept for the stub
    // card.
    EXPECT_NE(std::string::npos, output.find("Recv:     6D 00 ")) << output;
    EXPECT_NE(std::string::npos,
              output.find("Round trip completed. (Payload echo is the stub card signature; a real "
                          "card answers differently.)"))
        << output;
    EXPECT_EQ(std::string::npos, output.find("PASS")) << output;
}

TEST_F(WholeStack, CspSignsThroughTheDriverOnlyWhileTheCardServiceHasTheGateOpen) {
    StartDriverHost();
    StartCardService();
    AwaitCard();
    // The container path is put in quotes because the reader's name has spaces. It ends in a
    // letter, so no backslash stands before the closing quote.
    const std::wstring sign = L"sign \"\\\\.\\" + kReader + L"\\SeldornLogon-jdoe\" sha256 \"fresh challenge 6f1d\"";
    std::string output = Run(L"csp-client.exe", sign, 1);
    // The card service has just started and no command has been sent, so this also checks that the
    // gate starts closed.
    EXPECT_EQ("sign 0x8010006F", Field(output, "fail")) << output;

    Transact(R"({"cmd":"armorprovision"})");
    // Each run is a new client process, so the open gate is remembered by the card service and not
    // by the client.
    output = Run(L"csp-client.exe", sign, 0);
    card::CardIdentity jdoe;
    ASSERT_TRUE(card::FindCard("jdoe", jdoe));
    const std::vector<BYTE> cert = FromHex(Field(output, "cert"));
    EXPECT_EQ(Hex(jdoe.certificate), Hex(cert));
    EXPECT_TRUE(VerifiesWithCertificate(cert, CALG_SHA_256, "fresh challenge 6f1d",
                                        FromHex(Field(output, "sig"))))
        << output;

    Transact(R"({"cmd":"disarm"})");
    output = Run(L"csp-client.exe", sign, 1);
    EXPECT_EQ("sign 0x8010006F", Field(output, "fail")) << output;
}

TEST_F(WholeStack, SignInEngineFindsTheCardThroughTheWholeStack) {
    StartDriverHost();
    // A card other than the one the signing test expects, so the container found below must come
    // from the card being served and not from a fixed name.
    StartCardService(L"--card asmith");
    AwaitCard();
    const std::string output = Run(L"csp-client.exe", L"engine", 0);
    EXPECT_EQ("Tavlin Virtual Smart Card Reader 0", Field(output, "engine-reader"));
    EXPECT_EQ("Seldorn Virtual Logon Card", Field(output, "engine-card"));
    EXPECT_EQ("SeldornLogon-asmith", Field(output, "engine-container"));
}

TEST_F(WholeStack, ProcessesStopCleanlyAndLeaveNoPipeBehind) {
    StartDriverHost();
    StartCardService();
    AwaitCard();
    // Called within the test so that the final output and the pipes can be checked; TearDown then
    // finds nothing running.
    StopAll();
    EXPECT_NE(std::string::npos, driverHost_.Output().find("stopped"));
    EXPECT_NE(std::string::npos, cardService_.Output().find("stopped"));
    // Checked only after both processes have ended, since a pipe name lasts as long as some handle
    // to the pipe is open.
    EXPECT_FALSE(PipeExists(readerpipe::PipeName(0).c_str()));
    EXPECT_FALSE(PipeExists(L"\\\\.\\pipe\\Morvane"));
    EXPECT_FALSE(PipeExists(L"\\\\.\\pipe\\AmbrelCtl"));

    // A test that ends early: its processes end with it.
    {
        // Never stopped explicitly: leaving the block destroys it, and the host must be gone by
        // then for the pipe check after the block to hold.
        ChildProcess host;
        ASSERT_TRUE(host.Start(L"driverhost.exe", L"", false));
        ASSERT_TRUE(host.WaitForLine("ready", kHangMs));
    }
    EXPECT_FALSE(PipeExists(readerpipe::PipeName(0).c_str()));
}

}  // namespace
