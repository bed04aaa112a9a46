// The framework host: each framework call of the function table finds its
// host through the driver globals it is given.

#include "WdfHost.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <winioctl.h>

namespace wdfhost {

namespace {

// Milliseconds a synchronous purge waits for the driver to complete its requests before it records
// a fault and returns: one minute.
constexpr DWORD kPurgeFaultMs = 60000;

enum class Kind { Driver, Device, Queue, WaitLock, Key, Request };

// Base of everything a framework handle can stand for. A handle is the address of this base part,
// and Find casts it straight back, so handles must be made from an Object pointer and not from the
// derived or another base type.
struct Object {
    explicit Object(Kind kind) : kind(kind) {}
    virtual ~Object() = default;
    Kind kind;
};

struct DriverObject : Object {
    DriverObject() : Object(Kind::Driver) {}
    WDF_DRIVER_CONFIG config = {};
};

struct QueueObject;

// A device as the driver set it up. Deleting it takes it out of the live set but keeps the memory
// until the host is destroyed, so a stale handle can be recognised without touching freed memory.
struct DeviceObject : Object {
    DeviceObject() : Object(Kind::Device) {}
    std::wstring instance;
    WDF_OBJECT_ATTRIBUTES attributes = {};
    WDF_PNPPOWER_EVENT_CALLBACKS pnp = {};
    PCWDF_OBJECT_CONTEXT_TYPE_INFO contextType = nullptr;
    // Raw zeroed bytes for the driver's own context type. No destructor runs on them; whatever the
    // driver keeps there has to be released in its cleanup callback.
    std::unique_ptr<unsigned char[]> context;
    std::vector<QueueObject*> queues;
    std::vector<GUID> interfaces;
    // Runs parallel to interfaces: entry i is the reference string of interface i, empty when none
    // was given.
    std::vector<std::wstring> references;
    bool prepared = false;
    bool deleted = false;
};

struct RequestObject;

struct QueueObject : Object {
    QueueObject() : Object(Kind::Queue) {}
    DeviceObject* device = nullptr;
    WDF_IO_QUEUE_CONFIG config = {};
    // Requests waiting in this queue, oldest first. The pointers do not own; the host's request
    // list keeps the objects alive.
    std::deque<RequestObject*> parked;
    // Once set it stays set, so a purged queue refuses forwarded requests for good.
    bool purged = false;
    // Requests this queue handed to the driver that are not completed yet.
    std::size_t delivered = 0;
};

struct WaitLockObject : Object {
    WaitLockObject() : Object(Kind::WaitLock) {}
    ~WaitLockObject() override {
        if (semaphore != nullptr) CloseHandle(semaphore);
    }
    HANDLE semaphore = nullptr;
};

// An open registry key. It has no destructor that closes the registry handle: CloseKey does that,
// called by the driver's close or delete or when the device is removed.
struct KeyObject : Object {
    KeyObject() : Object(Kind::Key) {}
    HKEY key = nullptr;
    DeviceObject* device = nullptr;
    std::size_t opening = 0;  // index of its record in the host's key openings
};

// One control request, seen by the test as a Request and by the driver as a handle. The
// driver-side state changes under the host's lock, while the test waits on the event and reads the
// results without it, so the results are stable only once the event is set.
struct RequestObject : Object, Request {
    RequestObject() : Object(Kind::Request) {
        // A manual-reset event stays signalled, so several waiters and later checks all see the
        // completion.
        done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~RequestObject() override { CloseHandle(done); }

    WDFREQUEST Handle() const override {
        // The cast goes through Object because Request is a second base at its own address; a
        // handle made from the Request part would not be found in the live set.
        return reinterpret_cast<WDFREQUEST>(static_cast<Object*>(const_cast<RequestObject*>(this)));
    }
    bool WaitCompleted(DWORD timeoutMs) const override {
        return WaitForSingleObject(done, timeoutMs) == WAIT_OBJECT_0;
    }
    bool Completed() const override { return WaitForSingleObject(done, 0) == WAIT_OBJECT_0; }
    // Reads STATUS_PENDING until the request has been completed.
    NTSTATUS Status() const override { return status; }
    ULONG_PTR Information() const override { return completedInformation; }
    std::string Output() const override {
        // The full output buffer is returned, not just the counted bytes. For a buffered control
        // it stays zero until the completion copies the answer in.
        return std::string(reinterpret_cast<const char*>(output.data()), output.size());
    }

    // What the driver reads and writes: the one system buffer of a buffered
    // control, else the sender's own buffers.
    unsigned char* DriverInput() { return buffered ? system.data() : input.data(); }
    // For a buffered control this is the same address as DriverInput, so a driver that writes its
    // answer overwrites the input it has not read yet.
    unsigned char* DriverOutput() { return buffered ? system.data() : output.data(); }

    ULONG code = 0;
    bool buffered = false;
    std::vector<unsigned char> input;   // the sender's input buffer
    std::vector<unsigned char> output;  // the sender's output buffer
    // A buffered control's system buffer: as long as the longer of the two,
    // the input copied to its start, the rest zero.
    std::vector<unsigned char> system;
    // Set by WdfRequestSetInformation and used when the driver completes without giving a count of
    // its own; completing with information ignores it.
    ULONG_PTR information = 0;
    ULONG_PTR completedInformation = 0;
    NTSTATUS status = STATUS_PENDING;
    bool completed = false;
    // At most one of parkedIn and deliveredBy is set. Parked means the queue holds the request and
    // it can be cancelled; delivered means the driver holds it and must complete or forward it.
    // Both are null for a request that came through no queue, and after completion.
    QueueObject* parkedIn = nullptr;
    QueueObject* deliveredBy = nullptr;
    HANDLE done = nullptr;
};

// The driver gets the address of the first member and passes it to each framework call. Being
// first, it shares its address with the whole struct, which is how Impl::Of gets back to the host.
struct HostGlobals {
    WDF_DRIVER_GLOBALS globals = {};
    Host::Impl* host = nullptr;
};

// Translates the two registry errors that have a status of their own here; the rest become
// STATUS_UNSUCCESSFUL.
NTSTATUS StatusOfRegistryError(LONG error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
        return STATUS_ACCESS_DENIED;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

}  // namespace

// State of one host. The objects and requests lists own everything for the host's lifetime, and
// live tells which handles are still valid. The lock is not recursive, and Fault, ShouldFail,
// Adopt, Find, Shared and Complete take it themselves, so none of them may be called while it is
// held. Driver callbacks also run without it, since they call back into the function table.
struct Host::Impl {
    mutable std::mutex lock;
    std::condition_variable changed;
    HostGlobals globals;
    HMODULE module = nullptr;
    DriverObject* driver = nullptr;
    std::vector<std::unique_ptr<Object>> objects;
    // Requests are kept, and stay in the live set, even after completion. A second completion is
    // therefore still matched to its request and reported as such, and the pointers in the queues
    // stay valid when the test drops its own reference.
    std::vector<std::shared_ptr<RequestObject>> requests;
    std::set<const Object*> live;
    std::vector<DeviceObject*> devices;
    std::vector<Completion> completions;
    std::vector<KeyOpening> keyOpenings;
    std::vector<std::string> faults;
    // Threads running the driver's control callback. They are joined before the driver module is
    // freed.
    std::vector<std::thread> presenters;
    struct Failure {
        Call call;
        NTSTATUS status;
        // Matching calls still to come, the failing one included.
        unsigned remaining;
    };
    std::vector<Failure> failures;

