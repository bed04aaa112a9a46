/*
 * Gives a driver its handle types, callback signatures, configuration records and one thin wrapper
 * for each entry of the framework's function table. The wrappers add nothing but the driver's
 * globals as first argument and hand the framework's result back unchanged. Control also comes the
 * other way: the driver fills a zeroed, size-stamped record with callback pointers and passes it
 * to a create or init call. Both directions share WdfFunctions and WdfDriverGlobals, which the
 * wrappers use without a null test, so no wrapper may run before the module is bound.
 */
#pragma once
// User-Mode Driver Framework 2.15: the subset this driver uses, declared from
// the framework's published reference (names, signatures, structures and
// their initialisers). Framework calls reach the framework through the table
// that the driver module binds when it loads (WdfBinding.h); each call below
// is an inline that dispatches through it, so the driver's sources read as
// they would against the framework's own headers.
//
// Include after <windows.h> and <ntstatus.h> (NTSTATUS values).

#include <windows.h>
#include <winternl.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef FORCEINLINE
// The attribute syntax is that of GCC and Clang. A definition that the platform headers have
// already made is kept.
#define FORCEINLINE __inline __attribute__((always_inline))
#endif

#ifndef DECLARE_CONST_UNICODE_STRING
// Makes two constants, the character array and the string that points into it, so both need the
// same lifetime. Length leaves out the terminator and MaximumLength counts it: L"Abc" takes 8
// bytes, which gives 6 and 8. The argument must be a wide literal, because sizeof on a pointer
// would measure the pointer.
#define DECLARE_CONST_UNICODE_STRING(_var, _string)                  \
    const WCHAR _var##_buffer[] = _string;                           \
    const UNICODE_STRING _var = {(USHORT)(sizeof(_string) - sizeof(WCHAR)), \
                                 (USHORT)sizeof(_string), (PWSTR)_var##_buffer}
#endif

// ---- Handles -----------------------------------------------------------

typedef HANDLE WDFOBJECT, *PWDFOBJECT;
// With STRICT, the default in windows.h, each of these handles is a distinct pointer type, so
// passing a queue where a request is wanted does not compile. They all still convert to WDFOBJECT,
// a void pointer, which is how one context accessor or WdfObjectDelete takes handles of different
// kinds.
DECLARE_HANDLE(WDFDRIVER);
DECLARE_HANDLE(WDFDEVICE);
DECLARE_HANDLE(WDFQUEUE);
DECLARE_HANDLE(WDFREQUEST);
DECLARE_HANDLE(WDFWAITLOCK);
DECLARE_HANDLE(WDFKEY);
DECLARE_HANDLE(WDFCMRESLIST);
DECLARE_HANDLE(WDFSTRING);

// The structure is left incomplete on purpose of use: a driver can hold and pass the pointer, but
// cannot read, copy or allocate the record.
typedef struct WDFDEVICE_INIT WDFDEVICE_INIT, *PWDFDEVICE_INIT;
typedef struct _DRIVER_OBJECT* PDRIVER_OBJECT;

// The cast gives the null a type, so it fits an attributes parameter and is refused where another
// kind of pointer is expected.
#define WDF_NO_OBJECT_ATTRIBUTES ((PWDF_OBJECT_ATTRIBUTES)NULL)
#define WDF_NO_HANDLE NULL
#define WDF_NO_EVENT_CALLBACK NULL

// Registry key kinds for WdfDeviceOpenRegistryKey.
#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
// A separate bit, not a third kind: it is combined with the device or the driver value, for
// example 1 | 4 = 5.
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4

// ---- Enumerations --------------------------------------------------------

typedef enum _WDF_TRI_STATE {
    WdfFalse = FALSE,
    WdfTrue = TRUE,
    // Not a truth value: as a plain condition it would count as true, so compare against the
    // enumerators. Zero means WdfFalse, so a merely zeroed field says "no" and not "default";
    // WDF_IO_QUEUE_CONFIG_INIT sets this value for that reason.
    WdfUseDefault = 2
} WDF_TRI_STATE, *PWDF_TRI_STATE;

typedef enum _WDF_EXECUTION_LEVEL {
    // Zero is kept for "invalid" here and in the next two enumerations, so a record that was
    // zeroed but never initialised can be told from one with a real choice.
    WdfExecutionLevelInvalid = 0,
    WdfExecutionLevelInheritFromParent,
    WdfExecutionLevelPassive,
    WdfExecutionLevelDispatch
} WDF_EXECUTION_LEVEL;

typedef enum _WDF_SYNCHRONIZATION_SCOPE {
    WdfSynchronizationScopeInvalid = 0,
    WdfSynchronizationScopeInheritFromParent,
    // Device scope serialises callbacks across the device's queues, queue scope only within one
    // queue. With no scope, callbacks can run at the same time and the driver must lock its shared
    // state itself.
    WdfSynchronizationScopeDevice,
    WdfSynchronizationScopeQueue,
    WdfSynchronizationScopeNone
} WDF_SYNCHRONIZATION_SCOPE;

typedef enum _WDF_IO_QUEUE_DISPATCH_TYPE {
    WdfIoQueueDispatchInvalid = 0,
    // Sequential delivers the next request only after the previous one has been completed or has
    // left the queue. Parallel delivers without that wait. Manual calls no request handler on
    // arrival; the driver fetches with WdfIoQueueRetrieveNextRequest.
    WdfIoQueueDispatchSequential,
    WdfIoQueueDispatchParallel,
    WdfIoQueueDispatchManual,
    WdfIoQueueDispatchMax
} WDF_IO_QUEUE_DISPATCH_TYPE;

typedef enum _WDF_POWER_DEVICE_STATE {
    WdfPowerDeviceInvalid = 0,
    // The enumerators run one ahead of the state's number: D0 is 1 and D3 is 4. Don't use the
    // value as the D number.
    WdfPowerDeviceD0,
    WdfPowerDeviceD1,
    WdfPowerDeviceD2,
    WdfPowerDeviceD3,
    // Has its own value, 5, next to WdfPowerDeviceD3. Code that tests a target state for D3 alone
    // misses the final power-down.
    WdfPowerDeviceD3Final,
    WdfPowerDevicePrepareForHibernation,
    WdfPowerDeviceMaximum
} WDF_POWER_DEVICE_STATE;

typedef enum _WDF_SPECIAL_FILE_TYPE {
    WdfSpecialFileUndefined = 0,
    WdfSpecialFilePaging = 1,
    WdfSpecialFileHibernation,
    WdfSpecialFileDump,
    WdfSpecialFileBoot,
    WdfSpecialFileMax
} WDF_SPECIAL_FILE_TYPE;

// These are bits to be combined, which is why WDF_DRIVER_CONFIG keeps them in a ULONG and not in
// this type: 1 | 2 gives 3, which is no enumerator.
typedef enum _WDF_DRIVER_INIT_FLAGS {
    WdfDriverInitNonPnpDriver = 0x00000001,
    WdfDriverInitNoDispatchOverride = 0x00000002,
    WdfVerifyOn = 0x00000004,
    WdfVerifierOn = 0x00000008
} WDF_DRIVER_INIT_FLAGS;

// ---- Driver globals --------------------------------------------------------

typedef struct _WDF_DRIVER_GLOBALS {
    // The record belongs to the host, which hands its address over in the bind record. Field order
    // and types are therefore a binary contract between the two sides.
    WDFDRIVER Driver;
    ULONG DriverFlags;
    ULONG DriverTag;
    CHAR DriverName[32];
    BOOLEAN DisplaceDriverUnload;
} WDF_DRIVER_GLOBALS, *PWDF_DRIVER_GLOBALS;

// ---- Object attributes and typed contexts ------------------------------------

typedef VOID EVT_WDF_OBJECT_CONTEXT_CLEANUP(WDFOBJECT Object);
// Callbacks come as a function type and a pointer type. A driver can declare its handler with the
// function type, so a wrong signature is caught at its definition, and the configuration records
// store the pointer type.
typedef EVT_WDF_OBJECT_CONTEXT_CLEANUP* PFN_WDF_OBJECT_CONTEXT_CLEANUP;
typedef VOID EVT_WDF_OBJECT_CONTEXT_DESTROY(WDFOBJECT Object);
// Cleanup runs when deletion of the object begins, while references may still be held. Destroy
// runs after the last reference has gone, so memory that a reference holder may still use is to be
// freed there.
typedef EVT_WDF_OBJECT_CONTEXT_DESTROY* PFN_WDF_OBJECT_CONTEXT_DESTROY;

// Named ahead of its body because the record holds a pointer to its own type and a function
// pointer that returns one.
typedef struct _WDF_OBJECT_CONTEXT_TYPE_INFO WDF_OBJECT_CONTEXT_TYPE_INFO,
    *PWDF_OBJECT_CONTEXT_TYPE_INFO;
typedef const WDF_OBJECT_CONTEXT_TYPE_INFO* PCWDF_OBJECT_CONTEXT_TYPE_INFO;
typedef PCWDF_OBJECT_CONTEXT_TYPE_INFO(__cdecl* PFN_GET_UNIQUE_CONTEXT_TYPE)(VOID);

// WDF_DECLARE_CONTEXT_TYPE_WITH_NAME fills this record by position, so a field moved or inserted
// here has to be matched in that macro.
struct _WDF_OBJECT_CONTEXT_TYPE_INFO {
    ULONG Size;
    LPCSTR ContextName;
    size_t ContextSize;
    // The identity of a context type is this address, not its name. The declaring macro points it
    // at the record itself, and the same pointer is used to attach the context and to look it up.
    PCWDF_OBJECT_CONTEXT_TYPE_INFO UniqueType;
    PFN_GET_UNIQUE_CONTEXT_TYPE EvtDriverGetUniqueContextType;
};

typedef struct _WDF_OBJECT_ATTRIBUTES {
    ULONG Size;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
    PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
    WDF_EXECUTION_LEVEL ExecutionLevel;
    WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
    WDFOBJECT ParentObject;
    // Zero leaves the size to ContextTypeInfo. A larger value makes room for data behind the
    // context structure.
    size_t ContextSizeOverride;
    // Null means that the object gets no typed context from these attributes.
    PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextTypeInfo;
} WDF_OBJECT_ATTRIBUTES, *PWDF_OBJECT_ATTRIBUTES;

// Must run before other fields are set, since it clears the whole record. The two inherit values
// need explicit stores because zero means invalid in both enumerations. Callbacks, parent and
// context type stay null.
FORCEINLINE VOID WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES Attributes) {
    RtlZeroMemory(Attributes, sizeof(WDF_OBJECT_ATTRIBUTES));
    Attributes->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
    Attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
    Attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

// Builds the record's name by token pasting, so Foo becomes &WDF_Foo_TYPE_INFO. The argument must
// be a single identifier; a qualified name such as ns::Foo cannot be pasted.
#define WDF_GET_CONTEXT_TYPE_INFO(_contexttype) (&WDF_##_contexttype##_TYPE_INFO)

#define WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(_attributes, _contexttype) \
    (_attributes)->ContextTypeInfo = WDF_GET_CONTEXT_TYPE_INFO(_contexttype)->UniqueType

// The order matters: the initialiser zeroes the record and would wipe a context type set earlier.
// It expands to two statements, so a conditional use needs braces.
#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(_attributes, _contexttype) \
    WDF_OBJECT_ATTRIBUTES_INIT(_attributes);                               \
    WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(_attributes, _contexttype)

// Declares the context type record of _contexttype and its typed accessor
// _castingfunction(handle). The record is selectany so that every source that
// includes the declaration shares one.
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(_contexttype, _castingfunction)                  \
    typedef _contexttype* WDF_TYPE_NAME_POINTER_TYPE_##_contexttype;                       \
    __declspec(selectany) extern const WDF_OBJECT_CONTEXT_TYPE_INFO                        \
        WDF_##_contexttype##_TYPE_INFO = {sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO),            \
                                          #_contexttype, sizeof(_contexttype),             \
                                          &WDF_##_contexttype##_TYPE_INFO, NULL};          \
    FORCEINLINE WDF_TYPE_NAME_POINTER_TYPE_##_contexttype _castingfunction(WDFOBJECT Handle) { \
        return (WDF_TYPE_NAME_POINTER_TYPE_##_contexttype)WdfObjectGetTypedContextWorker(  \
            Handle, WDF_GET_CONTEXT_TYPE_INFO(_contexttype)->UniqueType);                  \
    }

