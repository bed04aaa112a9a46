// Driver entry, device add with its settings, hardware preparation and
// release, cleanup, and card tracking.

#include <initguid.h>

#include "Device.h"

#include <cstring>
#include <new>

#include "CardChannel.h"

// Brings up one reader device, ties its card channel to the framework's life cycle and turns card
// changes into finished requests. DriverEntry registers EvtDeviceAdd, which builds the context,
// lock, queues and channel; the channel then runs from PrepareHardware until ReleaseHardware and
// is deleted at cleanup. Card changes enter through OnCardChange, which updates the state under
// the context's lock and then completes the requests parked in the matching manual queue.
// GetCardState reads that state under the same lock.
BYTE g_verbose = 0;
LONG g_unitCounter = 0;

namespace {

constexpr ULONG kDefaultTransmitTimeoutMs = 30000;
constexpr ULONG kMinimumTransmitTimeoutMs = 1000;

// The initializers are the fallback: a key that cannot be opened, or a value whose query fails,
// leaves them as they are.
struct DeviceSettings {
    BOOLEAN stub = FALSE;
    ULONG transmitTimeoutMs = kDefaultTransmitTimeoutMs;
};

// Reads the three values of the device's hardware key; a value counts only
// when its query succeeds.
DeviceSettings ReadDeviceSettings(WDFDEVICE device) {
    DeviceSettings settings;
    WDFKEY key = nullptr;
    const NTSTATUS status = WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, KEY_READ,
                                                     WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        LogWrite(MVN_LOG_TAG, "WARN",
                 "settings: cannot open the device registry key (0x%08X); using defaults.",
                 StatusCode(status));
        return settings;
    }
    DECLARE_CONST_UNICODE_STRING(stubName, L"StubCard");
    DECLARE_CONST_UNICODE_STRING(verboseName, L"Verbose");
    DECLARE_CONST_UNICODE_STRING(timeoutName, L"TransmitTimeoutMs");
    // Shared by the three queries below; each test reads it only after its own query has
    // succeeded, so a number left by an earlier one is never used.
    ULONG value = 0;
    if (NT_SUCCESS(WdfRegistryQueryULong(key, &stubName, &value))) settings.stub = value != 0;
    // Unlike the other two settings this one is module-wide: a device that has the value changes
    // it for all devices, and a device without it leaves the current setting alone.
    if (NT_SUCCESS(WdfRegistryQueryULong(key, &verboseName, &value))) g_verbose = value != 0;
    // A value that is too small is ignored, not raised to the minimum: 500 leaves the default of
    // 30000 in place, while 1000 is accepted as it is.
    if (NT_SUCCESS(WdfRegistryQueryULong(key, &timeoutName, &value)) &&
        value >= kMinimumTransmitTimeoutMs) {
        settings.transmitTimeoutMs = value;
    }
    WdfRegistryClose(key);
    return settings;
}

// The framework does not dispatch from a manual queue, so a request parked there stays until
// OnCardChange retrieves it, it is cancelled, or ReleaseHardware purges the queue.
NTSTATUS CreateManualQueue(WDFDEVICE device, WDFQUEUE* queue) {
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, queue);
}

// Logs a failed device-add step with its status and hands the status back.
NTSTATUS Failed(const char* step, NTSTATUS status) {
    LogWrite(MVN_LOG_TAG, "ERROR", "EvtDeviceAdd: %s failed 0x%08X", step, StatusCode(status));
    return status;
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, EvtDeviceAdd);
    const NTSTATUS status = WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES,
                                            &config, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        LogWrite(MVN_LOG_TAG, "ERROR", "DriverEntry: WdfDriverCreate failed 0x%08X",
                 StatusCode(status));
        return status;
    }
    LogWrite(MVN_LOG_TAG, "INFO", "Tavlin virtual smart card reader driver loaded.");
    return STATUS_SUCCESS;
}