    static Impl* Of(PWDF_DRIVER_GLOBALS globals) {
        return reinterpret_cast<HostGlobals*>(globals)->host;
    }

    void Fault(std::string text) {
        std::lock_guard<std::mutex> guard(lock);
        faults.push_back(std::move(text));
    }

    // Counts a call against the planned failures and tells whether this one is to fail. With
    // remaining = 3, two calls bring it to 1 and pass; the third brings it to 0, fails and uses
    // the entry up. status is written only on failure. An entry that fires ends the search, so
    // later entries for the same call do not count it.
    bool ShouldFail(Call call, NTSTATUS* status) {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = failures.begin(); it != failures.end(); ++it) {
            if (it->call != call) continue;
            if (--it->remaining == 0) {
                *status = it->status;
                failures.erase(it);
                return true;
            }
        }
        return false;
    }

    template <typename T>
    T* Adopt(std::unique_ptr<T> object) {
        T* raw = object.get();
        std::lock_guard<std::mutex> guard(lock);
        // raw converts to its Object base here, the same address that HandleOf puts into a handle.
        live.insert(raw);
        objects.push_back(std::move(object));
        return raw;
    }

    // The object behind a handle when it is live and of that kind; else a fault.
    template <typename T>
    T* Find(const void* handle, Kind kind, const char* call) {
        const Object* object = static_cast<const Object*>(handle);
        {
            std::lock_guard<std::mutex> guard(lock);
            // Membership in the live set is tested before kind is read. Until then the handle is
            // just an address to compare and may point to anything.
            if (handle != nullptr && live.count(object) != 0 && object->kind == kind) {
                return static_cast<T*>(const_cast<Object*>(object));
            }
        }
        // Reported after the inner scope has released the lock, because Fault takes it again.
        Fault(std::string(call) + ": bad handle");
        return nullptr;
    }

    RequestObject* NewRequest(ULONG code, const std::string& input, std::size_t outputLength) {
        auto request = std::make_shared<RequestObject>();
        request->code = code;
        request->input.assign(input.begin(), input.end());
        request->output.assign(outputLength, 0);
        request->buffered = METHOD_FROM_CTL_CODE(code) == METHOD_BUFFERED;
        if (request->buffered) {
            // With 4 bytes of input and room for 16 bytes of output, the system buffer has 16
            // bytes: the input in the first 4 and zeros in the other 12.
            request->system.assign(std::max(input.size(), outputLength), 0);
            std::copy(input.begin(), input.end(), request->system.begin());
        }
        std::lock_guard<std::mutex> guard(lock);
        // The cast picks the Object part, the address that Handle gives out and Find looks up.
        live.insert(static_cast<Object*>(request.get()));
        requests.push_back(request);
        return request.get();
    }

    // Finds the owning pointer for a raw one, so that the caller shares ownership with the host's
    // list instead of starting a second count. Null for a request of another host.
    std::shared_ptr<RequestObject> Shared(const RequestObject* request) {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& r : requests) {
            if (r.get() == request) return r;
        }
        return nullptr;
    }

    // Every completion goes through here, the framework's own included.
    void Complete(RequestObject* request, NTSTATUS status, ULONG_PTR information,
                  const char* call) {
        // Filled under the lock and reported after it is released, since Fault locks again.
        std::string fault;
        {
            std::lock_guard<std::mutex> guard(lock);
            // A repeated completion changes nothing: the first status and information stay, and
            // only a fault is added.
            if (request->completed) {
                fault = std::string(call) + ": request completed twice";
            } else if (request->parkedIn != nullptr) {
                fault = std::string(call) + ": request completed while parked in a queue";
            } else {
                // Error statuses return no data to the sender. Warnings do: STATUS_BUFFER_OVERFLOW
                // is not an NT_ERROR, so a partial answer is still copied back.
                if (request->buffered && !NT_ERROR(status)) fault = CopyBack(request, information);
                request->completed = true;
                request->status = status;
                request->completedInformation = information;
                // Takes the request off its queue's count, which is what a synchronous purge of
                // that queue waits for.
                if (request->deliveredBy != nullptr) {
                    --request->deliveredBy->delivered;
                    request->deliveredBy = nullptr;
                }
                completions.push_back({request->Handle(), request->code, status, information});
                // Signalled after the output, status and information are in place, because a woken
                // waiter reads them without the lock.
                SetEvent(request->done);
            }
        }
        if (!fault.empty()) Fault(fault);
        changed.notify_all();
    }

    // The I/O manager's copy of a buffered control's answer into the sender's
    // output buffer: the bytes the information counts, never more than fit.
    static std::string CopyBack(RequestObject* request, ULONG_PTR information) {
        // Information 20 with a 16-byte output buffer copies 16 bytes and yields a fault text. The
        // system buffer is at least as long as the output buffer, so the source range is in bounds
        // too.
        const std::size_t fits = std::min<std::size_t>(information, request->output.size());
        std::copy(request->system.begin(), request->system.begin() + fits, request->output.begin());
        if (information > request->output.size()) {
            return "WdfRequestComplete: information beyond the output buffer";
        }
        return std::string();
    }

    // Closes a key's registry handle and takes its object out of use.
    void CloseKey(KeyObject* key, bool byDriver) {
        // Must run without the lock held, and once per key: taking the key out of the live set
        // makes a second close by the driver a bad handle.
        RegCloseKey(key->key);
        key->key = nullptr;
        std::lock_guard<std::mutex> guard(lock);
        live.erase(key);
        // Stays unset when the host closes a key the driver left open, so the record shows which
        // keys the driver did not close.
        if (byDriver) keyOpenings[key->opening].closedByDriver = true;
    }

    void CloseKeysLeftOpen(const DeviceObject* device) {
        // The keys are collected first and closed after the lock is released, since CloseKey takes
        // the lock for each one.
        std::vector<KeyObject*> open;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (const auto& object : objects) {
                if (object->kind != Kind::Key || live.count(object.get()) == 0) continue;
                auto* key = static_cast<KeyObject*>(object.get());
                if (key->device == device) open.push_back(key);
            }
        }
        for (KeyObject* key : open) CloseKey(key, false);
    }

