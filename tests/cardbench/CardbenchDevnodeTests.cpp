// The tool's install, remove and stub logic in this process, over Wine's
// real SetupAPI and registry, with stand-ins for what Wine lacks or cannot
// be made to fail: the token query, device node status, the device's
// hardware key, the restart, the driver update and failing calls.
#include <gtest/gtest.h>

#include <windows.h>
#include <cfgmgr32.h>
#include <newdev.h>
#include <setupapi.h>

#include <string>
#include <vector>

#include "CardbenchRun.h"
#include "Devnodes.h"
#include "ReaderClass.h"
#include "SetupApiStandin.h"
#include "SysMessageStandin.h"
#include "TokenStandin.h"

namespace sa = setupapi_standin;
namespace ts = token_standin;
namespace sm = sysmessage_standin;

namespace {

// Begins with a space because it follows a count and a noun, as in "16 devices" or "1 device". A
// remove that took nothing away is expected to print none of it.
const std::string kRemovedTail =
    " removed. The driver package stays in the driver store;\n"
    "use `pnputil /delete-driver <oemNN.inf> /uninstall` to purge it.\n";
// Starts with a newline, so after a failure line, which ends in one itself, the output shows a
// blank line before the hint. Expected only after a failed driver update; a failure while the
// device node is being created gives the bare failure line.
const std::string kHint =
    "\nIf this is ERROR_FILE_NOT_FOUND (0x80070002) the INF was rejected before\n"
    "install; check %SystemRoot%\\INF\\setupapi.dev.log. If it is\n"
    "0x800B0109 or 0xE0000242 the package is unsigned and this machine is not in\n"
    "test-signing mode: run `bcdedit /set testsigning on` and reboot.\n";
// A code the system has no message text for (customer bit set).
constexpr DWORD kCodeWithoutText = 0x2000FFFF;

// ERROR_ACCESS_DENIED (5) gives "<operation> failed: 0x00000005 <text>". The space after the
// number stays even when the system has no text for the code, so such a line ends in a space
// before its newline.
std::string FailureLine(const std::string& operation, DWORD code) {
    // "0x", eight digits and the terminator take 11 characters, and a DWORD never needs more than
    // eight hex digits.
    char hex[16];
    snprintf(hex, sizeof(hex), "0x%08lX", code);
    return operation + " failed: " + hex + " " + SystemText(code) + "\n";
}

// The ids come back in order of creation. The tests compare them by index with what the tool keeps
// and removes, so they also rely on the search listing device nodes in that order.
std::vector<std::wstring> MakeReaderDevnodes(int count) {
    std::vector<std::wstring> ids;
    for (int i = 0; i < count; ++i) ids.push_back(CreateClassDevnode({L"root\\Morvane"}));
    return ids;
}

// Gives 0xFFFFFFFF when the value cannot be read, which keeps a missing value apart from a stored
// 0. The tests store only 0 and 1, so the marker never collides. RRF_RT_ANY accepts whatever type
// was written, and the caller checks it through type.
DWORD ReadStubCard(const std::wstring& instanceId, DWORD& type) {
    DWORD value = 0xFFFFFFFF;
    DWORD size = sizeof(value);
    type = REG_NONE;
    const LONG read = RegGetValueW(HKEY_LOCAL_MACHINE, sa::DeviceKeyPath(instanceId).c_str(),
                                   L"StubCard", RRF_RT_ANY, &type, &value, &size);
    return read == ERROR_SUCCESS ? value : 0xFFFFFFFF;
}

// The members are built before SetUp and destroyed after TearDown, so the reader class and the INF
// file exist for the whole of each test, including the clean-up of registry keys.
class CardbenchDevnodes : public testing::Test {
protected:
    void SetUp() override {
        sa::Reset();
        ts::Reset();
        sm::Reset();
    }
    void TearDown() override {
        // The keys lie in the real registry, which outlives the test. A StubCard value left behind
        // would be found by a later device node with the same instance id.
        for (const std::wstring& id : ClassDevnodes())
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, sa::DeviceKeyPath(id).c_str());
        sa::Reset();
    }

    // Everything the run obtained was released.
    void ExpectNothingLeftOpen() {
        // These are the counts at the moment of the call, so it belongs after the run under test
        // and before any further Reset in the same test.
        EXPECT_EQ(sa::Recorded().liveSets, 0);
        EXPECT_EQ(sa::Recorded().liveKeys, 0);
        EXPECT_EQ(ts::Recorded().liveTokens, 0);
        EXPECT_EQ(sm::Recorded().liveBuffers, 0);
    }