// For a type Foo the accessor is named WdfObjectGet_Foo. Use it at file scope and once per type in
// a source, as it defines a function.
#define WDF_DECLARE_CONTEXT_TYPE(_contexttype) \
    WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(_contexttype, WdfObjectGet_##_contexttype)

// ---- Driver --------------------------------------------------------------

typedef NTSTATUS EVT_WDF_DRIVER_DEVICE_ADD(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
typedef EVT_WDF_DRIVER_DEVICE_ADD* PFN_WDF_DRIVER_DEVICE_ADD;
typedef VOID EVT_WDF_DRIVER_UNLOAD(WDFDRIVER Driver);
typedef EVT_WDF_DRIVER_UNLOAD* PFN_WDF_DRIVER_UNLOAD;

// The signature of DriverEntry. Its two arguments are the ones that the module's bind entry
// receives after the bind record.
typedef NTSTATUS DRIVER_INITIALIZE(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

typedef struct _WDF_DRIVER_CONFIG {
    ULONG Size;
    PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
    PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
    // Holds a combination of WDF_DRIVER_INIT_FLAGS; the initialiser leaves it at 0.
    ULONG DriverInitFlags;
    ULONG DriverPoolTag;
} WDF_DRIVER_CONFIG, *PWDF_DRIVER_CONFIG;

// Sets the device-add callback only. An unload callback, flags or a pool tag must be stored after
// this call, because it clears them.
FORCEINLINE VOID WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG Config,
                                        PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd) {
    RtlZeroMemory(Config, sizeof(WDF_DRIVER_CONFIG));
    Config->Size = sizeof(WDF_DRIVER_CONFIG);
    Config->EvtDriverDeviceAdd = EvtDriverDeviceAdd;
}

// ---- Plug and play and power callbacks ---------------------------------------

typedef NTSTATUS EVT_WDF_DEVICE_D0_ENTRY(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState);
// Entry receives the state being left and exit the state being entered, both in the same
// enumeration, so the argument's meaning depends on the direction.
typedef EVT_WDF_DEVICE_D0_ENTRY* PFN_WDF_DEVICE_D0_ENTRY;
typedef NTSTATUS EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED(
    WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState);
typedef EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED*
    PFN_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED;
typedef NTSTATUS EVT_WDF_DEVICE_D0_EXIT(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState);
typedef EVT_WDF_DEVICE_D0_EXIT* PFN_WDF_DEVICE_D0_EXIT;
typedef NTSTATUS EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED(
    WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState);
typedef EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED*
    PFN_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED;
// Preparation gets the raw and the translated resource list, release only the translated one. Code
// shared by both can rely only on the latter.
typedef NTSTATUS EVT_WDF_DEVICE_PREPARE_HARDWARE(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw,
                                                 WDFCMRESLIST ResourcesTranslated);
typedef EVT_WDF_DEVICE_PREPARE_HARDWARE* PFN_WDF_DEVICE_PREPARE_HARDWARE;
typedef NTSTATUS EVT_WDF_DEVICE_RELEASE_HARDWARE(WDFDEVICE Device,
                                                 WDFCMRESLIST ResourcesTranslated);
typedef EVT_WDF_DEVICE_RELEASE_HARDWARE* PFN_WDF_DEVICE_RELEASE_HARDWARE;
// Returns nothing, so it cannot report a failure; the same holds for flush and surprise removal
// below. Teardown there has to cope with its own errors.
typedef VOID EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP(WDFDEVICE Device);
typedef EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP* PFN_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP;
typedef VOID EVT_WDF_DEVICE_SELF_MANAGED_IO_FLUSH(WDFDEVICE Device);
typedef EVT_WDF_DEVICE_SELF_MANAGED_IO_FLUSH* PFN_WDF_DEVICE_SELF_MANAGED_IO_FLUSH;
typedef NTSTATUS EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT(WDFDEVICE Device);
typedef EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT* PFN_WDF_DEVICE_SELF_MANAGED_IO_INIT;
typedef NTSTATUS EVT_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND(WDFDEVICE Device);
typedef EVT_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND* PFN_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND;
typedef NTSTATUS EVT_WDF_DEVICE_SELF_MANAGED_IO_RESTART(WDFDEVICE Device);
typedef EVT_WDF_DEVICE_SELF_MANAGED_IO_RESTART* PFN_WDF_DEVICE_SELF_MANAGED_IO_RESTART;
typedef VOID EVT_WDF_DEVICE_SURPRISE_REMOVAL(WDFDEVICE Device);
typedef EVT_WDF_DEVICE_SURPRISE_REMOVAL* PFN_WDF_DEVICE_SURPRISE_REMOVAL;
// A failure status objects to the removal, and the stop query below works likewise. Surprise
// removal offers no such choice, as the device has already gone.
typedef NTSTATUS EVT_WDF_DEVICE_QUERY_REMOVE(WDFDEVICE Device);
typedef EVT_WDF_DEVICE_QUERY_REMOVE* PFN_WDF_DEVICE_QUERY_REMOVE;
typedef NTSTATUS EVT_WDF_DEVICE_QUERY_STOP(WDFDEVICE Device);
typedef EVT_WDF_DEVICE_QUERY_STOP* PFN_WDF_DEVICE_QUERY_STOP;
typedef VOID EVT_WDF_DEVICE_USAGE_NOTIFICATION(WDFDEVICE Device, WDF_SPECIAL_FILE_TYPE NotificationType,
                                               BOOLEAN IsInNotificationPath);
typedef EVT_WDF_DEVICE_USAGE_NOTIFICATION* PFN_WDF_DEVICE_USAGE_NOTIFICATION;
typedef VOID EVT_WDF_DEVICE_RELATIONS_QUERY(WDFDEVICE Device, int RelationType);
typedef EVT_WDF_DEVICE_RELATIONS_QUERY* PFN_WDF_DEVICE_RELATIONS_QUERY;
// Takes the same arguments as the plain notification but returns a status, so the driver can
// refuse the special file.
typedef NTSTATUS EVT_WDF_DEVICE_USAGE_NOTIFICATION_EX(WDFDEVICE Device,
                                                      WDF_SPECIAL_FILE_TYPE NotificationType,
                                                      BOOLEAN IsInNotificationPath);
typedef EVT_WDF_DEVICE_USAGE_NOTIFICATION_EX* PFN_WDF_DEVICE_USAGE_NOTIFICATION_EX;

// On the way up the framework calls prepare hardware, D0 entry, the post-interrupt step, then
// self-managed I/O init the first time or restart later. The way down mirrors it: suspend, the
// pre-interrupt step, D0 exit, release hardware, and on removal flush and cleanup. State built in
// one callback belongs undone in its counterpart.
typedef struct _WDF_PNPPOWER_EVENT_CALLBACKS {
    ULONG Size;
    PFN_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
    PFN_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED EvtDeviceD0EntryPostInterruptsEnabled;
    PFN_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
    PFN_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED EvtDeviceD0ExitPreInterruptsDisabled;
    PFN_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
    PFN_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP EvtDeviceSelfManagedIoCleanup;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_FLUSH EvtDeviceSelfManagedIoFlush;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_INIT EvtDeviceSelfManagedIoInit;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND EvtDeviceSelfManagedIoSuspend;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_RESTART EvtDeviceSelfManagedIoRestart;
    PFN_WDF_DEVICE_SURPRISE_REMOVAL EvtDeviceSurpriseRemoval;
    PFN_WDF_DEVICE_QUERY_REMOVE EvtDeviceQueryRemove;
    PFN_WDF_DEVICE_QUERY_STOP EvtDeviceQueryStop;
    PFN_WDF_DEVICE_USAGE_NOTIFICATION EvtDeviceUsageNotification;
    PFN_WDF_DEVICE_RELATIONS_QUERY EvtDeviceRelationsQuery;
    PFN_WDF_DEVICE_USAGE_NOTIFICATION_EX EvtDeviceUsageNotificationEx;
} WDF_PNPPOWER_EVENT_CALLBACKS, *PWDF_PNPPOWER_EVENT_CALLBACKS;

// Leaves all callbacks null, which means "not supplied", so the driver stores just those it
// implements, after this call.
FORCEINLINE VOID WDF_PNPPOWER_EVENT_CALLBACKS_INIT(PWDF_PNPPOWER_EVENT_CALLBACKS Callbacks) {
    RtlZeroMemory(Callbacks, sizeof(WDF_PNPPOWER_EVENT_CALLBACKS));
    Callbacks->Size = sizeof(WDF_PNPPOWER_EVENT_CALLBACKS);
}

// ---- I/O queues ----------------------------------------------------------

typedef VOID EVT_WDF_IO_QUEUE_IO_DEFAULT(WDFQUEUE Queue, WDFREQUEST Request);
typedef EVT_WDF_IO_QUEUE_IO_DEFAULT* PFN_WDF_IO_QUEUE_IO_DEFAULT;
typedef VOID EVT_WDF_IO_QUEUE_IO_READ(WDFQUEUE Queue, WDFREQUEST Request, size_t Length);
typedef EVT_WDF_IO_QUEUE_IO_READ* PFN_WDF_IO_QUEUE_IO_READ;
typedef VOID EVT_WDF_IO_QUEUE_IO_WRITE(WDFQUEUE Queue, WDFREQUEST Request, size_t Length);
typedef EVT_WDF_IO_QUEUE_IO_WRITE* PFN_WDF_IO_QUEUE_IO_WRITE;
// The output length comes before the input length. Both are size_t, so a handler that swaps them
// still compiles and then checks the wrong buffer.
typedef VOID EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL(WDFQUEUE Queue, WDFREQUEST Request,
                                                size_t OutputBufferLength,
                                                size_t InputBufferLength, ULONG IoControlCode);
typedef EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL* PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL;
typedef VOID EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL(WDFQUEUE Queue, WDFREQUEST Request,
                                                         size_t OutputBufferLength,
                                                         size_t InputBufferLength,
                                                         ULONG IoControlCode);
typedef EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL* PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL;
typedef VOID EVT_WDF_IO_QUEUE_IO_STOP(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags);
typedef EVT_WDF_IO_QUEUE_IO_STOP* PFN_WDF_IO_QUEUE_IO_STOP;
typedef VOID EVT_WDF_IO_QUEUE_IO_RESUME(WDFQUEUE Queue, WDFREQUEST Request);
typedef EVT_WDF_IO_QUEUE_IO_RESUME* PFN_WDF_IO_QUEUE_IO_RESUME;
typedef VOID EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE(WDFQUEUE Queue, WDFREQUEST Request);
typedef EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE* PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE;

typedef struct _WDF_IO_QUEUE_CONFIG {
    ULONG Size;
    WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
    // Decides whether the queue's delivery follows the device's power state. A queue that must
    // work while the device is out of D0 needs WdfFalse.
    WDF_TRI_STATE PowerManaged;
    // When FALSE, the framework completes reads and writes of length zero itself and the handlers
    // don't see them.
    BOOLEAN AllowZeroLengthRequests;
    BOOLEAN DefaultQueue;
    // Receives the request types that have no handler of their own below.
    PFN_WDF_IO_QUEUE_IO_DEFAULT EvtIoDefault;
    PFN_WDF_IO_QUEUE_IO_READ EvtIoRead;
    PFN_WDF_IO_QUEUE_IO_WRITE EvtIoWrite;
    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
    PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL EvtIoInternalDeviceControl;
    PFN_WDF_IO_QUEUE_IO_STOP EvtIoStop;
    PFN_WDF_IO_QUEUE_IO_RESUME EvtIoResume;
    // Concerns a request cancelled while it waits in a queue after the driver has already had it,
    // for example one that was forwarded. The driver then owns it again and must complete it here.
    PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE EvtIoCanceledOnQueue;
    // Only the parallel dispatch type has a setting, so the value means nothing for the others.
    union {
        struct {
            ULONG NumberOfPresentedRequests;
        } Parallel;
    } Settings;
    WDFDRIVER Driver;
} WDF_IO_QUEUE_CONFIG, *PWDF_IO_QUEUE_CONFIG;

// Handlers stay null and must be stored afterwards, at least for the request types that a
// non-manual queue is to deliver.
FORCEINLINE VOID WDF_IO_QUEUE_CONFIG_INIT(PWDF_IO_QUEUE_CONFIG Config,
                                          WDF_IO_QUEUE_DISPATCH_TYPE DispatchType) {
    RtlZeroMemory(Config, sizeof(WDF_IO_QUEUE_CONFIG));
    Config->Size = sizeof(WDF_IO_QUEUE_CONFIG);
    Config->PowerManaged = WdfUseDefault;
    Config->DispatchType = DispatchType;
    if (Config->DispatchType == WdfIoQueueDispatchParallel) {
        // All bits set, 4294967295, means no limit on requests presented at once. The zero left by
        // the clearing would not say that.
        Config->Settings.Parallel.NumberOfPresentedRequests = (ULONG)-1;
    }
}

// DefaultQueue is set last because the inner initialiser clears the record. Such a queue receives
// the device's requests that are not routed to another one.
FORCEINLINE VOID WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(PWDF_IO_QUEUE_CONFIG Config,
                                                        WDF_IO_QUEUE_DISPATCH_TYPE DispatchType) {
    WDF_IO_QUEUE_CONFIG_INIT(Config, DispatchType);
    Config->DefaultQueue = TRUE;
}

// ---- The function table ----------------------------------------------------
// One entry per framework call the driver makes, each taking the driver's
// globals first. The host framework fills it; WdfBinding.h binds it.

typedef struct _WDFFUNCTIONS {
    // The order is a binary contract with the host. There are 22 pointers, 176 bytes in a 64-bit
    // build, and binding accepts a table of at least our size, so a longer one works only if its
    // start matches. Inserting or reordering an entry would make later wrappers call the wrong
    // function; a new entry belongs at the end.
    NTSTATUS (*pfnWdfDriverCreate)(PWDF_DRIVER_GLOBALS, PDRIVER_OBJECT, PCUNICODE_STRING,
                                   PWDF_OBJECT_ATTRIBUTES, PWDF_DRIVER_CONFIG, WDFDRIVER*);
    VOID (*pfnWdfDeviceInitSetPnpPowerEventCallbacks)(PWDF_DRIVER_GLOBALS, PWDFDEVICE_INIT,
                                                      PWDF_PNPPOWER_EVENT_CALLBACKS);
    NTSTATUS (*pfnWdfDeviceCreate)(PWDF_DRIVER_GLOBALS, PWDFDEVICE_INIT*, PWDF_OBJECT_ATTRIBUTES,
                                   WDFDEVICE*);
    NTSTATUS (*pfnWdfDeviceCreateDeviceInterface)(PWDF_DRIVER_GLOBALS, WDFDEVICE, const GUID*,
                                                  PCUNICODE_STRING);
    NTSTATUS (*pfnWdfDeviceOpenRegistryKey)(PWDF_DRIVER_GLOBALS, WDFDEVICE, ULONG, ACCESS_MASK,
                                            PWDF_OBJECT_ATTRIBUTES, WDFKEY*);
    NTSTATUS (*pfnWdfRegistryQueryULong)(PWDF_DRIVER_GLOBALS, WDFKEY, PCUNICODE_STRING, PULONG);
    VOID (*pfnWdfRegistryClose)(PWDF_DRIVER_GLOBALS, WDFKEY);
    PVOID (*pfnWdfObjectGetTypedContextWorker)(PWDF_DRIVER_GLOBALS, WDFOBJECT,
                                               PCWDF_OBJECT_CONTEXT_TYPE_INFO);
    VOID (*pfnWdfObjectDelete)(PWDF_DRIVER_GLOBALS, WDFOBJECT);
    NTSTATUS (*pfnWdfWaitLockCreate)(PWDF_DRIVER_GLOBALS, PWDF_OBJECT_ATTRIBUTES, WDFWAITLOCK*);
    NTSTATUS (*pfnWdfWaitLockAcquire)(PWDF_DRIVER_GLOBALS, WDFWAITLOCK, PLONGLONG);
    VOID (*pfnWdfWaitLockRelease)(PWDF_DRIVER_GLOBALS, WDFWAITLOCK);
    NTSTATUS (*pfnWdfIoQueueCreate)(PWDF_DRIVER_GLOBALS, WDFDEVICE, PWDF_IO_QUEUE_CONFIG,
                                    PWDF_OBJECT_ATTRIBUTES, WDFQUEUE*);
    WDFDEVICE (*pfnWdfIoQueueGetDevice)(PWDF_DRIVER_GLOBALS, WDFQUEUE);
    NTSTATUS (*pfnWdfIoQueueRetrieveNextRequest)(PWDF_DRIVER_GLOBALS, WDFQUEUE, WDFREQUEST*);
    VOID (*pfnWdfIoQueuePurgeSynchronously)(PWDF_DRIVER_GLOBALS, WDFQUEUE);
    NTSTATUS (*pfnWdfRequestForwardToIoQueue)(PWDF_DRIVER_GLOBALS, WDFREQUEST, WDFQUEUE);
    VOID (*pfnWdfRequestComplete)(PWDF_DRIVER_GLOBALS, WDFREQUEST, NTSTATUS);
    VOID (*pfnWdfRequestCompleteWithInformation)(PWDF_DRIVER_GLOBALS, WDFREQUEST, NTSTATUS,
                                                 ULONG_PTR);
    VOID (*pfnWdfRequestSetInformation)(PWDF_DRIVER_GLOBALS, WDFREQUEST, ULONG_PTR);
    NTSTATUS (*pfnWdfRequestRetrieveInputBuffer)(PWDF_DRIVER_GLOBALS, WDFREQUEST, size_t, PVOID*,
                                                 size_t*);
    NTSTATUS (*pfnWdfRequestRetrieveOutputBuffer)(PWDF_DRIVER_GLOBALS, WDFREQUEST, size_t, PVOID*,
                                                  size_t*);
} WDFFUNCTIONS;

// Bound when the driver module loads (WdfBinding.h); null before.
extern const WDFFUNCTIONS* WdfFunctions;
// Bound together with the table and passed as first argument by every wrapper below.
extern PWDF_DRIVER_GLOBALS WdfDriverGlobals;

// ---- Calls -----------------------------------------------------------------

FORCEINLINE NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                                     PWDF_OBJECT_ATTRIBUTES DriverAttributes,
                                     PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver) {
    return WdfFunctions->pfnWdfDriverCreate(WdfDriverGlobals, DriverObject, RegistryPath,
                                            DriverAttributes, DriverConfig, Driver);
}

// Has to come before WdfDeviceCreate, which uses up the init record.
FORCEINLINE VOID WdfDeviceInitSetPnpPowerEventCallbacks(
    PWDFDEVICE_INIT DeviceInit, PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks) {
    WdfFunctions->pfnWdfDeviceInitSetPnpPowerEventCallbacks(WdfDriverGlobals, DeviceInit,
                                                            PnpPowerEventCallbacks);
}

// Takes the address of the init pointer because the framework clears that pointer on success.
// Settings that go through DeviceInit must therefore be made earlier.
FORCEINLINE NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit,
                                     PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE* Device) {
    return WdfFunctions->pfnWdfDeviceCreate(WdfDriverGlobals, DeviceInit, DeviceAttributes,
                                            Device);
}