    void DeleteDevice(DeviceObject* device) {
        // The cleanup callback runs while the device, its queues and its keys are still live, so
        // the driver can use their handles and its context in it. Moving the removal from the live
        // set ahead of this would turn those uses into bad-handle faults.
        if (device->attributes.EvtCleanupCallback != nullptr) {
            device->attributes.EvtCleanupCallback(
                reinterpret_cast<WDFOBJECT>(static_cast<Object*>(device)));
        }
        // After the callback, so that a key the driver closes during cleanup still counts as
        // closed by the driver.
        CloseKeysLeftOpen(device);
        std::lock_guard<std::mutex> guard(lock);
        device->deleted = true;
        live.erase(device);
        // Queues end with their device. Their memory stays, but further calls with their handles
        // are faults.
        for (QueueObject* queue : device->queues) live.erase(queue);
        devices.erase(std::remove(devices.begin(), devices.end(), device), devices.end());
    }

    // Records an opening of the hardware key; its index.
    std::size_t RecordKeyOpening(const DeviceObject* device, ULONG type, ACCESS_MASK access) {
        std::lock_guard<std::mutex> guard(lock);
        KeyOpening opening;
        // A bad device handle is recorded too, with an empty instance name.
        if (device != nullptr) opening.instance = device->instance;
        opening.keyType = type;
        opening.access = access;
        keyOpenings.push_back(opening);
        // An index, not a pointer, because the vector may move its entries as it grows. Entries
        // are appended and not removed, so the index stays right.
        return keyOpenings.size() - 1;
    }

    // Writes the outcome into the record and hands it back, so that each exit of the key opening
    // can record and return in one step.
    NTSTATUS KeyOpeningEnds(std::size_t index, NTSTATUS status) {
        std::lock_guard<std::mutex> guard(lock);
        keyOpenings[index].status = status;
        return status;
    }

    NTSTATUS Bind(PFN_FX_DRIVER_ENTRY_UM entry);
    void RemoveAll();
};

namespace {

// ---- The function table -------------------------------------------------------

using Impl = Host::Impl;

// Goes through the Object base before the reinterpret_cast, so that Find can reverse it for any
// object type.
template <typename T>
WDFOBJECT HandleOf(T* object) {
    return reinterpret_cast<WDFOBJECT>(static_cast<Object*>(object));
}

// What the opaque device-init pointer refers to. It lives on the stack of AddDevice during the
// device-add callback, carries the instance name and callbacks in, and carries the created device
// back out.
struct WDFDEVICE_INIT_RECORD {
    std::wstring instance;
    WDF_PNPPOWER_EVENT_CALLBACKS pnp = {};
    DeviceObject* created = nullptr;
};

NTSTATUS HostDriverCreate(PWDF_DRIVER_GLOBALS globals, PDRIVER_OBJECT, PCUNICODE_STRING,
                          PWDF_OBJECT_ATTRIBUTES, PWDF_DRIVER_CONFIG config, WDFDRIVER* driver) {
    Impl* host = Impl::Of(globals);
    NTSTATUS status = STATUS_SUCCESS;
    // A planned failure comes before the argument checks, so that call leaves no fault and creates
    // nothing.
    if (host->ShouldFail(Call::WdfDriverCreate, &status)) return status;
    // Size is filled in by the driver's init function; a different value means an uninitialised
    // struct or one with another layout.
    if (config == nullptr || config->Size != sizeof(WDF_DRIVER_CONFIG)) {
        host->Fault("WdfDriverCreate: bad config");
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    auto object = std::make_unique<DriverObject>();
    object->config = *config;
    DriverObject* created = host->Adopt(std::move(object));
    host->driver = created;
    // Also published in the globals, where driver code can read its own handle.
    globals->Driver = reinterpret_cast<WDFDRIVER>(HandleOf(created));
    if (driver != nullptr) *driver = globals->Driver;
    return STATUS_SUCCESS;
}

VOID HostDeviceInitSetPnpPowerEventCallbacks(PWDF_DRIVER_GLOBALS globals, PWDFDEVICE_INIT init,
                                             PWDF_PNPPOWER_EVENT_CALLBACKS callbacks) {
    if (callbacks == nullptr || callbacks->Size != sizeof(WDF_PNPPOWER_EVENT_CALLBACKS)) {
        Impl::Of(globals)->Fault("WdfDeviceInitSetPnpPowerEventCallbacks: bad callbacks");
        return;
    }
    // Copied into the init record. HostDeviceCreate takes the callbacks from there, so setting
    // them later would not reach the device.
    reinterpret_cast<WDFDEVICE_INIT_RECORD*>(init)->pnp = *callbacks;
}

NTSTATUS HostDeviceCreate(PWDF_DRIVER_GLOBALS globals, PWDFDEVICE_INIT* init,
                          PWDF_OBJECT_ATTRIBUTES attributes, WDFDEVICE* device) {
    Impl* host = Impl::Of(globals);
    NTSTATUS status = STATUS_SUCCESS;
    if (host->ShouldFail(Call::WdfDeviceCreate, &status)) return status;
    if (init == nullptr || *init == nullptr) {
        host->Fault("WdfDeviceCreate: no device-init record");
        return STATUS_INVALID_PARAMETER;
    }
    auto* record = reinterpret_cast<WDFDEVICE_INIT_RECORD*>(*init);
    auto object = std::make_unique<DeviceObject>();
    object->instance = record->instance;
    object->pnp = record->pnp;
    if (attributes != nullptr) {
        if (attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES)) {
            host->Fault("WdfDeviceCreate: bad attributes");
            return STATUS_INFO_LENGTH_MISMATCH;
        }
        object->attributes = *attributes;
        object->contextType = attributes->ContextTypeInfo;
        if (object->contextType != nullptr) {
            // A non-zero override wins over the size in the type information.
            const std::size_t size = attributes->ContextSizeOverride != 0
                                         ? attributes->ContextSizeOverride
                                         : object->contextType->ContextSize;
            // The trailing parentheses zero the memory, so the driver finds an all-zero context at
            // first.
            object->context.reset(new unsigned char[size]());
        }
    }
    DeviceObject* created = host->Adopt(std::move(object));
    {
        std::lock_guard<std::mutex> guard(host->lock);
        // Kept in creation order; removing all devices walks it backwards.
        host->devices.push_back(created);
    }
    // Tells AddDevice which device came out of the callback. Clearing the driver's init pointer
    // below marks it as used up, and another create through it is a fault.
    record->created = created;
    *init = nullptr;
    *device = reinterpret_cast<WDFDEVICE>(HandleOf(created));
    return STATUS_SUCCESS;
}

NTSTATUS HostDeviceCreateDeviceInterface(PWDF_DRIVER_GLOBALS globals, WDFDEVICE device,
                                         const GUID* guid, PCUNICODE_STRING reference) {
    Impl* host = Impl::Of(globals);
    NTSTATUS status = STATUS_SUCCESS;
    if (host->ShouldFail(Call::WdfDeviceCreateDeviceInterface, &status)) return status;
    auto* object = host->Find<DeviceObject>(device, Kind::Device, "WdfDeviceCreateDeviceInterface");
    if (object == nullptr || guid == nullptr) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(host->lock);
    object->interfaces.push_back(*guid);
    // A UNICODE_STRING counts bytes and need not be null-terminated: Length 10 gives 5 characters.
    // A missing reference is stored as an empty string to keep the list in step with interfaces.
    object->references.push_back(
        reference == nullptr ? std::wstring()
                             : std::wstring(reference->Buffer, reference->Length / sizeof(WCHAR)));
    return STATUS_SUCCESS;
}

NTSTATUS HostDeviceOpenRegistryKey(PWDF_DRIVER_GLOBALS globals, WDFDEVICE device, ULONG type,
                                   ACCESS_MASK access, PWDF_OBJECT_ATTRIBUTES, WDFKEY* key) {
    Impl* host = Impl::Of(globals);
    NTSTATUS status = STATUS_SUCCESS;
    *key = nullptr;
    auto* object = host->Find<DeviceObject>(device, Kind::Device, "WdfDeviceOpenRegistryKey");
    // Recorded before anything can fail, so refused attempts, planned failures and bad handles all
    // appear with their final status.
    const std::size_t opening = host->RecordKeyOpening(object, type, access);
    if (host->ShouldFail(Call::WdfDeviceOpenRegistryKey, &status)) {
        return host->KeyOpeningEnds(opening, status);
    }
    if (object == nullptr || type != PLUGPLAY_REGKEY_DEVICE) {
        return host->KeyOpeningEnds(opening, STATUS_INVALID_PARAMETER);
    }
    // UMDF lets a driver only read its device's hardware key.
    if ((access & ~static_cast<ACCESS_MASK>(KEY_READ)) != 0) {
        // KEY_READ | KEY_SET_VALUE leaves the KEY_SET_VALUE bit after masking and is denied before
        // the registry is touched.
        return host->KeyOpeningEnds(opening, STATUS_ACCESS_DENIED);
    }
    HKEY opened = nullptr;
    const LONG error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, HardwareKeyPath(object->instance).c_str(),
                                     0, access, &opened);
    if (error != ERROR_SUCCESS) return host->KeyOpeningEnds(opening, StatusOfRegistryError(error));
    // From here the key object holds the registry handle, and CloseKey is what releases it.
    auto keyObject = std::make_unique<KeyObject>();
    keyObject->key = opened;
    keyObject->device = object;
    keyObject->opening = opening;
    *key = reinterpret_cast<WDFKEY>(HandleOf(host->Adopt(std::move(keyObject))));
    return host->KeyOpeningEnds(opening, STATUS_SUCCESS);
}

