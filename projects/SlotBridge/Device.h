#pragma once
// The reader device: its typed context, the framework callbacks of device
// set-up and card tracking.

#include "Driver.h"

class CardChannel;

typedef struct _MVN_DEVICE_CONTEXT {
    WDFDEVICE device;
    WDFQUEUE presentQueue;  // parked IOCTL_SMARTCARD_IS_PRESENT requests
    WDFQUEUE absentQueue;   // parked IOCTL_SMARTCARD_IS_ABSENT requests
    WDFWAITLOCK lock;       // guards state, protocol and lastError
    ULONG state;            // a published reader state (SCARD_ABSENT ...)
    ULONG protocol;         // 0, SCARD_PROTOCOL_T0 or SCARD_PROTOCOL_T1
    NTSTATUS lastError;
    ULONG unit;
    CardChannel* channel;   // owned; null until device add and after cleanup
} MVN_DEVICE_CONTEXT, *PMVN_DEVICE_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(MVN_DEVICE_CONTEXT, GetDeviceContext)

extern "C" DRIVER_INITIALIZE DriverEntry;
EVT_WDF_DRIVER_DEVICE_ADD EvtDeviceAdd;
EVT_WDF_DEVICE_PREPARE_HARDWARE PrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE ReleaseHardware;
EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtDeviceCleanup;
// The default queue's callback: the reader I/O controls.
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;

// The reader state, read under the device's wait lock.
ULONG GetCardState(PMVN_DEVICE_CONTEXT context);
// A card was inserted (TRUE) or removed (FALSE): sets state and protocol and
// completes every request parked for that event.
VOID OnCardChange(WDFDEVICE device, BOOLEAN present);