    // Holds plain newlines; the tests pass the whole expected text through Crlf once. The reboot
    // case cannot use it, because there the sentence goes on after the path.
    std::string Installed() const { return "Driver installed from " + Narrow(inf_.path()) + ".\n"; }

    ReaderClassRegistration readerClass_;
    InfFile inf_;
};

// Elevation --------------------------------------------------------------

struct ElevationCase {
    // args must hold at least the command word, since the expected message quotes args[0] exactly
    // as it was typed.
    const char* name;
    ts::Answer answer;
    std::vector<std::wstring> args;
};

class CardbenchNotElevated : public CardbenchDevnodes,
                             public testing::WithParamInterface<ElevationCase> {};

// Commands with a missing argument are among the cases: getting the elevation message and exit
// code 2 for them shows that the token is checked before the arguments are. A token that cannot be
// opened or queried must count as not elevated.
TEST_P(CardbenchNotElevated, RefusesBeforeLookingAtArgumentsOrDevices) {
    // Gives remove and install something to act on, so that finding it unchanged afterwards means
    // something.
    const std::wstring existing = CreateClassDevnode({L"root\\Morvane"});
    ts::Script(GetParam().answer);
    const CardbenchRun run = RunCardbenchHere(GetParam().args);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, Crlf("`cardbench " + Narrow(GetParam().args[0]) +
                            "` needs an elevated command prompt.\n"));
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(sa::Recorded().driverUpdates.empty());
    EXPECT_TRUE(sa::Recorded().removed.empty());
    EXPECT_EQ(ClassDevnodes(), std::vector<std::wstring>{existing});
    ExpectNothingLeftOpen();
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, CardbenchNotElevated,
    testing::Values(
        ElevationCase{"StubWithoutArgument", ts::Answer::NotElevated, {L"stub"}},
        ElevationCase{"StubOnInOtherCase", ts::Answer::NotElevated, {L"Stub", L"on"}},
        ElevationCase{"InstallWithoutPath", ts::Answer::NotElevated, {L"install"}},
        ElevationCase{"RemoveInCapitals", ts::Answer::NotElevated, {L"REMOVE"}},
        ElevationCase{"TokenCannotBeOpened", ts::Answer::OpenFails, {L"remove"}},
        ElevationCase{"TokenCannotBeQueried", ts::Answer::QueryFails, {L"remove"}}),
    [](const testing::TestParamInfo<ElevationCase>& info) { return std::string(info.param.name); });

// No device node exists here, so remove gets past the elevation check, finds nothing to do and
// exits with 0.
TEST_F(CardbenchDevnodes, ElevationIsReadFromTheProcessTokenForQueryAndTheTokenIsClosed) {
    const CardbenchRun run = RunCardbenchHere({L"remove"});
    EXPECT_EQ(run.exitCode, 0);
    const ts::Record token = ts::Recorded();
    // Stops the test here if no token was opened, because the next line reads the first element.
    ASSERT_EQ(token.opens, 1);
    EXPECT_EQ(token.openAccess[0], static_cast<DWORD>(TOKEN_QUERY));
    ASSERT_EQ(token.queries.size(), 1u);
    EXPECT_EQ(token.queries[0], TokenElevation);
    EXPECT_EQ(token.queryLengths[0], sizeof(TOKEN_ELEVATION));
    EXPECT_EQ(token.liveTokens, 0);
}

// The token is scripted as not elevated, yet the error comes from the smart card call and the exit
// code is 1 rather than the 2 of a refusal. Zero opens shows that the token was not even looked
// at.
TEST_F(CardbenchDevnodes, StatusAndProbeNeedNoElevation) {
    ts::Script(ts::Answer::NotElevated);
    for (const wchar_t* word : {L"status", L"probe"}) {
        const CardbenchRun run = RunCardbenchHere({word});
        // Wine's own smart card service fails every call.
        EXPECT_EQ(run.err, Crlf("SCardEstablishContext failed: 0x80100001\n")) << Narrow(word);
        EXPECT_EQ(run.exitCode, 1);
    }
    EXPECT_EQ(ts::Recorded().opens, 0);
}

// install ----------------------------------------------------------------

