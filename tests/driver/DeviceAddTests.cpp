// Driver entry and device add: objects created, settings read from the real
// registry, every failure row with its line and status.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "DriverFixture.h"

namespace {

// While set, the allocation of a card channel (the only object of its size
// the driver makes) fails as out of memory.
std::atomic<bool> g_refuseChannelMemory{false};

}  // namespace

// Replaces the nothrow form of operator new for the whole test program, not just for the driver.
// While the flag is set, every nothrow request of at least the size of a CardChannel gets null,
// whoever makes it. Size 0 becomes 1 because malloc(0) may return null, which the caller would
// take for a failure.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (g_refuseChannelMemory && size >= sizeof(CardChannel)) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

namespace drivertest {
namespace {

// Written out as a literal, so the interface check below does not move along with a change made in
// the driver.
const GUID kReaderInterface = {0x50DD5230, 0xBA8A, 0x11D1,
                               {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};

class DeviceAddTest : public DriverTest {};

TEST_F(DeviceAddTest, DriverEntryCreatesTheDriverWithDeviceAddOnly) {
    // The fixture's SetUp has already loaded the driver, so the test only inspects the
    // configuration that the host received.
    const WDF_DRIVER_CONFIG config = host_->DriverConfig();
    EXPECT_EQ(sizeof(WDF_DRIVER_CONFIG), config.Size);
    EXPECT_EQ(&EvtDeviceAdd, config.EvtDriverDeviceAdd);
    EXPECT_EQ(nullptr, config.EvtDriverUnload);
    EXPECT_EQ(0u, config.DriverInitFlags);
    EXPECT_EQ(0u, config.DriverPoolTag);
    EXPECT_TRUE(log_->Has("INFO", "Tavlin virtual smart card reader driver loaded."));
}

TEST_F(DeviceAddTest, DriverEntryFailureIsLoggedAndReturned) {
    // A second host takes the failure, because the fixture's own host has been through its driver
    // entry already.
    wdfhost::Host second;
    second.FailCall(wdfhost::Call::WdfDriverCreate, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, second.LoadLinked(FxDriverEntryUm));
    // The number is STATUS_INSUFFICIENT_RESOURCES, the status injected above, printed in
    // hexadecimal.
    EXPECT_TRUE(log_->Has("ERROR", "DriverEntry: WdfDriverCreate failed 0xC000009A"));
    EXPECT_EQ(1u, log_->Messages("INFO").size()) << "only the first host's load line";
}

TEST_F(DeviceAddTest, BindingRefusesAnOlderFramework) {
    WDF_BIND_RECORD record = {};
    record.Size = sizeof(record);
    record.MajorVersion = 2;
    record.MinorVersion = 13;
    // The table has its full size here, so the first refusal can only come from the version.
    record.FunctionTableSize = sizeof(WDFFUNCTIONS);
    record.Functions = WdfFunctions;
    record.Globals = WdfDriverGlobals;
    EXPECT_EQ(STATUS_REVISION_MISMATCH, FxDriverEntryUm(&record, nullptr, nullptr));
    // Now the version is raised and the table is one pointer short, so the second refusal rests on
    // the size.
    record.MinorVersion = 15;
    record.FunctionTableSize = sizeof(WDFFUNCTIONS) - sizeof(void*);
    EXPECT_EQ(STATUS_REVISION_MISMATCH, FxDriverEntryUm(&record, nullptr, nullptr));
}

TEST_F(DeviceAddTest, DeviceAddBuildsContextQueuesInterfaceAndChannel) {
    HardwareKey key(UniqueInstance());
    const WDFDEVICE device = AddDevice(key);
    ASSERT_NE(nullptr, device);

    const WDF_OBJECT_ATTRIBUTES attributes = host_->DeviceAttributes(device);
    // The cleanup callback is what frees the channel, so a device created without it would leak
    // one channel for each add.
    EXPECT_EQ(&EvtDeviceCleanup, attributes.EvtCleanupCallback);
    EXPECT_EQ(nullptr, attributes.EvtDestroyCallback);
    EXPECT_EQ(WdfExecutionLevelInheritFromParent, attributes.ExecutionLevel);
    EXPECT_EQ(WdfSynchronizationScopeInheritFromParent, attributes.SynchronizationScope);
    EXPECT_EQ(nullptr, attributes.ParentObject);
    ASSERT_NE(nullptr, attributes.ContextTypeInfo);
    EXPECT_STREQ("MVN_DEVICE_CONTEXT", attributes.ContextTypeInfo->ContextName);
    EXPECT_EQ(sizeof(MVN_DEVICE_CONTEXT), attributes.ContextTypeInfo->ContextSize);

    WDF_PNPPOWER_EVENT_CALLBACKS expected;
    // The init function zeroes the structure and sets its size, so the byte comparison below also
    // catches any further callback that the driver registers beyond these two.
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&expected);
    expected.EvtDevicePrepareHardware = PrepareHardware;
    expected.EvtDeviceReleaseHardware = ReleaseHardware;
    const WDF_PNPPOWER_EVENT_CALLBACKS pnp = host_->PnpCallbacks(device);
    EXPECT_EQ(0, std::memcmp(&expected, &pnp, sizeof(pnp)));

    const PMVN_DEVICE_CONTEXT context = Context(device);
    EXPECT_EQ(device, context->device);
    EXPECT_EQ(static_cast<ULONG>(SCARD_ABSENT), context->state);
    EXPECT_EQ(0u, context->protocol);
    EXPECT_EQ(0, context->lastError);
    EXPECT_NE(nullptr, context->lock);
    ASSERT_NE(nullptr, context->channel);
    // The key exists but holds no values, so this and the time-out below are the defaults.
    EXPECT_FALSE(context->channel->stub);
    EXPECT_EQ(30000u, context->channel->transmitTimeoutMs);
    EXPECT_EQ(device, context->channel->device);

    const std::vector<WDFQUEUE> queues = host_->Queues(device);
    // The queues are listed in the order of their creation: default, present, absent. The failure
    // rows further down count on the same order when they pick the second or third queue.
    ASSERT_EQ(3u, queues.size());
    const WDF_IO_QUEUE_CONFIG defaults = host_->QueueConfig(queues[0]);
    // With parallel dispatch a request still in progress does not hold back the next one, so a
    // waiting presence request does not block other I/O controls.
    EXPECT_EQ(WdfIoQueueDispatchParallel, defaults.DispatchType);
    EXPECT_EQ(WdfUseDefault, defaults.PowerManaged);
    EXPECT_TRUE(defaults.DefaultQueue);
    EXPECT_EQ(&EvtIoDeviceControl, defaults.EvtIoDeviceControl);
    EXPECT_EQ(nullptr, defaults.EvtIoDefault);
    EXPECT_EQ(nullptr, defaults.EvtIoRead);
    EXPECT_EQ(nullptr, defaults.EvtIoWrite);
    EXPECT_EQ(nullptr, defaults.EvtIoInternalDeviceControl);
    // The framework's value for no limit on the requests presented at one time.
    EXPECT_EQ(static_cast<ULONG>(-1), defaults.Settings.Parallel.NumberOfPresentedRequests);
    EXPECT_EQ(queues[1], context->presentQueue);
    EXPECT_EQ(queues[2], context->absentQueue);
    for (WDFQUEUE manual : {context->presentQueue, context->absentQueue}) {
        const WDF_IO_QUEUE_CONFIG config = host_->QueueConfig(manual);
        // A manual queue hands nothing to a callback. Requests stay in it until the driver takes
        // them out, which is what lets a presence request wait for a card change.
        EXPECT_EQ(WdfIoQueueDispatchManual, config.DispatchType);
        EXPECT_EQ(WdfUseDefault, config.PowerManaged);
        EXPECT_FALSE(config.DefaultQueue);
        EXPECT_EQ(nullptr, config.EvtIoDeviceControl);
    }

    const std::vector<GUID> interfaces = host_->Interfaces(device);
    ASSERT_EQ(1u, interfaces.size());
    EXPECT_TRUE(IsEqualGUID(kReaderInterface, interfaces[0]));
    EXPECT_EQ(std::vector<std::wstring>{L""}, host_->InterfaceReferences(device));
}

TEST_F(DeviceAddTest, CleanupFreesTheChannel) {
    HardwareKey key(UniqueInstance());
    const WDFDEVICE device = AddDevice(key);
    ASSERT_NE(nullptr, device);
    PMVN_DEVICE_CONTEXT context = Context(device);
    ASSERT_NE(nullptr, context->channel);
    // Called by hand while the device still exists, so the context can be read afterwards. The
    // callback has to clear the pointer as well as free the channel, or the next call would free
    // it again.
    EvtDeviceCleanup(device);
    EXPECT_EQ(nullptr, context->channel);
    EvtDeviceCleanup(device);  // a second cleanup finds nothing to free
    EXPECT_EQ(nullptr, context->channel);
}

TEST_F(DeviceAddTest, UnitsCountUpAcrossDevicesAndAreNeverReused) {
    HardwareKey first(UniqueInstance());
    HardwareKey second(UniqueInstance());
    const WDFDEVICE a = AddDevice(first);
    const WDFDEVICE b = AddDevice(second);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    // The base is read from the first device instead of being assumed, since tests run earlier in
    // the same process may already have used up numbers.
    const ULONG unitA = Context(a)->unit;
    EXPECT_EQ(unitA + 1, Context(b)->unit);
    WDFDEVICE again = nullptr;
    // A restart gives a new device object, and with it a new number: if the first two devices are
    // 4 and 5, the restarted one is 6 and not 4 again.
    ASSERT_EQ(STATUS_SUCCESS, host_->RestartDevice(a, &again));
    EXPECT_EQ(unitA + 2, Context(again)->unit);

    const std::vector<LogLine> added = log_->WithPrefix("Device added:");
    // Each add logs one line, the restart included, in the order in which the units were given
    // out.
    ASSERT_EQ(3u, added.size());
    EXPECT_EQ(unitA, UnitOf(added[0].message));
    EXPECT_EQ(unitA + 1, UnitOf(added[1].message));
    EXPECT_EQ(unitA + 2, UnitOf(added[2].message));
}

// One step of the device add that is made to fail. The occurrence is needed because three queues
// come from the same framework call: 1 is the default queue, 2 the present queue and 3 the absent
// queue.
struct FailureRow {
    const char* name;
    wdfhost::Call call;
    unsigned occurrence;
    const char* line;
};

class DeviceAddFailureTest : public DriverTest,
                             public ::testing::WithParamInterface<FailureRow> {};

TEST_P(DeviceAddFailureTest, StepFailureLogsItsLineAndReturnsTheStatus) {
    const FailureRow& row = GetParam();
    HardwareKey key(UniqueInstance());
    // The status is one and the same for all rows, so the text of the line is what shows which
    // step failed.
    host_->FailCall(row.call, STATUS_ACCESS_DENIED, row.occurrence);
    WDFDEVICE device = nullptr;
    // Calls the host directly, because the fixture's AddDevice expects success and would record a
    // failure of its own.
    EXPECT_EQ(STATUS_ACCESS_DENIED, host_->AddDevice(key.Instance(), &device));
    EXPECT_EQ(nullptr, device);
    const std::vector<std::string> errors = log_->Messages("ERROR");
    // Comparing the whole list demands exactly one error line: a step that fails must end the add
    // before a later step can log anything.
    EXPECT_EQ(std::vector<std::string>{row.line}, errors);
    EXPECT_TRUE(log_->WithPrefix("Device added:").empty());
    // A failed add must leave no half-built device behind in the host.
    EXPECT_TRUE(host_->Devices().empty());
}

// 0xC0000022 in the expected lines is the injected STATUS_ACCESS_DENIED.
INSTANTIATE_TEST_SUITE_P(
    Rows, DeviceAddFailureTest,
    ::testing::Values(
        FailureRow{"DeviceCreate", wdfhost::Call::WdfDeviceCreate, 1,
                   "EvtDeviceAdd: WdfDeviceCreate failed 0xC0000022"},
        FailureRow{"WaitLock", wdfhost::Call::WdfWaitLockCreate, 1,
                   "EvtDeviceAdd: WdfWaitLockCreate failed 0xC0000022"},
        FailureRow{"DefaultQueue", wdfhost::Call::WdfIoQueueCreate, 1,
                   "EvtDeviceAdd: default WdfIoQueueCreate failed 0xC0000022"},
        FailureRow{"PresentQueue", wdfhost::Call::WdfIoQueueCreate, 2,
                   "EvtDeviceAdd: present-queue WdfIoQueueCreate failed 0xC0000022"},
        FailureRow{"AbsentQueue", wdfhost::Call::WdfIoQueueCreate, 3,
                   "EvtDeviceAdd: absent-queue WdfIoQueueCreate failed 0xC0000022"},
        FailureRow{"Interface", wdfhost::Call::WdfDeviceCreateDeviceInterface, 1,
                   "EvtDeviceAdd: WdfDeviceCreateDeviceInterface failed 0xC0000022"}),
    [](const ::testing::TestParamInfo<FailureRow>& info) { return std::string(info.param.name); });

// The settings, as the device-added line reports them.
struct SettingsRow {
    const char* name;
    // When false, the value is not written at all and the number after it is ignored. This keeps a
    // missing value apart from a stored 0, which are separate cases even where the outcome is the
    // same.
    bool setStub;
    DWORD stub;
    bool setTimeout;
    DWORD timeout;
    const char* backend;
    unsigned long expectedTimeout;
};

class DeviceSettingsTest : public DriverTest,
                           public ::testing::WithParamInterface<SettingsRow> {};

TEST_P(DeviceSettingsTest, DeviceAddedLineNamesBackendAndTimeout) {
    const SettingsRow& row = GetParam();
    HardwareKey key(UniqueInstance());
    if (row.setStub) key.SetDword(L"StubCard", row.stub);
    if (row.setTimeout) key.SetDword(L"TransmitTimeoutMs", row.timeout);
    // Always written, because a missing value would leave the module-wide flag as an earlier test
    // set it, while the expected line ends in "verbose 0.".
    key.SetDword(L"Verbose", 0);
    const WDFDEVICE device = AddDevice(key);
    ASSERT_NE(nullptr, device);
    const PMVN_DEVICE_CONTEXT context = Context(device);
    char expected[160];
    // The unit comes from the device itself, since it depends on how many devices were added
    // before.
    std::snprintf(expected, sizeof expected,
                  "Device added: unit %lu, %s backend, transmit timeout %lu ms, verbose 0.",
                  context->unit, row.backend, row.expectedTimeout);
    EXPECT_TRUE(log_->Has("INFO", expected)) << expected;
    EXPECT_EQ(row.expectedTimeout, context->channel->transmitTimeoutMs);
    // The back-end name in the row also decides the expected flag, so the log line and the channel
    // cannot disagree unnoticed.
    EXPECT_EQ(std::string(row.backend) == "STUB card", context->channel->stub != FALSE);
    // A time-out that is not accepted is replaced by the default silently; no row may cause a
    // warning.
    EXPECT_TRUE(log_->Messages("WARN").empty());
}

// Any nonzero StubCard selects the stub, as 7 does. For the time-out the rows sit on both sides of
// the lower bound: 999 falls back to 30000 while 1000 is taken as it is. 600000 is still accepted
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Rows, DeviceSettingsTest,
    ::testing::Values(
        SettingsRow{"NoValues", false, 0, false, 0, "emulator pipe", 30000},
        SettingsRow{"StubZero", true, 0, false, 0, "emulator pipe", 30000},
        SettingsRow{"StubOne", true, 1, false, 0, "STUB card", 30000},
        SettingsRow{"StubSeven", true, 7, false, 0, "STUB card", 30000},
        SettingsRow{"TimeoutZero", false, 0, true, 0, "emulator pipe", 30000},
        SettingsRow{"Timeout999", false, 0, true, 999, "emulator pipe", 30000},
        SettingsRow{"Timeout1000", false, 0, true, 1000, "emulator pipe", 1000},
        SettingsRow{"Timeout600000", true, 1, true, 600000, "STUB card", 600000}),
    [](const ::testing::TestParamInfo<SettingsRow>& info) { return std::string(info.param.name); });

TEST_F(DeviceAddTest, MissingKeyGivesOneWarningAndTheDefaults) {
    WDFDEVICE device = nullptr;
    // No HardwareKey is made for this instance, so the registry has nothing to open and the status
    // in the warning is the one for a name not found. The add still succeeds.
    ASSERT_EQ(STATUS_SUCCESS, host_->AddDevice(UniqueInstance(), &device));
    EXPECT_EQ(std::vector<std::string>{"settings: cannot open the device registry key "
                                       "(0xC0000034); using defaults."},
              log_->Messages("WARN"));
    const PMVN_DEVICE_CONTEXT context = Context(device);
    EXPECT_FALSE(context->channel->stub);
    EXPECT_EQ(30000u, context->channel->transmitTimeoutMs);
}

TEST_F(DeviceAddTest, ChannelThatCannotBeAllocatedFailsTheAdd) {
    HardwareKey key(UniqueInstance());
    // Set after the key is made and cleared before the first check, so that the refusal covers the
    // device add and not the allocations of the test around it.
    g_refuseChannelMemory = true;
    WDFDEVICE device = nullptr;
    const NTSTATUS status = host_->AddDevice(key.Instance(), &device);
    g_refuseChannelMemory = false;
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, status);
    EXPECT_EQ(std::vector<std::string>{"EvtDeviceAdd: out of memory allocating the card channel."},
              log_->Messages("ERROR"));
    EXPECT_TRUE(log_->WithPrefix("Device added:").empty());
}