NTSTATUS HostRegistryQueryULong(PWDF_DRIVER_GLOBALS globals, WDFKEY key, PCUNICODE_STRING name,
                                PULONG value) {
    Impl* host = Impl::Of(globals);
    NTSTATUS status = STATUS_SUCCESS;
    if (host->ShouldFail(Call::WdfRegistryQueryULong, &status)) return status;
    auto* object = host->Find<KeyObject>(key, Kind::Key, "WdfRegistryQueryULong");
    if (object == nullptr || name == nullptr || value == nullptr) return STATUS_INVALID_PARAMETER;
    const std::wstring valueName(name->Buffer, name->Length / sizeof(WCHAR));
    {
        std::lock_guard<std::mutex> guard(host->lock);
        // The name is noted before the read, so a query for a value that does not exist is
        // recorded as well.
        host->keyOpenings[object->opening].queried.push_back(valueName);
    }
    DWORD type = 0;
    DWORD data = 0;
    // Room for exactly 4 bytes. A longer value gives STATUS_BUFFER_OVERFLOW; a shorter one, or 4
    // bytes of another type such as REG_BINARY, gives a type mismatch. The driver's variable is
    // written only on success, so a default set beforehand survives a failure.
    DWORD size = sizeof(data);
    const LONG error = RegQueryValueExW(object->key, valueName.c_str(), nullptr, &type,
                                        reinterpret_cast<BYTE*>(&data), &size);
    if (error == ERROR_MORE_DATA) return STATUS_BUFFER_OVERFLOW;
    if (error != ERROR_SUCCESS) return StatusOfRegistryError(error);
    if (type != REG_DWORD || size != sizeof(data)) return STATUS_OBJECT_TYPE_MISMATCH;
    *value = data;
    return STATUS_SUCCESS;
}

VOID HostRegistryClose(PWDF_DRIVER_GLOBALS globals, WDFKEY key) {
    Impl* host = Impl::Of(globals);
    // A key closed before is no longer live, so closing it again ends here with a fault.
    auto* object = host->Find<KeyObject>(key, Kind::Key, "WdfRegistryClose");
    if (object != nullptr) host->CloseKey(object, true);
}

PVOID HostObjectGetTypedContextWorker(PWDF_DRIVER_GLOBALS globals, WDFOBJECT handle,
                                      PCWDF_OBJECT_CONTEXT_TYPE_INFO type) {
    Impl* host = Impl::Of(globals);
    auto* device = host->Find<DeviceObject>(handle, Kind::Device, "WdfObjectGetTypedContextWorker");
    if (device == nullptr) return nullptr;
    // Types are compared by UniqueType and not by the address of the struct passed in, since equal
    // types may be described by separate structs. Handles other than devices were already turned
    // away by Find.
    if (device->contextType == nullptr || type == nullptr ||
        device->contextType->UniqueType != type->UniqueType) {
        host->Fault("WdfObjectGetTypedContextWorker: no context of that type");
        return nullptr;
    }
    return device->context.get();
}

VOID HostObjectDelete(PWDF_DRIVER_GLOBALS globals, WDFOBJECT handle) {
    Impl* host = Impl::Of(globals);
    const Object* object = static_cast<const Object*>(handle);
    {
        // Find is not used because several kinds are accepted. With the lock held, faults are
        // pushed directly; calling Fault would deadlock.
        std::lock_guard<std::mutex> guard(host->lock);
        if (host->live.count(object) == 0) {
            host->faults.push_back("WdfObjectDelete: bad handle");
            return;
        }
        if (object->kind == Kind::Device || object->kind == Kind::Driver ||
            object->kind == Kind::Request) {
            host->faults.push_back("WdfObjectDelete: object the framework deletes itself");
            return;
        }
        // Queues and wait locks just stop being live. A wait lock's semaphore is closed by its
        // destructor, when the host goes.
        if (object->kind != Kind::Key) {
            host->live.erase(object);
            return;
        }
    }
    // Deleting a key object closes its key, as WdfRegistryClose does.
    host->CloseKey(static_cast<KeyObject*>(const_cast<Object*>(object)), true);
}

