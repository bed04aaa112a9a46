#pragma once
// The smart card reader I/O controls, answered on the device's default
// queue. Every request is completed with a status and a byte count, except a
// presence request that waits in the present-queue or the absent-queue until
// the card comes or goes.

#include "Device.h"

// EvtIoDeviceControl, the default queue's callback, is declared with the
// device's callbacks.

// Each handler sets *information to 0 first and leaves the completion to
// EvtIoDeviceControl.
NTSTATUS HandleGetAttribute(MVN_DEVICE_CONTEXT* context, WDFREQUEST request, ULONG tag,
                            ULONG_PTR* information);
NTSTATUS HandlePower(MVN_DEVICE_CONTEXT* context, WDFREQUEST request, ULONG action,
                     ULONG_PTR* information);
NTSTATUS HandleTransmit(MVN_DEVICE_CONTEXT* context, WDFREQUEST request, ULONG_PTR* information);

// Fixed-size answers: the value when the output buffer holds it, else
// STATUS_BUFFER_TOO_SMALL with the size that was needed as the information.
NTSTATUS ReturnByte(WDFREQUEST request, BYTE value, ULONG_PTR* information);
NTSTATUS ReturnUlong(WDFREQUEST request, ULONG value, ULONG_PTR* information);