TEST_F(CardbenchDevnodes, InstallWithOneDevnodeKeepsItAndInstallsTheDriverFromTheFullPath) {
    const std::wstring existing = CreateClassDevnode({L"root\\Morvane"});
    // Clears the record after the set-up, so that what is checked below comes from the run alone.
    // The device node itself survives the Reset, as the later ClassDevnodes check relies on.
    sa::Reset();
    const CardbenchRun run = RunCardbenchHere({L"install", inf_.path()});
    EXPECT_EQ(run.out, Crlf("Device already exists. Updating the driver only.\n" + Installed()));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(ClassDevnodes(), std::vector<std::wstring>{existing});
    const sa::Record record = sa::Recorded();
    EXPECT_TRUE(record.removed.empty());
    ASSERT_EQ(record.driverUpdates.size(), 1u);
    const sa::DriverUpdate& update = record.driverUpdates[0];
    EXPECT_EQ(update.window, nullptr);
    EXPECT_EQ(update.hardwareId, L"root\\Morvane");
    EXPECT_EQ(update.infPath, inf_.path());
    // With this flag Windows installs the given driver even when the one already on the device is
    // a better match, so running install again really does replace it.
    EXPECT_EQ(update.flags, static_cast<DWORD>(INSTALLFLAG_FORCE));
    EXPECT_TRUE(update.rebootFlagAsked);
    // The flag must be set to FALSE before the call; otherwise a call that left it alone could be
    // taken for one that wants a reboot.
    EXPECT_EQ(update.rebootFlagOnEntry, FALSE);
    ExpectNothingLeftOpen();
}

// The tool runs inside this process, so the current directory set here is the one it resolves the
// bare file name against.
TEST_F(CardbenchDevnodes, InstallGivesARelativeInfPathToTheDriverUpdateInFullForm) {
    const std::wstring folder = ProgramFolder();
    wchar_t previous[MAX_PATH + 1] = {};
    GetCurrentDirectoryW(MAX_PATH + 1, previous);
    SetCurrentDirectoryW(folder.c_str());
    const CardbenchRun run = RunCardbenchHere({L"install", L"cardbench-test-Morvane.inf"});
    // Restored before the first check: the directory belongs to the whole process, and a failed
    // ASSERT leaves the test at once, which would strand the later tests in this folder.
    SetCurrentDirectoryW(previous);
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_EQ(sa::Recorded().driverUpdates.size(), 1u);
    EXPECT_EQ(sa::Recorded().driverUpdates[0].infPath, inf_.path());
    EXPECT_EQ(run.out, Crlf("Created devnode for root\\Morvane.\n" + Installed()));
}

struct KeeperCase {
    const char* name;
    // Per device node: status and problem from CM_Get_DevNode_Status, and its result.
    std::vector<std::tuple<ULONG, ULONG, CONFIGRET>> nodes;
    // Index into nodes of the one device node that must be left.
    size_t keeper;
};

class CardbenchKeeper : public CardbenchDevnodes, public testing::WithParamInterface<KeeperCase> {};

// The status calls are scripted per node, then the expected output is built by walking the ids in
// list order and skipping the keeper. For SecondStarted that is ids 0 and 2 removed, in that
// order, and id 1 left for the driver update.
TEST_P(CardbenchKeeper, InstallKeepsTheFirstStartedDevnodeWithoutAProblemAndRemovesTheRest) {
    const KeeperCase& c = GetParam();
    const std::vector<std::wstring> ids = MakeReaderDevnodes(static_cast<int>(c.nodes.size()));
    sa::Reset();
    for (size_t i = 0; i < ids.size(); ++i) {
        sa::SetNodeStatus(ids[i], std::get<0>(c.nodes[i]), std::get<1>(c.nodes[i]),
                          std::get<2>(c.nodes[i]));
    }
    const CardbenchRun run = RunCardbenchHere({L"install", inf_.path()});

    // The wording is a fixed plural and appears only when there are duplicates, so each case needs
    // at least two nodes. With a single one the run prints just the "already exists" line.
    std::string expected = "Found " + std::to_string(ids.size()) +
                           " devnodes for root\\Morvane; keeping one and removing the rest.\n";
    std::vector<std::wstring> removed;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i == c.keeper) continue;
        expected += "Removed duplicate devnode " + Narrow(ids[i]) + ".\n";
        removed.push_back(ids[i]);
    }
    expected += "Device already exists. Updating the driver only.\n" + Installed();
    EXPECT_EQ(run.out, Crlf(expected));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(sa::Recorded().removed, removed);
    EXPECT_EQ(ClassDevnodes(), std::vector<std::wstring>{ids[c.keeper]});
    EXPECT_EQ(sa::Recorded().driverUpdates.size(), 1u);
    ExpectNothingLeftOpen();
}