NTSTATUS HostWaitLockCreate(PWDF_DRIVER_GLOBALS globals, PWDF_OBJECT_ATTRIBUTES,
                            WDFWAITLOCK* lock) {
    Impl* host = Impl::Of(globals);
    NTSTATUS status = STATUS_SUCCESS;
    if (host->ShouldFail(Call::WdfWaitLockCreate, &status)) return status;
    auto object = std::make_unique<WaitLockObject>();
    // A semaphore with a maximum of 1 has no owning thread, so the lock may be released on another
    // thread, and a second acquire on the same thread blocks. A mutex would allow neither.
    object->semaphore = CreateSemaphoreW(nullptr, 1, 1, nullptr);
    if (object->semaphore == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *lock = reinterpret_cast<WDFWAITLOCK>(HandleOf(host->Adopt(std::move(object))));
    return STATUS_SUCCESS;
}

NTSTATUS HostWaitLockAcquire(PWDF_DRIVER_GLOBALS globals, WDFWAITLOCK lock, PLONGLONG timeout) {
    auto* object = Impl::Of(globals)->Find<WaitLockObject>(lock, Kind::WaitLock, "WdfWaitLockAcquire");
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    // A relative time-out in units of 100 ns is negative; null waits forever.
    DWORD waitMs = INFINITE;
    // -50,000,000 units become 5000 ms. Anything shorter than 1 ms rounds down to 0, and zero or a
    // positive value also makes a single try without waiting.
    if (timeout != nullptr) waitMs = *timeout < 0 ? static_cast<DWORD>(-*timeout / 10000) : 0;
    // The host's lock is not held during the wait, so the thread that has to release this wait
    // lock can still make framework calls.
    return WaitForSingleObject(object->semaphore, waitMs) == WAIT_OBJECT_0 ? STATUS_SUCCESS
                                                                          : STATUS_TIMEOUT;
}

VOID HostWaitLockRelease(PWDF_DRIVER_GLOBALS globals, WDFWAITLOCK lock) {
    Impl* host = Impl::Of(globals);
    auto* object = host->Find<WaitLockObject>(lock, Kind::WaitLock, "WdfWaitLockRelease");
    if (object == nullptr) return;
    // Releasing a free lock would raise the count above 1, which ReleaseSemaphore refuses; that is
    // how a release without an acquire is noticed.
    if (!ReleaseSemaphore(object->semaphore, 1, nullptr)) {
        host->Fault("WdfWaitLockRelease: lock not held");
    }
}

NTSTATUS HostIoQueueCreate(PWDF_DRIVER_GLOBALS globals, WDFDEVICE device,
                           PWDF_IO_QUEUE_CONFIG config, PWDF_OBJECT_ATTRIBUTES, WDFQUEUE* queue) {
    Impl* host = Impl::Of(globals);
    NTSTATUS status = STATUS_SUCCESS;
    if (queue != nullptr) *queue = nullptr;
    if (host->ShouldFail(Call::WdfIoQueueCreate, &status)) return status;
    auto* owner = host->Find<DeviceObject>(device, Kind::Device, "WdfIoQueueCreate");
    if (owner == nullptr) return STATUS_INVALID_PARAMETER;
    if (config == nullptr || config->Size != sizeof(WDF_IO_QUEUE_CONFIG)) {
        host->Fault("WdfIoQueueCreate: bad config");
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    auto object = std::make_unique<QueueObject>();
    object->device = owner;
    // Copied, so the driver's own config struct may go out of scope after the call.
    object->config = *config;
    QueueObject* created = host->Adopt(std::move(object));
    {
        std::lock_guard<std::mutex> guard(host->lock);
        // Ties the queue to the device: requests find their queue through this list, and it ends
        // the queue's life with the device.
        owner->queues.push_back(created);
    }
    if (queue != nullptr) *queue = reinterpret_cast<WDFQUEUE>(HandleOf(created));
    return STATUS_SUCCESS;
}

WDFDEVICE HostIoQueueGetDevice(PWDF_DRIVER_GLOBALS globals, WDFQUEUE queue) {
    auto* object = Impl::Of(globals)->Find<QueueObject>(queue, Kind::Queue, "WdfIoQueueGetDevice");
    return object == nullptr ? nullptr : reinterpret_cast<WDFDEVICE>(HandleOf(object->device));
}

NTSTATUS HostIoQueueRetrieveNextRequest(PWDF_DRIVER_GLOBALS globals, WDFQUEUE queue,
                                        WDFREQUEST* request) {
    Impl* host = Impl::Of(globals);
    *request = nullptr;
    auto* object = host->Find<QueueObject>(queue, Kind::Queue, "WdfIoQueueRetrieveNextRequest");
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(host->lock);
    // An empty queue is a normal answer and not a fault, so a driver can call this in a loop until
    // it gets this status.
    if (object->parked.empty()) return STATUS_NO_MORE_ENTRIES;
    RequestObject* next = object->parked.front();
    object->parked.pop_front();
    next->parkedIn = nullptr;
    // From here the driver holds the request. It can no longer be cancelled, and a purge of this
    // queue waits until it is completed.
    next->deliveredBy = object;
    ++object->delivered;
    *request = next->Handle();
    return STATUS_SUCCESS;
}

VOID HostIoQueuePurgeSynchronously(PWDF_DRIVER_GLOBALS globals, WDFQUEUE queue) {
    Impl* host = Impl::Of(globals);
    auto* object = host->Find<QueueObject>(queue, Kind::Queue, "WdfIoQueuePurgeSynchronously");
    if (object == nullptr) return;
    std::deque<RequestObject*> cancelled;
    {
        std::lock_guard<std::mutex> guard(host->lock);
        // Set under the same lock that empties the queue, so a forward on another thread either
        // lands in time to be cancelled here or is refused.
        object->purged = true;
        cancelled.swap(object->parked);
        // Complete treats a request that still has parkedIn set as a fault and leaves it pending,
        // so the mark goes first.
        for (RequestObject* request : cancelled) request->parkedIn = nullptr;
    }
    for (RequestObject* request : cancelled) {
        host->Complete(request, STATUS_CANCELLED, 0, "WdfIoQueuePurgeSynchronously");
    }
    // Also waits for the requests this queue handed to the driver.
    std::unique_lock<std::mutex> guard(host->lock);
    // The wait gives up the lock, which lets other threads complete their requests. A thread that
    // itself still holds a request delivered by this queue would wait out the full time here and
    // end with the fault.
    if (!host->changed.wait_for(guard, std::chrono::milliseconds(kPurgeFaultMs),
                                [&] { return object->delivered == 0; })) {
        host->faults.push_back("WdfIoQueuePurgeSynchronously: delivered requests never completed");
    }
}

NTSTATUS HostRequestForwardToIoQueue(PWDF_DRIVER_GLOBALS globals, WDFREQUEST request,
                                     WDFQUEUE queue) {
    Impl* host = Impl::Of(globals);
    NTSTATUS status = STATUS_SUCCESS;
    if (host->ShouldFail(Call::WdfRequestForwardToIoQueue, &status)) return status;
    auto* req = host->Find<RequestObject>(request, Kind::Request, "WdfRequestForwardToIoQueue");
    auto* target = host->Find<QueueObject>(queue, Kind::Queue, "WdfRequestForwardToIoQueue");
    if (req == nullptr || target == nullptr) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(host->lock);
    // The driver may forward only what it holds: a request that is completed or already parked is
    // left as it is.
    if (req->completed || req->parkedIn != nullptr) {
        host->faults.push_back("WdfRequestForwardToIoQueue: request not owned by the driver");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The request is untouched here, as with a planned failure above, so the driver still holds it
    // and has to complete it.
    if (target->purged) return STATUS_INVALID_DEVICE_STATE;
    // The request moves from the old queue's delivered count to the new queue's parked list, so a
    // purge of the old queue no longer waits for it.
    if (req->deliveredBy != nullptr) {
        --req->deliveredBy->delivered;
        req->deliveredBy = nullptr;
    }
    req->parkedIn = target;
    target->parked.push_back(req);
    return STATUS_SUCCESS;
}

VOID HostRequestCompleteWithInformation(PWDF_DRIVER_GLOBALS globals, WDFREQUEST request,
                                        NTSTATUS status, ULONG_PTR information) {
    Impl* host = Impl::Of(globals);
    auto* req = host->Find<RequestObject>(request, Kind::Request, "WdfRequestComplete");
    if (req != nullptr) host->Complete(req, status, information, "WdfRequestComplete");
}

VOID HostRequestComplete(PWDF_DRIVER_GLOBALS globals, WDFREQUEST request, NTSTATUS status) {
    Impl* host = Impl::Of(globals);
    auto* req = host->Find<RequestObject>(request, Kind::Request, "WdfRequestComplete");
    // Uses the count stored by WdfRequestSetInformation, 0 if it was not called.
    if (req != nullptr) host->Complete(req, status, req->information, "WdfRequestComplete");
}

VOID HostRequestSetInformation(PWDF_DRIVER_GLOBALS globals, WDFREQUEST request,
                               ULONG_PTR information) {
    auto* req = Impl::Of(globals)->Find<RequestObject>(request, Kind::Request, "WdfRequestSetInformation");
    if (req != nullptr) req->information = information;
}

NTSTATUS RetrieveBuffer(Impl* host, Call call, const char* name, WDFREQUEST request,
                        std::size_t minimum, PVOID* buffer, std::size_t* length, bool input) {
    // Both results are cleared before any check, so a failed call leaves a null pointer and a zero
    // length.
    if (buffer != nullptr) *buffer = nullptr;
    if (length != nullptr) *length = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (host->ShouldFail(call, &status)) return status;
    auto* req = host->Find<RequestObject>(request, Kind::Request, name);
    if (req == nullptr || buffer == nullptr) return STATUS_INVALID_PARAMETER;
    // A completed request gives out no more buffers, though its handle is still found.
    if (req->completed) return STATUS_INTERNAL_ERROR;
    // The sender's length is reported even when the shared system buffer is longer: with 4 bytes
    // in and 16 out, the input length is 4.
    const std::size_t size = input ? req->input.size() : req->output.size();
    // An empty buffer is too small even with a minimum of 0, so on success the pointer refers to
    // at least one byte.
    if (size == 0 || size < minimum) return STATUS_BUFFER_TOO_SMALL;
    *buffer = input ? req->DriverInput() : req->DriverOutput();
    if (length != nullptr) *length = size;
    return STATUS_SUCCESS;
}

NTSTATUS HostRequestRetrieveInputBuffer(PWDF_DRIVER_GLOBALS globals, WDFREQUEST request,
                                        std::size_t minimum, PVOID* buffer, std::size_t* length) {
    return RetrieveBuffer(Impl::Of(globals), Call::WdfRequestRetrieveInputBuffer,
                          "WdfRequestRetrieveInputBuffer", request, minimum, buffer, length, true);
}

NTSTATUS HostRequestRetrieveOutputBuffer(PWDF_DRIVER_GLOBALS globals, WDFREQUEST request,
                                         std::size_t minimum, PVOID* buffer, std::size_t* length) {
    return RetrieveBuffer(Impl::Of(globals), Call::WdfRequestRetrieveOutputBuffer,
                          "WdfRequestRetrieveOutputBuffer", request, minimum, buffer, length, false);
}

// Filled by position, so the order must match the members of WDFFUNCTIONS. Swapping two entries of
// the same signature, such as the input and output buffer calls, would compile and quietly send
// each call to the wrong function.
const WDFFUNCTIONS kFunctions = {
    HostDriverCreate,
    HostDeviceInitSetPnpPowerEventCallbacks,
    HostDeviceCreate,
    HostDeviceCreateDeviceInterface,
    HostDeviceOpenRegistryKey,
    HostRegistryQueryULong,
    HostRegistryClose,
    HostObjectGetTypedContextWorker,
    HostObjectDelete,
    HostWaitLockCreate,
    HostWaitLockAcquire,
    HostWaitLockRelease,
    HostIoQueueCreate,
    HostIoQueueGetDevice,
    HostIoQueueRetrieveNextRequest,
    HostIoQueuePurgeSynchronously,
    HostRequestForwardToIoQueue,
    HostRequestComplete,
    HostRequestCompleteWithInformation,
    HostRequestSetInformation,
    HostRequestRetrieveInputBuffer,
    HostRequestRetrieveOutputBuffer,
};

}  // namespace

// Hands the driver the function table and this host's globals, then runs its entry point. The
// status of the entry point is the result of loading.
NTSTATUS Host::Impl::Bind(PFN_FX_DRIVER_ENTRY_UM entry) {
    WDF_BIND_RECORD record = {};
    record.Size = sizeof(record);
    record.MajorVersion = WDF_BIND_MAJOR_VERSION;
    record.MinorVersion = WDF_BIND_MINOR_VERSION;
    record.FunctionTableSize = sizeof(kFunctions);
    record.Functions = &kFunctions;
    // The address inside HostGlobals, not a copy: Impl::Of relies on it to find the host again.
    record.Globals = &globals.globals;
    wchar_t path[] = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Morvane";
    // Length leaves out the terminator and MaximumLength includes it. The text is a local array,
    // so the driver must copy the path if it needs it after the entry point returns.
    UNICODE_STRING registryPath = {static_cast<USHORT>(sizeof(path) - sizeof(wchar_t)),
                                   static_cast<USHORT>(sizeof(path)), path};
    return entry(&record, nullptr, &registryPath);
}

void Host::Impl::RemoveAll() {
    std::vector<DeviceObject*> remaining;
    {
        std::lock_guard<std::mutex> guard(lock);
        // A copy, because DeleteDevice takes the lock and removes entries from the original list
        // during the loop.
        remaining = devices;
    }
    // The newest device goes first, in reverse order of creation.
    for (auto it = remaining.rbegin(); it != remaining.rend(); ++it) {
        // Release is paired with a successful prepare; a device that was not prepared is just
        // deleted.
        if ((*it)->prepared && (*it)->pnp.EvtDeviceReleaseHardware != nullptr) {
            (*it)->pnp.EvtDeviceReleaseHardware(reinterpret_cast<WDFDEVICE>(HandleOf(*it)), nullptr);
            (*it)->prepared = false;
        }
        DeleteDevice(*it);
    }
}

// Relative to HKEY_LOCAL_MACHINE. HostDeviceOpenRegistryKey reads from here, so values meant for
// the driver go under this path for the same instance name.
std::wstring HardwareKeyPath(const std::wstring& instance) {
    return L"SYSTEM\\CurrentControlSet\\Enum\\ROOT\\Morvane\\" + instance + L"\\Device Parameters";
}

Host::Host() : impl_(std::make_unique<Impl>()) {
    // Must be set before the driver's entry point runs, since its first framework call already
    // looks up the host here. The Impl is on the heap, so the pointer stays valid.
    impl_->globals.host = impl_.get();
    std::strcpy(impl_->globals.globals.DriverName, "Morvane");
}

Host::~Host() {
    Unload();
    std::vector<std::thread> presenters;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        presenters.swap(impl_->presenters);
    }
    // Destroying a std::thread that was not joined terminates the process, so threads added after
    // Unload emptied the list are joined as well.
    for (std::thread& t : presenters) t.join();
}

// For a driver linked into the program. module stays null, so Unload has no library to free.
NTSTATUS Host::LoadLinked(PFN_FX_DRIVER_ENTRY_UM entry) { return impl_->Bind(entry); }

NTSTATUS Host::LoadDll(const std::wstring& path) {
    impl_->module = LoadLibraryW(path.c_str());
    if (impl_->module == nullptr) return STATUS_DLL_NOT_FOUND;
    auto entry = reinterpret_cast<PFN_FX_DRIVER_ENTRY_UM>(
        reinterpret_cast<void*>(GetProcAddress(impl_->module, FX_DRIVER_ENTRY_UM_NAME)));
    // The library stays loaded in this case until Unload or the destructor frees it.
    if (entry == nullptr) return STATUS_ENTRYPOINT_NOT_FOUND;
    return impl_->Bind(entry);
}

void Host::Unload() {
    // Removing the devices calls the driver's release and cleanup callbacks, so it has to happen
    // while its code is still loaded.
    impl_->RemoveAll();
    // Requests still being presented may run driver code: wait for them
    // before the module goes.
    std::vector<std::thread> presenters;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        // Taken out under the lock but joined outside it: the threads need the lock for their own
        // framework calls, and joining with it held would deadlock.
        presenters.swap(impl_->presenters);
    }
    for (std::thread& t : presenters) t.join();
    if (impl_->module != nullptr) {
        FreeLibrary(impl_->module);
        // Lets the destructor call Unload again without freeing the library twice.
        impl_->module = nullptr;
    }
}