TEST_F(DeviceAddTest, KeyThatCannotBeOpenedGivesOneWarningWithItsStatus) {
    HardwareKey key(UniqueInstance());
    // The stored value differs from the default. The stub flag being off at the end therefore
    // shows that the key's content was not used.
    key.SetDword(L"StubCard", 1);
    host_->FailCall(wdfhost::Call::WdfDeviceOpenRegistryKey, STATUS_ACCESS_DENIED);
    const WDFDEVICE device = AddDevice(key);
    ASSERT_NE(nullptr, device);
    // The warning carries the status of the refused open, which tells this case from the missing
    // key with its 0xC0000034.
    EXPECT_EQ(std::vector<std::string>{"settings: cannot open the device registry key "
                                       "(0xC0000022); using defaults."},
              log_->Messages("WARN"));
    EXPECT_FALSE(Context(device)->channel->stub);
}

TEST_F(DeviceAddTest, HardwareKeyIsOpenedForReadingAndClosedAfterTheThreeReads) {
    HardwareKey key(UniqueInstance());
    const WDFDEVICE device = AddDevice(key);
    ASSERT_NE(nullptr, device);
    // Looked at while the device lives: the host closes a key left open only
    // when its device goes.
    const std::vector<wdfhost::KeyOpening> openings = host_->KeyOpenings();
    ASSERT_EQ(1u, openings.size());
    const wdfhost::KeyOpening& opening = openings[0];
    EXPECT_EQ(key.Instance(), opening.instance);
    EXPECT_EQ(static_cast<ULONG>(PLUGPLAY_REGKEY_DEVICE), opening.keyType);
    // The value of KEY_READ. Asking for any write access as well would be refused, as the next
    // test shows.
    EXPECT_EQ(0x20019u, opening.access);
    EXPECT_EQ(STATUS_SUCCESS, opening.status);
    // A read after the close would be refused as a bad handle and missing here.
    EXPECT_EQ((std::vector<std::wstring>{L"StubCard", L"Verbose", L"TransmitTimeoutMs"}),
              opening.queried);
    EXPECT_TRUE(opening.closedByDriver);
}