// With no node that qualifies, the first in the list is kept. DN_STARTED alone is not enough: a
// node that also has DN_HAS_PROBLEM is passed over, and so is one whose status call failed,
// whatever flags came with it. In that case node 0 carries DN_STARTED beside CR_NO_SUCH_DEVNODE,
// and a tool that ignored the result would keep 0 instead of 2.
INSTANTIATE_TEST_SUITE_P(
    Statuses, CardbenchKeeper,
    testing::Values(
        KeeperCase{"SecondStarted",
                   {{0, 0, CR_SUCCESS}, {DN_STARTED, 0, CR_SUCCESS}, {0, 0, CR_SUCCESS}},
                   1},
        KeeperCase{"NoneStarted",
                   {{DN_HAS_PROBLEM, CM_PROB_FAILED_START, CR_SUCCESS}, {0, 0, CR_SUCCESS},
                    {0, 0, CR_SUCCESS}},
                   0},
        KeeperCase{"StartedWithAProblemIsPassedOver",
                   {{DN_STARTED | DN_HAS_PROBLEM, CM_PROB_FAILED_START, CR_SUCCESS},
                    {DN_STARTED | DN_DRIVER_LOADED, 0, CR_SUCCESS}},
                   1},
        KeeperCase{"StatusThatCannotBeReadIsNotStarted",
                   {{DN_STARTED, 0, CR_NO_SUCH_DEVNODE}, {0, 0, CR_SUCCESS},
                    {DN_STARTED, 0, CR_SUCCESS}},
                   2},
        KeeperCase{"TwoStartedKeepsTheFirstOfThem",
                   {{0, 0, CR_SUCCESS}, {DN_STARTED, 0, CR_SUCCESS}, {DN_STARTED, 0, CR_SUCCESS}},
                   1}),
    [](const testing::TestParamInfo<KeeperCase>& info) { return std::string(info.param.name); });

// No status is scripted, and the first node is the one kept. The refused second node must not stop
// the third from being removed or the driver from being updated. The exit code stays 0, unlike
// that of the remove command, which answers 1 when a removal fails.
TEST_F(CardbenchDevnodes, InstallReportsADuplicateThatCannotBeRemovedAndGoesOn) {
    const std::vector<std::wstring> ids = MakeReaderDevnodes(3);
    sa::Reset();
    sa::RefuseRemovalOf(ids[1], ERROR_ACCESS_DENIED);
    const CardbenchRun run = RunCardbenchHere({L"install", inf_.path()});
    EXPECT_EQ(run.out, Crlf("Found 3 devnodes for root\\Morvane; keeping one and removing the rest.\n"
                            "Removed duplicate devnode " + Narrow(ids[2]) + ".\n"
                            "Device already exists. Updating the driver only.\n" + Installed()));
    EXPECT_EQ(run.err, Crlf(FailureLine("SetupDiCallClassInstaller(DIF_REMOVE) on a duplicate devnode",
                                        ERROR_ACCESS_DENIED)));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(ClassDevnodes(), (std::vector<std::wstring>{ids[0], ids[1]}));
    ExpectNothingLeftOpen();
}

// The device node is created before the driver update and is not taken back when that fails. It
// keeps its hardware id, so a later install can find it and go straight to the update.
TEST_F(CardbenchDevnodes, AFailedDriverUpdateGivesTheFailureLineAndTheHintAndKeepsTheNewDevnode) {
    sa::FailCall(sa::Call::UpdateDriver, ERROR_FILE_NOT_FOUND);
    const CardbenchRun run = RunCardbenchHere({L"install", inf_.path()});
    EXPECT_EQ(run.out, Crlf("Created devnode for root\\Morvane.\n"));
    const std::string text = SystemText(ERROR_FILE_NOT_FOUND);
    // Makes sure that the comparison below really covers a message text and would not pass with an
    // empty one on both sides.
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(run.err,
              Crlf("UpdateDriverForPlugAndPlayDevices failed: 0x00000002 " + text + "\n" + kHint));
    EXPECT_EQ(run.exitCode, 1);
    const std::vector<std::wstring> left = ClassDevnodes();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(HardwareIdsOf(left[0]), std::vector<std::wstring>{L"root\\Morvane"});
    ExpectNothingLeftOpen();
}

TEST_F(CardbenchDevnodes, ACodeWithoutSystemTextLeavesTheTextEmpty) {
    // A precondition for the literal line below: were there a text for this code, it would stand
    // between the space and the newline.
    ASSERT_EQ(SystemText(kCodeWithoutText), "");
    sa::FailCall(sa::Call::UpdateDriver, kCodeWithoutText);
    const CardbenchRun run = RunCardbenchHere({L"install", inf_.path()});
    EXPECT_EQ(run.err, Crlf("UpdateDriverForPlugAndPlayDevices failed: 0x2000FFFF \n" + kHint));
    EXPECT_EQ(run.exitCode, 1);
}

