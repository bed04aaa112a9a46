#pragma once
// Test stand-in for the user-mode driver framework: loads a driver module
// (linked into the test program, or a DLL through LoadLibraryW), binds it
// through its exported entry, and plays the framework for it: driver and
// device objects with typed contexts and cleanup callbacks, wait locks, the
// parallel default queue (each request presented on a thread of its own),
// manual queues, requests with buffers, the device interface and the device's
// hardware key as a real registry key under HKLM.
//
// A buffered I/O control (METHOD_BUFFERED, as every smart card reader control
// is) gets one system buffer for its input and its output, as the I/O manager
// gives it: the driver's answer overwrites its input, and only the bytes the
// completion's information counts reach the sender's output buffer, unless
// the status is an error. The hardware key is opened with the access the
// driver asks for, and UMDF's rule is applied: read access only.
//
// Every completion and every opening of the hardware key is recorded. Misuse that the real framework would punish
// (a second completion, a bad handle, completing a parked request) is
// recorded as a fault; tests assert that Faults() is empty.

#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>

#include <WdfBinding.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace wdfhost {

// Framework calls that a test can make fail.
enum class Call {
    WdfDriverCreate,
    WdfDeviceCreate,
    WdfWaitLockCreate,
    WdfIoQueueCreate,
    WdfDeviceCreateDeviceInterface,
    WdfDeviceOpenRegistryKey,
    WdfRegistryQueryULong,
    WdfRequestForwardToIoQueue,
    WdfRequestRetrieveInputBuffer,
    WdfRequestRetrieveOutputBuffer,
};

struct Completion {
    WDFREQUEST request = nullptr;
    ULONG ioControlCode = 0;
    NTSTATUS status = 0;
    ULONG_PTR information = 0;
};

// One I/O request as its sender sees it.
class Request {
public:
    virtual ~Request() = default;
    virtual WDFREQUEST Handle() const = 0;
    // Waits until the request is completed; false when it was not in time.
    virtual bool WaitCompleted(DWORD timeoutMs) const = 0;
    virtual bool Completed() const = 0;
    virtual NTSTATUS Status() const = 0;
    virtual ULONG_PTR Information() const = 0;
    // The sender's whole output buffer: for a buffered control what the
    // completion copied back into it, otherwise as the driver left it.
    virtual std::string Output() const = 0;
};

// One WdfDeviceOpenRegistryKey call and what became of the key.
struct KeyOpening {
    std::wstring instance;
    ULONG keyType = 0;
    ACCESS_MASK access = 0;
    NTSTATUS status = 0;                // what the call returned
    std::vector<std::wstring> queried;  // value names asked for, in order
    // The driver closed the key (WdfRegistryClose or WdfObjectDelete); a key
    // it left open is closed by the host when its device goes.
    bool closedByDriver = false;
};

// The device's hardware key (PLUGPLAY_REGKEY_DEVICE), relative to HKLM.
std::wstring HardwareKeyPath(const std::wstring& instance);

class Host {
public:
    Host();
    // Removes every device, waits for every presenting thread, unloads.
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Binds the driver whose entry is linked into this program and runs its
    // DriverEntry; returns what the entry returns.
    NTSTATUS LoadLinked(PFN_FX_DRIVER_ENTRY_UM entry);
    // Loads the driver DLL with LoadLibraryW, finds its exported entry, binds
    // it and runs its DriverEntry. STATUS_DLL_NOT_FOUND or
    // STATUS_ENTRYPOINT_NOT_FOUND when the module or the entry is missing.
    NTSTATUS LoadDll(const std::wstring& path);
    // Removes every device and frees a DLL loaded with LoadDll.
    void Unload();

    // Runs the driver's device add for a device whose hardware key is
    // HardwareKeyPath(instance). A failed add deletes what the driver created
    // (its cleanup callback runs). On success *device receives the handle.
    NTSTATUS AddDevice(const std::wstring& instance, WDFDEVICE* device);
    NTSTATUS PrepareHardware(WDFDEVICE device);
    NTSTATUS ReleaseHardware(WDFDEVICE device);
    // Releases the hardware when prepared, then deletes the device object
    // (its cleanup callback runs).
    void RemoveDevice(WDFDEVICE device);
    // Remove and add again with the same hardware key; the new handle.
    NTSTATUS RestartDevice(WDFDEVICE device, WDFDEVICE* restarted);

    // Sends an I/O control to the device's default queue; the driver's
    // callback runs on a thread of its own.
    std::shared_ptr<Request> SendIoControl(WDFDEVICE device, ULONG ioControlCode,
                                           const std::string& input, std::size_t outputLength);
    // A request that the driver owns without any presentation, for tests that
    // forward it themselves.
    std::shared_ptr<Request> CreateRequest(ULONG ioControlCode, const std::string& input,
                                           std::size_t outputLength);
    // The sender cancels: a request parked in a manual queue is taken out and
    // completed with STATUS_CANCELLED; false when it was not parked.
    bool CancelRequest(const std::shared_ptr<Request>& request);

    // The nth framework call of that kind from now (1 = the next) fails with
    // the status.
    void FailCall(Call call, NTSTATUS status, unsigned occurrence = 1);

    std::vector<Completion> Completions() const;
    // Every WdfDeviceOpenRegistryKey call, in order, refused ones included.
    std::vector<KeyOpening> KeyOpenings() const;
    std::vector<std::string> Faults() const;
    // Device interfaces created for a device, in order.
    std::vector<GUID> Interfaces(WDFDEVICE device) const;
    // Reference strings of those interfaces ("" for none).
    std::vector<std::wstring> InterfaceReferences(WDFDEVICE device) const;
    // Requests parked in a manual queue right now.
    std::size_t ParkedCount(WDFQUEUE queue) const;
    // The configuration a queue was created with.
    WDF_IO_QUEUE_CONFIG QueueConfig(WDFQUEUE queue) const;
    // The device's default queue, null when none was created.
    WDFQUEUE DefaultQueue(WDFDEVICE device) const;
    // Every queue of the device, in creation order.
    std::vector<WDFQUEUE> Queues(WDFDEVICE device) const;
    // The attributes the device was created with (size, callbacks, levels).
    WDF_OBJECT_ATTRIBUTES DeviceAttributes(WDFDEVICE device) const;
    WDF_PNPPOWER_EVENT_CALLBACKS PnpCallbacks(WDFDEVICE device) const;
    WDF_DRIVER_CONFIG DriverConfig() const;
    // Live devices, in the order they were added.
    std::vector<WDFDEVICE> Devices() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace wdfhost