FORCEINLINE NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device,
                                                    const GUID* InterfaceClassGUID,
                                                    PCUNICODE_STRING ReferenceString) {
    return WdfFunctions->pfnWdfDeviceCreateDeviceInterface(WdfDriverGlobals, Device,
                                                           InterfaceClassGUID, ReferenceString);
}

// On success the caller holds an open key and should pair this with WdfRegistryClose on each path
// out; on failure there is no key to close.
FORCEINLINE NTSTATUS WdfDeviceOpenRegistryKey(WDFDEVICE Device, ULONG DeviceInstanceKeyType,
                                              ACCESS_MASK DesiredAccess,
                                              PWDF_OBJECT_ATTRIBUTES KeyAttributes,
                                              WDFKEY* Key) {
    return WdfFunctions->pfnWdfDeviceOpenRegistryKey(WdfDriverGlobals, Device,
                                                     DeviceInstanceKeyType, DesiredAccess,
                                                     KeyAttributes, Key);
}

// Check the status before using the value: a missing entry or one of another type is a failure,
// and the caller then needs its own default.
FORCEINLINE NTSTATUS WdfRegistryQueryULong(WDFKEY Key, PCUNICODE_STRING ValueName, PULONG Value) {
    return WdfFunctions->pfnWdfRegistryQueryULong(WdfDriverGlobals, Key, ValueName, Value);
}