TEST_F(CardbenchDevnodes, TheSystemTextIsTakenWithItsInsertsIgnoredAndItsBufferFreed) {
    // Wine's text for this code carries an insert, which must come out as it stands.
    const std::string text = SystemText(ERROR_BAD_EXE_FORMAT);
    // The test proves something only if the text holds an insert. Without
    // FORMAT_MESSAGE_IGNORE_INSERTS, FormatMessage would try to fill in %1 from arguments instead
    // of leaving it as it stands.
    ASSERT_NE(text.find("%1"), std::string::npos) << text;
    sa::FailCall(sa::Call::UpdateDriver, ERROR_BAD_EXE_FORMAT);
    const CardbenchRun run = RunCardbenchHere({L"install", inf_.path()});
    EXPECT_EQ(run.err,
              Crlf("UpdateDriverForPlugAndPlayDevices failed: 0x000000C1 " + text + "\n" + kHint));
    const sm::Record record = sm::Recorded();
    ASSERT_EQ(record.lookups.size(), 1u);
    EXPECT_EQ(record.lookups[0].flags, static_cast<DWORD>(FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                                          FORMAT_MESSAGE_FROM_SYSTEM |
                                                          FORMAT_MESSAGE_IGNORE_INSERTS));
    EXPECT_EQ(record.lookups[0].code, static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
    EXPECT_EQ(record.lookups[0].language, static_cast<DWORD>(MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)));
    // A buffer that FormatMessage allocates belongs to the caller, who must release it with
    // LocalFree; the live buffer count checked at the end shows whether that happened.
    EXPECT_TRUE(record.lookups[0].allocated);
    ExpectNothingLeftOpen();
}

// The need for a reboot shows only in the text. The exit code is 0, the same as for an install
// that is complete.
TEST_F(CardbenchDevnodes, ADriverUpdateThatNeedsARebootSaysSoAndSucceeds) {
    sa::AskForReboot(true);
    const CardbenchRun run = RunCardbenchHere({L"install", inf_.path()});
    EXPECT_EQ(run.out, Crlf("Created devnode for root\\Morvane.\nDriver installed from " +
                            Narrow(inf_.path()) + ". A reboot is required.\n"));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
}

// Pairs the call that is made to fail with the name the tool must print for it.
struct CreationStep {
    const char* name;
    sa::Call call;
    const char* operation;
};

class CardbenchCreationFailure : public CardbenchDevnodes,
                                 public testing::WithParamInterface<CreationStep> {};

// Standard output stays empty because the "Created devnode" line is due only once all the steps
// have succeeded. The driver update must not be tried, and no half-made device node may remain,
// not even when the last step fails.
TEST_P(CardbenchCreationFailure, EndsTheInstallWithTheStepsFailureLine) {
    sa::FailCall(GetParam().call, ERROR_ACCESS_DENIED);
    const CardbenchRun run = RunCardbenchHere({L"install", inf_.path()});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, Crlf(FailureLine(GetParam().operation, ERROR_ACCESS_DENIED)));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(sa::Recorded().driverUpdates.empty());
    EXPECT_TRUE(ClassDevnodes().empty());
    ExpectNothingLeftOpen();
}

// The steps build on each other: the element is created in the list under the class name, then
// gets its hardware id, and is registered last. From "Element" on, a device information set is
// already open when the failure strikes, so those cases also check that it is released on the way
// out.
INSTANTIATE_TEST_SUITE_P(
    Steps, CardbenchCreationFailure,
    testing::Values(
        CreationStep{"ClassName", sa::Call::ClassNameFromGuid, "SetupDiClassNameFromGuid"},
        CreationStep{"List", sa::Call::CreateDeviceInfoList, "SetupDiCreateDeviceInfoList"},
        CreationStep{"Element", sa::Call::CreateDeviceInfo, "SetupDiCreateDeviceInfo"},
        CreationStep{"HardwareId", sa::Call::SetDeviceRegistryProperty,
                     "SetupDiSetDeviceRegistryProperty"},
        CreationStep{"Register", sa::Call::RegisterDevice,
                     "SetupDiCallClassInstaller(DIF_REGISTERDEVICE)"}),
    [](const testing::TestParamInfo<CreationStep>& info) { return std::string(info.param.name); });

