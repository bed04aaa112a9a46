// The built cardbench.exe as a child process under Wine, with its streams on
// pipes: the command line, and what Wine's real SetupAPI can do with the
// smart card reader class registered in the prefix.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "CardbenchRun.h"
#include "ReaderClass.h"

namespace {

// Compared in full, so a new command or a reworded line in the tool's usage text needs the same
// change here.
const std::string kUsage = Crlf(
    "cardbench - Tavlin virtual smart card reader control\n"
    "\n"
    "  cardbench install <path-to-inf>   create/reuse the devnode, bind the driver (admin)\n"
    "  cardbench remove                  remove every devnode of ours             (admin)\n"
    "  cardbench stub on|off             toggle the built-in stub card           (admin)\n"
    "  cardbench status                  list PC/SC readers and card state\n"
    "  cardbench probe                   SCardConnect, read the ATR, transmit\n");

// Resolves a relative path against the current directory of this process. The result matches what
// the child prints only if the child runs in the same directory.
std::wstring FullPath(const std::wstring& path) {
    wchar_t full[MAX_PATH + 1] = {};
    GetFullPathNameW(path.c_str(), MAX_PATH + 1, full, nullptr);
    return full;
}

struct UsageCase {
    const char* name;
    std::vector<std::wstring> args;
};

class CardbenchUsage : public testing::TestWithParam<UsageCase> {};

// Exit code 2 stands for a command line that cannot be understood, as against 1 for a command that
// was understood but failed. The text goes to standard output even then.
TEST_P(CardbenchUsage, PrintsTheUsageTextOnStandardOutputAndExits2) {
    const CardbenchRun run = RunCardbenchProcess(GetParam().args);
    EXPECT_EQ(run.out, kUsage);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 2);
}

