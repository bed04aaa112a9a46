#pragma once
// How a framework host binds a driver module. The module exports
// FxDriverEntryUm; the host calls it with a bind record that carries the
// framework's function table and the driver's globals. The module keeps both
// for every later framework call and then runs DriverEntry.

#include "wdf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WDF_BIND_MAJOR_VERSION 2
#define WDF_BIND_MINOR_VERSION 15

typedef struct _WDF_BIND_RECORD {
    ULONG Size;                    // sizeof(WDF_BIND_RECORD)
    ULONG MajorVersion;            // 2
    ULONG MinorVersion;            // 15 or later
    ULONG FunctionTableSize;       // sizeof the host's WDFFUNCTIONS, at least ours
    const WDFFUNCTIONS* Functions;
    PWDF_DRIVER_GLOBALS Globals;
} WDF_BIND_RECORD, *PWDF_BIND_RECORD;

// The entry a framework host calls when the module loads. A record of another
// major version, an older minor version or a short table fails with
// STATUS_REVISION_MISMATCH and runs nothing; otherwise the module binds and
// returns what DriverEntry returns.
typedef NTSTATUS FX_DRIVER_ENTRY_UM(PWDF_BIND_RECORD BindRecord, PDRIVER_OBJECT DriverObject,
                                    PUNICODE_STRING RegistryPath);
typedef FX_DRIVER_ENTRY_UM* PFN_FX_DRIVER_ENTRY_UM;

#define FX_DRIVER_ENTRY_UM_NAME "FxDriverEntryUm"

// The driver module's own entry.
FX_DRIVER_ENTRY_UM FxDriverEntryUm;

#ifdef __cplusplus
}
#endif