// A failed search is treated as an empty one and brings no failure line of its own. What follows
// depends on the command: remove ends with 0, stub ends with 1, and install creates a second
// device node beside the existing one.
TEST_F(CardbenchDevnodes, ASearchThatCannotGetTheClassSetFindsNothing) {
    const std::wstring existing = CreateClassDevnode({L"root\\Morvane"});
    sa::FailCall(sa::Call::GetClassDevs, ERROR_INVALID_DATA);

    const CardbenchRun remove = RunCardbenchHere({L"remove"});
    EXPECT_EQ(remove.out, Crlf("No root\\Morvane device found; nothing to remove.\n"));
    EXPECT_EQ(remove.exitCode, 0);

    const CardbenchRun stub = RunCardbenchHere({L"stub", L"on"});
    EXPECT_EQ(stub.err, Crlf("No root\\Morvane device found. Run `cardbench install` first.\n"));
    EXPECT_EQ(stub.exitCode, 1);

    const CardbenchRun install = RunCardbenchHere({L"install", inf_.path()});
    EXPECT_EQ(install.out, Crlf("Created devnode for root\\Morvane.\n" + Installed()));
    EXPECT_EQ(install.exitCode, 0);
    ExpectNothingLeftOpen();
    // Lifts the scripted failure so that the device nodes can be listed again. The check for open
    // handles has to come before this, while the record of the three runs is still there.
    sa::Reset();
    // The one made at the start and the one that install added because it could not see the first.
    EXPECT_EQ(ClassDevnodes().size(), 2u);
}

// The search, for every command that changes the system: the whole reader
// class, device nodes that are not present included (no DIGCF_PRESENT).
struct SearchCase {
    const char* name;
    std::vector<std::wstring> args;
    bool withDevnode;
};

// GoogleTest finds this function by argument-dependent lookup and shows the case by its name. A
// struct without a printer would appear as raw bytes.
void PrintTo(const SearchCase& c, std::ostream* out) { *out << c.name; }

class CardbenchSearch : public CardbenchDevnodes, public testing::WithParamInterface<SearchCase> {};