FORCEINLINE VOID WdfRegistryClose(WDFKEY Key) {
    WdfFunctions->pfnWdfRegistryClose(WdfDriverGlobals, Key);
}

// Finds the context by the address in TypeInfo. The generated accessors call this and cast the
// result, so the pointer belongs to the object and must not be freed or kept beyond the object's
// life.
FORCEINLINE PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle,
                                                 PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo) {
    return WdfFunctions->pfnWdfObjectGetTypedContextWorker(WdfDriverGlobals, Handle, TypeInfo);
}

// Deletes the object's children with it, so their handles must not be used afterwards either.
FORCEINLINE VOID WdfObjectDelete(WDFOBJECT Object) {
    WdfFunctions->pfnWdfObjectDelete(WdfDriverGlobals, Object);
}

// Without a parent in the attributes the lock hangs off the driver object and outlives a device.
// Set ParentObject to tie it to that device.
FORCEINLINE NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES LockAttributes, WDFWAITLOCK* Lock) {
    return WdfFunctions->pfnWdfWaitLockCreate(WdfDriverGlobals, LockAttributes, Lock);
}

// A null time-out waits for as long as it takes.
FORCEINLINE NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK Lock, PLONGLONG Timeout) {
    // Time-outs count in units of 100 ns and are relative when negative: 10 ms is -100000, and 0
    // tries without waiting. An expired wait returns STATUS_TIMEOUT, which NT_SUCCESS accepts, so
    // a caller with a time-out must compare with STATUS_SUCCESS before touching the guarded data.
    return WdfFunctions->pfnWdfWaitLockAcquire(WdfDriverGlobals, Lock, Timeout);
}