// "instal" is one letter short of a command and "removes" one letter too long, so a word must
// match whole: a prefix is not enough in either direction.
INSTANTIATE_TEST_SUITE_P(
    Words, CardbenchUsage,
    testing::Values(UsageCase{"NoWord", {}}, UsageCase{"Misspelt", {L"instal"}},
                    UsageCase{"Unknown", {L"frobnicate", L"on"}},
                    UsageCase{"LongerThanACommand", {L"removes"}}),
    [](const testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// Texts are written with plain line ends; the test passes them through Crlf before it compares
// them.
struct ErrorCase {
    const char* name;
    std::vector<std::wstring> args;
    std::string out;
    std::string err;
    int exitCode;
};

class CardbenchWithoutDevnodes : public testing::TestWithParam<ErrorCase> {
protected:
    // As a member it is built anew before each test body and destroyed after it, so the class is
    // registered while the child process runs.
    ReaderClassRegistration readerClass_;
};

TEST_P(CardbenchWithoutDevnodes, WritesItsLineOnItsStreamAndExits) {
    const ErrorCase& c = GetParam();
    const CardbenchRun run = RunCardbenchProcess(c.args);
    EXPECT_EQ(run.out, Crlf(c.out));
    EXPECT_EQ(run.err, Crlf(c.err));
    EXPECT_EQ(run.exitCode, c.exitCode);
    // No command in this table may leave a devnode behind, not even an install that stops at its
    // missing path.
    EXPECT_TRUE(ClassDevnodes().empty());
}

// Malformed arguments exit with 2 and a stub command without a device with 1, both on standard
// error. Remove with nothing to do counts as success: it exits with 0 and writes to standard
// output.
INSTANTIATE_TEST_SUITE_P(
    Commands, CardbenchWithoutDevnodes,
    testing::Values(
        ErrorCase{"InstallWithoutPath", {L"install"}, "", "install needs the path to Morvane.inf\n", 2},
        ErrorCase{"InstallInCapitalsWithoutPath", {L"INSTALL"}, "",
                  "install needs the path to Morvane.inf\n", 2},
        ErrorCase{"StubWithoutArgument", {L"stub"}, "", "stub needs `on` or `off`\n", 2},
        ErrorCase{"StubWithBadArgument", {L"stub", L"onn"}, "", "stub needs `on` or `off`\n", 2},
        ErrorCase{"StubOffInCapitalsFindsNoDevnode", {L"Stub", L"OFF"}, "",
                  "No root\\Morvane device found. Run `cardbench install` first.\n", 1},
        ErrorCase{"StubOnFindsNoDevnode", {L"stub", L"on"}, "",
                  "No root\\Morvane device found. Run `cardbench install` first.\n", 1},
        ErrorCase{"RemoveFindsNothing", {L"remove"},
                  "No root\\Morvane device found; nothing to remove.\n", "", 0},
        ErrorCase{"RemoveInCapitalsIgnoresExtraArguments", {L"REMOVE", L"everything"},
                  "No root\\Morvane device found; nothing to remove.\n", "", 0}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(CardbenchInstall, AnInfThatDoesNotExistIsReportedWithItsFullPath) {
    // Passed as a relative path, while the message must show the full one, so the tool has to
    // resolve it before it looks for the file.
    const std::wstring relative = L"no-such-folder\\Morvane.inf";
    const CardbenchRun run = RunCardbenchProcess({L"install", relative});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, Crlf("INF not found: " + Narrow(FullPath(relative)) + "\n"));
    EXPECT_EQ(run.exitCode, 1);
}

TEST(CardbenchInstall, AnInfPathWhoseFullFormDoesNotFitIsReportedAsNotFoundWithoutAName) {
    // 3 + 300 + 4 = 307 characters, more than the 260 of MAX_PATH. No full path is available for
    // the message, so it ends after the colon and its blank.
    const std::wstring longPath = L"C:\\" + std::wstring(300, L'a') + L".inf";
    const CardbenchRun run = RunCardbenchProcess({L"install", longPath});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, Crlf("INF not found: \n"));
    EXPECT_EQ(run.exitCode, 1);
}

TEST(CardbenchInstall, WithoutTheReaderClassTheClassNameStepFailsWithTheSystemText) {
    // Devnodes go first, while their class is still registered, and then the class itself, so that
    // nothing left by an earlier test lets the name lookup succeed.
    RemoveClassDevnodes();
    RemoveReaderClass();
    // A real file is needed to get past the check for a missing INF and reach the class name step.
    const InfFile inf;
    const CardbenchRun run = RunCardbenchProcess({L"install", inf.path()});
    EXPECT_EQ(run.out, "");
    // Wine has no class key of its own: the class name lookup fails with "file not found".
    const std::string text = SystemText(ERROR_FILE_NOT_FOUND);
    // Without this check an empty system text would let the comparison below pass for an error
    // line that explains nothing.
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(run.err, Crlf("SetupDiClassNameFromGuid failed: 0x00000002 " + text + "\n"));
    EXPECT_EQ(run.exitCode, 1);
}

class CardbenchWithReaderClass : public testing::Test {
protected:
    ReaderClassRegistration readerClass_;
    InfFile inf_;
};

// The three runs are separate processes, so what one leaves for the next has to be in the registry
// of the prefix and not in memory.
TEST_F(CardbenchWithReaderClass, InstallCreatesTheDevnodeKeepsItOnASecondRunAndRemoveRemovesIt) {
    const std::string installed = "Driver installed from " + Narrow(inf_.path()) + ".\n";

    const CardbenchRun first = RunCardbenchProcess({L"install", inf_.path()});
    EXPECT_EQ(first.out, Crlf("Created devnode for root\\Morvane.\n" + installed));
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.exitCode, 0);
    const std::vector<std::wstring> created = ClassDevnodes();
    // An ASSERT, because created[0] is read from here on and an empty list would be out of range.
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(HardwareIdsOf(created[0]), std::vector<std::wstring>{L"root\\Morvane"});
    // As stored: the id, its terminating zero unit and the list's closing one,
    // (12 + 2) x 2 bytes.
    DWORD type = REG_NONE;
    const std::string stored = StoredHardwareIdBytes(created[0], &type);
    // The written \0 and the zero the compiler appends are the two closing units; sizeof counts
    // both. The explicit length below keeps them in the string, where a plain conversion would
    // stop at the first zero.
    const wchar_t expected[] = L"root\\Morvane\0";
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    EXPECT_EQ(stored, std::string(reinterpret_cast<const char*>(expected), sizeof(expected)));
    EXPECT_EQ(stored.size(), 28u);

    const CardbenchRun second = RunCardbenchProcess({L"install", inf_.path()});
    EXPECT_EQ(second.out, Crlf("Device already exists. Updating the driver only.\n" + installed));
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.exitCode, 0);
    // The same instance id as before, so the second run neither added a devnode nor replaced the
    // first.
    EXPECT_EQ(ClassDevnodes(), created);

    const CardbenchRun removed = RunCardbenchProcess({L"remove"});
    EXPECT_EQ(removed.out,
              Crlf("Removed " + Narrow(created[0]) +
                   ".\n1 device removed. The driver package stays in the driver store;\n"
                   "use `pnputil /delete-driver <oemNN.inf> /uninstall` to purge it.\n"));
    EXPECT_EQ(removed.err, "");
    EXPECT_EQ(removed.exitCode, 0);
    EXPECT_TRUE(ClassDevnodes().empty());
}

TEST_F(CardbenchWithReaderClass, RemoveTakesEveryDevnodeOfOursAndLeavesOthers) {
    // Created first, so a remove that simply took the first devnodes of the class would hit it.
    const std::wstring other = CreateClassDevnode({L"usb\\vid_1234&pid_5678"});
    const std::wstring first = CreateClassDevnode({L"root\\Morvane"});
    // The matching id is second in the list and in capitals, so remove must look through the whole
    // list of hardware ids and ignore case.
    const std::wstring second = CreateClassDevnode({L"acme\\reader", L"ROOT\\MORVANE"});

    const CardbenchRun run = RunCardbenchProcess({L"remove"});
    EXPECT_EQ(run.out,
              Crlf("Removed " + Narrow(first) + ".\nRemoved " + Narrow(second) +
                   ".\n2 devices removed. The driver package stays in the driver store;\n"
                   "use `pnputil /delete-driver <oemNN.inf> /uninstall` to purge it.\n"));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(ClassDevnodes(), std::vector<std::wstring>{other});
}

}  // namespace