NTSTATUS Host::AddDevice(const std::wstring& instance, WDFDEVICE* device) {
    *device = nullptr;
    if (impl_->driver == nullptr || impl_->driver->config.EvtDriverDeviceAdd == nullptr) {
        impl_->Fault("AddDevice: no driver with a device-add callback");
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Valid during the callback only; the driver must not keep the init pointer.
    WDFDEVICE_INIT_RECORD record;
    record.instance = instance;
    const NTSTATUS status = impl_->driver->config.EvtDriverDeviceAdd(
        reinterpret_cast<WDFDRIVER>(HandleOf(impl_->driver)),
        reinterpret_cast<PWDFDEVICE_INIT>(&record));
    if (!NT_SUCCESS(status)) {
        // A driver may fail after it has created its device. The half-made device is then cleaned
        // up, its cleanup callback included, and the caller's handle stays null.
        if (record.created != nullptr) impl_->DeleteDevice(record.created);
        return status;
    }
    if (record.created == nullptr) {
        // A success status without a device breaks the contract of the callback, so it is recorded
        // as a fault and turned into a failure.
        impl_->Fault("AddDevice: device add succeeded without a device");
        return STATUS_UNSUCCESSFUL;
    }
    *device = reinterpret_cast<WDFDEVICE>(HandleOf(record.created));
    return status;
}

NTSTATUS Host::PrepareHardware(WDFDEVICE device) {
    auto* object = impl_->Find<DeviceObject>(device, Kind::Device, "PrepareHardware");
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_SUCCESS;
    if (object->pnp.EvtDevicePrepareHardware != nullptr) {
        // The resource lists are passed as null, so a driver run here must not depend on them.
        status = object->pnp.EvtDevicePrepareHardware(device, nullptr, nullptr);
    }
    // Also set when the driver has no prepare callback. After a failed prepare it is false, and
    // removal then skips the release callback.
    object->prepared = NT_SUCCESS(status);
    return status;
}

NTSTATUS Host::ReleaseHardware(WDFDEVICE device) {
    auto* object = impl_->Find<DeviceObject>(device, Kind::Device, "ReleaseHardware");
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_SUCCESS;
    if (object->pnp.EvtDeviceReleaseHardware != nullptr) {
        status = object->pnp.EvtDeviceReleaseHardware(device, nullptr);
    }
    // Cleared whatever the callback returned, so that a later removal does not release the
    // hardware a second time.
    object->prepared = false;
    return status;
}

void Host::RemoveDevice(WDFDEVICE device) {
    auto* object = impl_->Find<DeviceObject>(device, Kind::Device, "RemoveDevice");
    if (object == nullptr) return;
    // Hardware is released before the cleanup callback inside DeleteDevice, so the driver sees the
    // two in that order.
    if (object->prepared) ReleaseHardware(device);
    impl_->DeleteDevice(object);
}

NTSTATUS Host::RestartDevice(WDFDEVICE device, WDFDEVICE* restarted) {
    *restarted = nullptr;
    auto* object = impl_->Find<DeviceObject>(device, Kind::Device, "RestartDevice");
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    // Copied before the removal, after which the old handle is no longer valid. The restarted
    // device is a new object with a fresh zeroed context and is not yet prepared; the caller has
    // to run PrepareHardware on it.
    const std::wstring instance = object->instance;
    RemoveDevice(device);
    return AddDevice(instance, restarted);
}

std::shared_ptr<Request> Host::SendIoControl(WDFDEVICE device, ULONG ioControlCode,
                                             const std::string& input, std::size_t outputLength) {
    // The request is created before the device is checked, so the caller gets a request to wait on
    // even for a bad handle.
    RequestObject* request = impl_->NewRequest(ioControlCode, input, outputLength);
    std::shared_ptr<RequestObject> shared = impl_->Shared(request);
    auto* owner = impl_->Find<DeviceObject>(device, Kind::Device, "SendIoControl");
    QueueObject* queue = nullptr;
    if (owner != nullptr) {
        std::lock_guard<std::mutex> guard(impl_->lock);
        for (QueueObject* q : owner->queues) {
            if (q->config.DefaultQueue) queue = q;
        }
    }
    if (queue == nullptr || queue->config.EvtIoDeviceControl == nullptr) {
        // With no default queue or no control callback, the request is completed at once on the
        // caller's thread.
        impl_->Complete(request, STATUS_INVALID_DEVICE_REQUEST, 0, "SendIoControl");
        return shared;
    }
    {
        // Counted as delivered before the thread starts; otherwise a purge could see 0 and return
        // while the callback is about to run, and a fast completion would find no queue to count
        // down.
        std::lock_guard<std::mutex> guard(impl_->lock);
        request->deliveredBy = queue;
        ++queue->delivered;
    }
    const auto callback = queue->config.EvtIoDeviceControl;
    const WDFQUEUE queueHandle = reinterpret_cast<WDFQUEUE>(HandleOf(queue));
    const WDFREQUEST requestHandle = request->Handle();
    const std::size_t inputLength = input.size();
    // The callback gets its own thread, so a driver that blocks in it does not hold up the sender.
    // Everything is captured by value because this function may return first; the output length
    // comes before the input length in the callback.
    std::thread presenter([=] {
        callback(queueHandle, requestHandle, outputLength, inputLength, ioControlCode);
    });
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->presenters.push_back(std::move(presenter));
    return shared;
}

std::shared_ptr<Request> Host::CreateRequest(ULONG ioControlCode, const std::string& input,
                                             std::size_t outputLength) {
    // The driver is not called and no queue holds the request, so the caller can pass its handle
    // to driver code directly.
    return impl_->Shared(impl_->NewRequest(ioControlCode, input, outputLength));
}

bool Host::CancelRequest(const std::shared_ptr<Request>& request) {
    auto* req = static_cast<RequestObject*>(request.get());
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        // Only a parked request can be cancelled. False means it is held by the driver, already
        // completed, or was not put in a queue.
        QueueObject* queue = req->parkedIn;
        if (queue == nullptr) return false;
        // Removed and unmarked under one lock, so the driver cannot retrieve the request between
        // the two steps, and Complete does not take it for a parked one.
        queue->parked.erase(std::remove(queue->parked.begin(), queue->parked.end(), req),
                            queue->parked.end());
        req->parkedIn = nullptr;
    }
    impl_->Complete(req, STATUS_CANCELLED, 0, "CancelRequest");
    return true;
}