FORCEINLINE VOID WdfWaitLockRelease(WDFWAITLOCK Lock) {
    WdfFunctions->pfnWdfWaitLockRelease(WdfDriverGlobals, Lock);
}

FORCEINLINE NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config,
                                      PWDF_OBJECT_ATTRIBUTES QueueAttributes, WDFQUEUE* Queue) {
    return WdfFunctions->pfnWdfIoQueueCreate(WdfDriverGlobals, Device, Config, QueueAttributes,
                                             Queue);
}

// Queue callbacks receive no device handle; this gives them the way to the device and its context.
FORCEINLINE WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue) {
    return WdfFunctions->pfnWdfIoQueueGetDevice(WdfDriverGlobals, Queue);
}

// An empty queue is reported by a failure status, the normal end of a drain loop. After a success
// the driver owns the request and must complete or forward it.
FORCEINLINE NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE Queue, WDFREQUEST* OutRequest) {
    return WdfFunctions->pfnWdfIoQueueRetrieveNextRequest(WdfDriverGlobals, Queue, OutRequest);
}

// Cancels waiting requests, turns away new ones and returns only when those the driver holds are
// finished. Calling it from a callback of the same queue can therefore wait for itself. The table
// has no call to start the queue again.
FORCEINLINE VOID WdfIoQueuePurgeSynchronously(WDFQUEUE Queue) {
    WdfFunctions->pfnWdfIoQueuePurgeSynchronously(WdfDriverGlobals, Queue);
}

