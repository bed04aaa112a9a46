// The module's binding to the framework: the exported entry that a framework
// host calls when the module loads. It keeps the host's function table and
// the driver's globals for every framework call, then runs DriverEntry.
// Morvane.def exports it.

#include "Device.h"

#include <WdfBinding.h>

const WDFFUNCTIONS* WdfFunctions = nullptr;
PWDF_DRIVER_GLOBALS WdfDriverGlobals = nullptr;

extern "C" NTSTATUS FxDriverEntryUm(PWDF_BIND_RECORD BindRecord, PDRIVER_OBJECT DriverObject,
                                    PUNICODE_STRING RegistryPath) {
    if (BindRecord == nullptr || BindRecord->Size < sizeof(WDF_BIND_RECORD) ||
        BindRecord->MajorVersion != WDF_BIND_MAJOR_VERSION ||
        BindRecord->MinorVersion < WDF_BIND_MINOR_VERSION ||
        BindRecord->FunctionTableSize < sizeof(WDFFUNCTIONS) || BindRecord->Functions == nullptr ||
        BindRecord->Globals == nullptr) {
        return STATUS_REVISION_MISMATCH;
    }
    WdfFunctions = BindRecord->Functions;
    WdfDriverGlobals = BindRecord->Globals;
    return DriverEntry(DriverObject, RegistryPath);
}