void Host::FailCall(Call call, NTSTATUS status, unsigned occurrence) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    // Counted from now: 1 is the next such call, and 0 is taken as 1 because a countdown starting
    // at 0 would wrap around. Each entry causes one failure.
    impl_->failures.push_back({call, status, occurrence == 0 ? 1u : occurrence});
}

// A copy in order of completion, with cancelled requests and those the host completed itself among
// them.
std::vector<Completion> Host::Completions() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->completions;
}

std::vector<KeyOpening> Host::KeyOpenings() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    // A snapshot: a key closed afterwards shows as closed only in a later copy.
    return impl_->keyOpenings;
}

std::vector<std::string> Host::Faults() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->faults;
}

std::vector<GUID> Host::Interfaces(WDFDEVICE device) const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    const Object* object = reinterpret_cast<const Object*>(device);
    // The live set is checked before the object is read. Unlike Find, a stale or foreign handle
    // gives an empty result and no fault, so a test can ask about a removed device without
    // disturbing the fault list.
    if (impl_->live.count(object) == 0 || object->kind != Kind::Device) return {};
    return static_cast<const DeviceObject*>(object)->interfaces;
}

std::vector<std::wstring> Host::InterfaceReferences(WDFDEVICE device) const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    const Object* object = reinterpret_cast<const Object*>(device);
    if (impl_->live.count(object) == 0 || object->kind != Kind::Device) return {};
    return static_cast<const DeviceObject*>(object)->references;
}