TEST_P(CardbenchSearch, AsksForTheReaderClassWithNoEnumeratorWindowOrFlags) {
    if (GetParam().withDevnode) CreateClassDevnode({L"root\\Morvane"});
    // A copy, because the parameter is const and the INF path is known only once the fixture has
    // been built.
    std::vector<std::wstring> args = GetParam().args;
    if (args[0] == L"install") args.push_back(inf_.path());
    sa::Reset();
    const CardbenchRun run = RunCardbenchHere(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::vector<sa::ClassDevsCall> calls = sa::Recorded().classDevs;
    // One search per command: install, for example, must look for duplicates and for the node to
    // update in the same set.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].hasClass);
    EXPECT_TRUE(IsEqualGUID(calls[0].classGuid, SmartCardReaderClass()));
    EXPECT_FALSE(calls[0].hasEnumerator);
    EXPECT_EQ(calls[0].window, nullptr);
    EXPECT_EQ(calls[0].flags, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CardbenchSearch,
    testing::Values(SearchCase{"InstallWithoutDevnode", {L"install"}, false},
                    SearchCase{"InstallWithDevnode", {L"install"}, true},
                    SearchCase{"Remove", {L"remove"}, true},
                    SearchCase{"StubOn", {L"stub", L"on"}, true}),
    [](const testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

// remove -----------------------------------------------------------------

TEST_F(CardbenchDevnodes, RemoveHandlesTheFirstSixteenDevnodesOnly) {
    // One more than the tool handles in a run. Ids 0 to 15 are removed and id 16 stays, with no
    // word about it and exit code 0, so clearing more than sixteen takes another run.
    const std::vector<std::wstring> ids = MakeReaderDevnodes(17);
    sa::Reset();
    const CardbenchRun run = RunCardbenchHere({L"remove"});
    std::string expected;
    for (size_t i = 0; i < 16; ++i) expected += "Removed " + Narrow(ids[i]) + ".\n";
    expected += "16 devices" + kRemovedTail;
    EXPECT_EQ(run.out, Crlf(expected));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(ClassDevnodes(), std::vector<std::wstring>{ids[16]});
    ExpectNothingLeftOpen();
}

// One failed removal is enough for exit code 1, although the other succeeded. The closing line
// counts only the successes, hence "1 device" in the singular.
TEST_F(CardbenchDevnodes, RemoveGoesOnPastADevnodeThatCannotBeRemovedAndExits1) {
    const std::vector<std::wstring> ids = MakeReaderDevnodes(2);
    sa::Reset();
    sa::RefuseRemovalOf(ids[0], ERROR_ACCESS_DENIED);
    const CardbenchRun run = RunCardbenchHere({L"remove"});
    EXPECT_EQ(run.out, Crlf("Removed " + Narrow(ids[1]) + ".\n1 device" + kRemovedTail));
    EXPECT_EQ(run.err, Crlf(FailureLine("SetupDiCallClassInstaller(DIF_REMOVE)", ERROR_ACCESS_DENIED)));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(ClassDevnodes(), std::vector<std::wstring>{ids[0]});
    ExpectNothingLeftOpen();
}

// A device was found, so the "nothing to remove" message would be wrong, and with a count of zero
// the closing line is left out too. Only the failure line and the exit code tell the result.
TEST_F(CardbenchDevnodes, RemoveWhereNoneCanBeRemovedPrintsNoClosingLine) {
    const std::vector<std::wstring> ids = MakeReaderDevnodes(1);
    sa::Reset();
    sa::RefuseRemovalOf(ids[0], kCodeWithoutText);
    const CardbenchRun run = RunCardbenchHere({L"remove"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, Crlf("SetupDiCallClassInstaller(DIF_REMOVE) failed: 0x2000FFFF \n"));
    EXPECT_EQ(run.exitCode, 1);
}

// The id serves only for display: both nodes are still removed and counted, and the run succeeds.
TEST_F(CardbenchDevnodes, AnInstanceIdThatCannotBeReadIsShownAsUnknown) {
    MakeReaderDevnodes(2);
    sa::Reset();
    sa::FailCall(sa::Call::GetDeviceInstanceId, ERROR_INSUFFICIENT_BUFFER);
    const CardbenchRun run = RunCardbenchHere({L"remove"});
    EXPECT_EQ(run.out, Crlf("Removed <unknown>.\nRemoved <unknown>.\n2 devices" + kRemovedTail));
    EXPECT_EQ(run.exitCode, 0);
}

// stub -------------------------------------------------------------------

struct StubCase {
    const char* name;
    const wchar_t* argument;
    DWORD value;
};

class CardbenchStub : public CardbenchDevnodes, public testing::WithParamInterface<StubCase> {};

// The keeper is chosen as for install: only the second node is started, so the value and the
// restart go to ids[1]. Unlike install, stub leaves the duplicate in place.
TEST_P(CardbenchStub, WritesStubCardIntoTheKeepersHardwareKeyAndRestartsIt) {
    const std::vector<std::wstring> ids = MakeReaderDevnodes(2);
    sa::Reset();
    sa::SetNodeStatus(ids[1], DN_STARTED, 0);
    const CardbenchRun run = RunCardbenchHere({L"stub", GetParam().argument});
    EXPECT_EQ(run.out, Crlf("StubCard = " + std::to_string(GetParam().value) +
                            ". Restarting the device so the driver re-reads it...\n"));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);

    DWORD type = 0;
    EXPECT_EQ(ReadStubCard(ids[1], type), GetParam().value);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(ReadStubCard(ids[0], type), 0xFFFFFFFF) << "only the keeper is switched";

    const sa::Record record = sa::Recorded();
    ASSERT_EQ(record.keyOpens.size(), 1u);
    EXPECT_EQ(record.keyOpens[0].instanceId, ids[1]);
    EXPECT_EQ(record.keyOpens[0].scope, static_cast<DWORD>(DICS_FLAG_GLOBAL));
    EXPECT_EQ(record.keyOpens[0].hardwareProfile, 0u);
    // DIREG_DEV asks for the device's hardware key, not the driver's software key (DIREG_DRV). The
    // value has to land where the driver will look for it.
    EXPECT_EQ(record.keyOpens[0].keyType, static_cast<DWORD>(DIREG_DEV));
    EXPECT_EQ(record.keyOpens[0].access, static_cast<REGSAM>(KEY_SET_VALUE));
    ASSERT_EQ(record.restarts.size(), 1u);
    const sa::Restart& restart = record.restarts[0];
    EXPECT_EQ(restart.instanceId, ids[1]);
    // The whole SP_PROPCHANGE_PARAMS: a header of two DWORDs (8 bytes) and three more DWORDs (12
    // bytes). cbSize inside the header, checked next, covers the header alone, so it is 8 and not
    // 20.
    EXPECT_EQ(restart.paramsSize, 20u);
    EXPECT_EQ(restart.params.ClassInstallHeader.cbSize, sizeof(SP_CLASSINSTALL_HEADER));
    EXPECT_EQ(restart.params.ClassInstallHeader.InstallFunction, DIF_PROPERTYCHANGE);
    EXPECT_EQ(restart.params.StateChange, static_cast<DWORD>(DICS_PROPCHANGE));
    EXPECT_EQ(restart.params.Scope, static_cast<DWORD>(DICS_FLAG_CONFIGSPECIFIC));
    // With a scope of DICS_FLAG_CONFIGSPECIFIC, profile 0 means the current hardware profile.
    EXPECT_EQ(restart.params.HwProfile, 0u);
    EXPECT_TRUE(record.removed.empty());
    EXPECT_EQ(ClassDevnodes(), ids);
    ExpectNothingLeftOpen();
}

// The argument is matched without regard to case: "on" in any spelling writes 1 and "OFF" writes
// 0.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CardbenchStub,
    testing::Values(StubCase{"On", L"on", 1}, StubCase{"OffInCapitals", L"OFF", 0},
                    StubCase{"OnInMixedCase", L"oN", 1}),
    [](const testing::TestParamInfo<StubCase>& info) { return std::string(info.param.name); });

TEST_F(CardbenchDevnodes, StubOverAnEarlierValueReplacesIt) {
    const std::wstring id = MakeReaderDevnodes(1)[0];
    ASSERT_EQ(RunCardbenchHere({L"stub", L"on"}).exitCode, 0);
    ASSERT_EQ(RunCardbenchHere({L"stub", L"off"}).exitCode, 0);
    DWORD type = 0;
    // Off is stored as an explicit 0; had the value been deleted instead, ReadStubCard would give
    // 0xFFFFFFFF.
    EXPECT_EQ(ReadStubCard(id, type), 0u);
}

// The key is opened before anything is printed, so a failure here leaves standard output empty and
// the device is not restarted.
TEST_F(CardbenchDevnodes, AHardwareKeyThatCannotBeOpenedEndsTheStub) {
    MakeReaderDevnodes(1);
    sa::FailCall(sa::Call::OpenDevRegKey, ERROR_ACCESS_DENIED);
    const CardbenchRun run = RunCardbenchHere({L"stub", L"on"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, Crlf(FailureLine("SetupDiOpenDevRegKey", ERROR_ACCESS_DENIED)));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(sa::Recorded().restarts.empty());
    ExpectNothingLeftOpen();
}

TEST_F(CardbenchDevnodes, AValueThatCannotBeWrittenIsReportedWithItsRegistryCode) {
    const std::wstring id = MakeReaderDevnodes(1)[0];
    sa::FailCall(sa::Call::SetDeviceKeyValue, ERROR_ACCESS_DENIED);
    const CardbenchRun run = RunCardbenchHere({L"stub", L"on"});
    EXPECT_EQ(run.out, "");
    // This line differs from the others: the registry result is printed in decimal with no system
    // text, so ERROR_ACCESS_DENIED appears as 5 and not as 0x00000005. FailureLine cannot build
    // it.
    EXPECT_EQ(run.err, Crlf("RegSetValueEx(StubCard) failed: 5\n"));
    EXPECT_EQ(run.exitCode, 1);
    DWORD type = 0;
    EXPECT_EQ(ReadStubCard(id, type), 0xFFFFFFFF);
    EXPECT_TRUE(sa::Recorded().restarts.empty());
    ExpectNothingLeftOpen();
}

// Pairs the call of the restart that is made to fail with the code it answers.
struct RestartFailure {
    const char* name;
    sa::Call call;
    DWORD code;
};

class CardbenchRestartFailure : public CardbenchDevnodes,
                                public testing::WithParamInterface<RestartFailure> {};

// The value is written and announced before the restart is tried, and it is not rolled back when
// the restart fails. Both calls are reported under the same name, so only the code tells them
// apart: 0x00000057 for the parameters, 0x00000005 for the property change.
TEST_P(CardbenchRestartFailure, IsReportedAsRestartDeviceAndTheValueStays) {
    const std::wstring id = MakeReaderDevnodes(1)[0];
    sa::FailCall(GetParam().call, GetParam().code);
    const CardbenchRun run = RunCardbenchHere({L"stub", L"on"});
    EXPECT_EQ(run.out, Crlf("StubCard = 1. Restarting the device so the driver re-reads it...\n"));
    EXPECT_EQ(run.err, Crlf(FailureLine("restart device", GetParam().code)));
    EXPECT_EQ(run.exitCode, 1);
    DWORD type = 0;
    EXPECT_EQ(ReadStubCard(id, type), 1u);
    ExpectNothingLeftOpen();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CardbenchRestartFailure,
    testing::Values(RestartFailure{"Parameters", sa::Call::SetClassInstallParams, ERROR_INVALID_PARAMETER},
                    RestartFailure{"PropertyChange", sa::Call::PropertyChange, ERROR_ACCESS_DENIED}),
    [](const testing::TestParamInfo<RestartFailure>& info) { return std::string(info.param.name); });

}  // namespace