NTSTATUS EvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
    (void)Driver;
    WDF_PNPPOWER_EVENT_CALLBACKS pnpCallbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnpCallbacks);
    pnpCallbacks.EvtDevicePrepareHardware = PrepareHardware;
    pnpCallbacks.EvtDeviceReleaseHardware = ReleaseHardware;
    // Has to come before WdfDeviceCreate, which consumes DeviceInit.
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnpCallbacks);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, MVN_DEVICE_CONTEXT);
    // Tied to the device object, so it also runs when a later step of device add fails and the
    // framework deletes the device.
    attributes.EvtCleanupCallback = EvtDeviceCleanup;
    WDFDEVICE device = nullptr;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) return Failed("WdfDeviceCreate", status);

    PMVN_DEVICE_CONTEXT context = GetDeviceContext(device);
    // Leaves channel and both queue handles null until their own steps succeed; the null tests in
    // cleanup, release and OnCardChange rely on that.
    std::memset(context, 0, sizeof(*context));
    context->device = device;
    context->state = SCARD_ABSENT;
    // InterlockedIncrement returns the new count, so the first device takes the counter from 0 to
    // 1 and gets unit 0. An add that fails after this point still uses up its number.
    context->unit = static_cast<ULONG>(InterlockedIncrement(&g_unitCounter) - 1);

    status = WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &context->lock);
    if (!NT_SUCCESS(status)) return Failed("WdfWaitLockCreate", status);

    WDF_IO_QUEUE_CONFIG queueConfig;
    // Parallel dispatch means EvtIoDeviceControl can run for several requests at once, so shared
    // context fields need the lock.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
    queueConfig.EvtIoDeviceControl = EvtIoDeviceControl;
    status = WdfIoQueueCreate(device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
    if (!NT_SUCCESS(status)) {
        return Failed("default WdfIoQueueCreate", status);
    }
    status = CreateManualQueue(device, &context->presentQueue);
    if (!NT_SUCCESS(status)) {
        return Failed("present-queue WdfIoQueueCreate", status);
    }
    status = CreateManualQueue(device, &context->absentQueue);
    if (!NT_SUCCESS(status)) {
        return Failed("absent-queue WdfIoQueueCreate", status);
    }
    status = WdfDeviceCreateDeviceInterface(device, &GUID_DEVINTERFACE_SMARTCARD_READER, nullptr);
    if (!NT_SUCCESS(status)) {
        return Failed("WdfDeviceCreateDeviceInterface", status);
    }

    const DeviceSettings settings = ReadDeviceSettings(device);
    // The nothrow form turns a failed allocation into a null pointer, so no exception leaves this
    // framework callback.
    context->channel = new (std::nothrow)
        CardChannel(device, settings.stub, settings.transmitTimeoutMs);
    if (context->channel == nullptr) {
        LogWrite(MVN_LOG_TAG, "ERROR", "EvtDeviceAdd: out of memory allocating the card channel.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    LogWrite(MVN_LOG_TAG, "INFO", "Device added: unit %lu, %s backend, transmit timeout %lu ms, verbose %d.",
             context->unit, settings.stub ? "STUB card" : "emulator pipe",
             settings.transmitTimeoutMs, g_verbose ? 1 : 0);
    return STATUS_SUCCESS;
}

NTSTATUS PrepareHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw,
                         WDFCMRESLIST ResourcesTranslated) {
    (void)ResourcesRaw;
    (void)ResourcesTranslated;
    PMVN_DEVICE_CONTEXT context = GetDeviceContext(Device);
    if (context->channel == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // A failure here is returned to the framework, which then does not bring the device into
    // operation.
    const NTSTATUS status = context->channel->Start();
    if (!NT_SUCCESS(status)) {
        LogWrite(MVN_LOG_TAG, "ERROR", "PrepareHardware: card channel failed to start (0x%08X).",
                 StatusCode(status));
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReleaseHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated) {
    (void)ResourcesTranslated;
    PMVN_DEVICE_CONTEXT context = GetDeviceContext(Device);
    // The channel stops before the queues are purged, so a removal reported during the stop can
    // still complete requests in absentQueue with success; the purges then cancel what is left and
    // wait for it.
    if (context->channel != nullptr) context->channel->Stop();
    if (context->presentQueue != nullptr) WdfIoQueuePurgeSynchronously(context->presentQueue);
    if (context->absentQueue != nullptr) WdfIoQueuePurgeSynchronously(context->absentQueue);
    LogWrite(MVN_LOG_TAG, "INFO", "Device released.");
    return STATUS_SUCCESS;
}

VOID EvtDeviceCleanup(WDFOBJECT Object) {
    PMVN_DEVICE_CONTEXT context = GetDeviceContext(Object);
    if (context->channel == nullptr) return;
    delete context->channel;
    // Cleared because the context is still reachable after the delete, and the other callbacks
    // take null to mean that there is no channel.
    context->channel = nullptr;
}

ULONG GetCardState(PMVN_DEVICE_CONTEXT context) {
    WdfWaitLockAcquire(context->lock, nullptr);
    // Copied while the lock is held; the card may change again once it is released, so the result
    // is a snapshot.
    const ULONG state = context->state;
    WdfWaitLockRelease(context->lock);
    return state;
}

VOID OnCardChange(WDFDEVICE device, BOOLEAN present) {
    PMVN_DEVICE_CONTEXT context = GetDeviceContext(device);
    WdfWaitLockAcquire(context->lock, nullptr);
    context->state = present ? SCARD_SWALLOWED : SCARD_ABSENT;
    // A protocol belongs to one card session, so both insertion and removal discard it.
    context->protocol = 0;
    // Released before any request is completed: the new state is already in place when a waiting
    // caller wakes and asks for it, and no completion runs with the lock held.
    WdfWaitLockRelease(context->lock);
    LogWrite(MVN_LOG_TAG, "INFO", "Card %s.", present ? "INSERTED" : "REMOVED");

    const WDFQUEUE queue = present ? context->presentQueue : context->absentQueue;
    if (queue == nullptr) return;
    WDFREQUEST request = nullptr;
    // Ends when retrieval fails, normally because the queue is empty; with nothing parked the body
    // never runs.
    while (NT_SUCCESS(WdfIoQueueRetrieveNextRequest(queue, &request))) {
        WdfRequestComplete(request, STATUS_SUCCESS);
    }
}