// The host applies UMDF's rule for the hardware key, so that a driver asking
// for more than it needs is refused here as on Windows.
TEST_F(DeviceAddTest, HostGrantsNoMoreThanReadAccessToTheHardwareKey) {
    HardwareKey key(UniqueInstance());
    const WDFDEVICE device = AddDevice(key);
    ASSERT_NE(nullptr, device);
    WDFKEY opened = nullptr;
    EXPECT_EQ(STATUS_ACCESS_DENIED,
              WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, KEY_READ | KEY_SET_VALUE,
                                       WDF_NO_OBJECT_ATTRIBUTES, &opened));
    EXPECT_EQ(nullptr, opened);
    // Query access alone is granted, so the refusal above comes from the added write right and not
    // from a second opening as such.
    ASSERT_EQ(STATUS_SUCCESS, WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, KEY_QUERY_VALUE,
                                                       WDF_NO_OBJECT_ATTRIBUTES, &opened));
    WdfObjectDelete(opened);
    const std::vector<wdfhost::KeyOpening> openings = host_->KeyOpenings();
    // Opening 0 is the driver's own from the device add; 1 and 2 are the refused and the granted
    // one made here.
    ASSERT_EQ(3u, openings.size());
    EXPECT_EQ(static_cast<ACCESS_MASK>(KEY_READ | KEY_SET_VALUE), openings[1].access);
    EXPECT_EQ(STATUS_ACCESS_DENIED, openings[1].status);
    EXPECT_TRUE(openings[2].closedByDriver) << "deleting the key object closes the key";
}