std::size_t Host::ParkedCount(WDFQUEUE queue) const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    const Object* object = reinterpret_cast<const Object*>(queue);
    // 0 therefore means an empty queue or one that no longer exists.
    if (impl_->live.count(object) == 0 || object->kind != Kind::Queue) return 0;
    return static_cast<const QueueObject*>(object)->parked.size();
}

WDF_IO_QUEUE_CONFIG Host::QueueConfig(WDFQUEUE queue) const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    const Object* object = reinterpret_cast<const Object*>(queue);
    // An unknown queue gives a zeroed config, whose Size of 0 tells it from a real one.
    if (impl_->live.count(object) == 0 || object->kind != Kind::Queue) return {};
    return static_cast<const QueueObject*>(object)->config;
}

WDFQUEUE Host::DefaultQueue(WDFDEVICE device) const {
    // Queues and QueueConfig each take the lock themselves, so it must not be held here.
    for (WDFQUEUE queue : Queues(device)) {
        if (QueueConfig(queue).DefaultQueue) return queue;
    }
    return nullptr;
}

std::vector<WDFQUEUE> Host::Queues(WDFDEVICE device) const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    const Object* object = reinterpret_cast<const Object*>(device);
    if (impl_->live.count(object) == 0 || object->kind != Kind::Device) return {};
    std::vector<WDFQUEUE> queues;
    // In creation order, which lets a test tell apart queues the driver made one after another.
    for (QueueObject* q : static_cast<const DeviceObject*>(object)->queues) {
        queues.push_back(reinterpret_cast<WDFQUEUE>(HandleOf(q)));
    }
    return queues;
}

WDF_OBJECT_ATTRIBUTES Host::DeviceAttributes(WDFDEVICE device) const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    const Object* object = reinterpret_cast<const Object*>(device);
    // Also all zero, with Size 0, when the driver created the device without attributes.
    if (impl_->live.count(object) == 0 || object->kind != Kind::Device) return {};
    return static_cast<const DeviceObject*>(object)->attributes;
}

WDF_PNPPOWER_EVENT_CALLBACKS Host::PnpCallbacks(WDFDEVICE device) const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    const Object* object = reinterpret_cast<const Object*>(device);
    if (impl_->live.count(object) == 0 || object->kind != Kind::Device) return {};
    return static_cast<const DeviceObject*>(object)->pnp;
}

WDF_DRIVER_CONFIG Host::DriverConfig() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    // Zeroed until the driver has called WdfDriverCreate successfully.
    return impl_->driver == nullptr ? WDF_DRIVER_CONFIG{} : impl_->driver->config;
}

std::vector<WDFDEVICE> Host::Devices() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    std::vector<WDFDEVICE> devices;
    // Devices not yet deleted, in creation order, whether or not their hardware is prepared.
    for (DeviceObject* d : impl_->devices) devices.push_back(reinterpret_cast<WDFDEVICE>(HandleOf(d)));
    return devices;
}

}  // namespace wdfhost
