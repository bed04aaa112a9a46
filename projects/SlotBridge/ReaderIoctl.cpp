// The reader I/O controls.

#include "Device.h"

VOID EvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                        size_t InputBufferLength, ULONG IoControlCode) {
    (void)Queue;
    (void)OutputBufferLength;
    (void)InputBufferLength;
    (void)IoControlCode;
    WdfRequestComplete(Request, STATUS_INVALID_DEVICE_REQUEST);
}