// An unreadable key leaves the module-wide flag as the last device that could
// read its key set it.
struct UnopenedKeyRow {
    const char* name;
    // Both the flag before the second add and the flag expected after it; it has to be 0 or 1.
    int verboseBefore;
    bool keyExists;  // false: no key at all; true: the framework refuses the open
};

// GoogleTest finds this overload through the namespace of the struct and prints the row by its
// name instead of dumping its bytes.
void PrintTo(const UnopenedKeyRow& row, std::ostream* out) { *out << row.name; }

class UnopenedKeyTest : public DriverTest, public ::testing::WithParamInterface<UnopenedKeyRow> {};

TEST_P(UnopenedKeyTest, LeavesTheVerboseFlagAsItWas) {
    const UnopenedKeyRow& row = GetParam();
    HardwareKey earlier(UniqueInstance());
    earlier.SetDword(L"Verbose", static_cast<DWORD>(row.verboseBefore));
    const WDFDEVICE first = AddDevice(earlier);
    ASSERT_NE(nullptr, first);
    // The flag belongs to the module and not to the device, so it has to outlast this removal.
    host_->RemoveDevice(first);
    ASSERT_EQ(row.verboseBefore, g_verbose);

    // The hardware key of this one says the opposite, had it been read.
    HardwareKey key(UniqueInstance());
    key.SetDword(L"Verbose", row.verboseBefore ? 0 : 1);
    // A second new instance that has no key. Only the rows with keyExists replace it with the
    // instance of the key made above, whose opening is then refused.
    std::wstring instance = UniqueInstance();
    if (row.keyExists) {
        instance = key.Instance();
        // Requested only now, after the first device has read its own key, so that it hits the
        // opening for the second device.
        host_->FailCall(wdfhost::Call::WdfDeviceOpenRegistryKey, STATUS_ACCESS_DENIED);
    }
    WDFDEVICE device = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, host_->AddDevice(instance, &device));
    EXPECT_EQ(row.verboseBefore, g_verbose);
    EXPECT_EQ(1u, log_->Messages("WARN").size()) << log_->Dump();
    const std::vector<LogLine> added = log_->WithPrefix("Device added:");
    ASSERT_EQ(2u, added.size());
    const std::string tail = row.verboseBefore ? "verbose 1." : "verbose 0.";
    // The "Device added:" prefix alone is 13 characters and the tail is 10, so the subtraction
    // cannot wrap. The line must report the flag in force, not the value in the unread key.
    EXPECT_EQ(tail, added[1].message.substr(added[1].message.size() - tail.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnopenedKeyTest,
    ::testing::Values(UnopenedKeyRow{"MissingKeyKeepsOn", 1, false},
                      UnopenedKeyRow{"MissingKeyKeepsOff", 0, false},
                      UnopenedKeyRow{"RefusedOpenKeepsOn", 1, true},
                      UnopenedKeyRow{"RefusedOpenKeepsOff", 0, true}),
    [](const ::testing::TestParamInfo<UnopenedKeyRow>& info) { return std::string(info.param.name); });

TEST_F(DeviceAddTest, HostLoadsOnlyAModuleThatExportsTheEntry) {
    wdfhost::Host other;
    EXPECT_EQ(STATUS_DLL_NOT_FOUND, other.LoadDll(L"NoSuchDriverModule.dll"));
    wdfhost::Host another;
    // This module does load, so the failure moves on from finding the file to finding the driver
    // entry in it.
    EXPECT_EQ(STATUS_ENTRYPOINT_NOT_FOUND, another.LoadDll(L"kernel32.dll"));
}

TEST_F(DeviceAddTest, ValueOfAnotherTypeCountsAsMissing) {
    HardwareKey key(UniqueInstance());
    // As numbers, 1 and 5000 would both be valid settings that change the outcome, so getting the
    // defaults shows that a string is not converted.
    key.SetString(L"StubCard", L"1");
    key.SetString(L"TransmitTimeoutMs", L"5000");
    const WDFDEVICE device = AddDevice(key);
    ASSERT_NE(nullptr, device);
    EXPECT_FALSE(Context(device)->channel->stub);
    EXPECT_EQ(30000u, Context(device)->channel->transmitTimeoutMs);
    EXPECT_TRUE(log_->Messages("WARN").empty());
}

// "Verbose" sets the module-wide flag; a missing value leaves it as it was.
TEST_F(DeviceAddTest, VerboseFlagFollowsTheSettingAndSurvivesItsRemoval) {
    HardwareKey key(UniqueInstance());
    struct Step {
        bool set;
        DWORD value;
        int expected;
    };
    // The first step stores 0 because the flag may still be set from an earlier test. A removed
    // value is tried after a 1 and after a 0, so both are seen to persist, and 5 shows that any
    // nonzero number is reduced to 1.
    const Step steps[] = {{true, 0, 0}, {true, 1, 1}, {false, 0, 1}, {true, 5, 1}, {true, 0, 0},
                          {false, 0, 0}};
    for (const Step& step : steps) {
        if (step.set) {
            key.SetDword(L"Verbose", step.value);
        } else {
            key.Delete(L"Verbose");
        }
        const WDFDEVICE device = AddDevice(key);
        ASSERT_NE(nullptr, device);
        EXPECT_EQ(step.expected, g_verbose);
        const std::vector<LogLine> added = log_->WithPrefix("Device added:");
        ASSERT_FALSE(added.empty());
        const std::string tail = step.expected ? "verbose 1." : "verbose 0.";
        EXPECT_EQ(tail, added.back().message.substr(added.back().message.size() - tail.size()));
        // Removed on each round so that the next one can add the same instance again with the
        // changed key.
        host_->RemoveDevice(device);
    }
}

}  // namespace
}  // namespace drivertest