// Ownership moves only on success, and the request may then be handled elsewhere at once, so don't
// touch it. On failure the caller still owns it and must complete it.
FORCEINLINE NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST Request, WDFQUEUE DestinationQueue) {
    return WdfFunctions->pfnWdfRequestForwardToIoQueue(WdfDriverGlobals, Request,
                                                       DestinationQueue);
}

// Ends the driver's ownership: the handle and buffers obtained from it are invalid afterwards, and
// a request may be completed just once.
FORCEINLINE VOID WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status) {
    WdfFunctions->pfnWdfRequestComplete(WdfDriverGlobals, Request, Status);
}

// Information is usually the number of bytes transferred. It must not exceed what was really
// written, since the caller is told that this much is valid.
FORCEINLINE VOID WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status,
                                                   ULONG_PTR Information) {
    WdfFunctions->pfnWdfRequestCompleteWithInformation(WdfDriverGlobals, Request, Status,
                                                       Information);
}

// Stores the count without completing, so it must come before WdfRequestComplete.
FORCEINLINE VOID WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information) {
    WdfFunctions->pfnWdfRequestSetInformation(WdfDriverGlobals, Request, Information);
}

// Fails when the buffer is shorter than MinimumRequiredSize, so a handler can ask for the size of
// its structure and then read that much. Length returns the actual size, which may be larger.
FORCEINLINE NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize,
                                                   PVOID* Buffer, size_t* Length) {
    return WdfFunctions->pfnWdfRequestRetrieveInputBuffer(WdfDriverGlobals, Request,
                                                          MinimumRequiredSize, Buffer, Length);
}

FORCEINLINE NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request,
                                                    size_t MinimumRequiredSize, PVOID* Buffer,
                                                    size_t* Length) {
    // Length is the upper bound for what the driver writes and for the Information it reports. The
    // pointer is good only until the request is completed.
    return WdfFunctions->pfnWdfRequestRetrieveOutputBuffer(WdfDriverGlobals, Request,
                                                           MinimumRequiredSize, Buffer, Length);
}

#ifdef __cplusplus
}
#endif
