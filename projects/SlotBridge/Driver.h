#pragma once
// What every source of the driver includes: Win32 with the NTSTATUS values,
// the framework, the smart card reader declarations and the log.

#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>

#include <wdf.h>
#include <winsmcrd.h>

#include "Log.h"

// The driver's log tag.
#define MVN_LOG_TAG "SlotBridge"

// "TRACE" lines are written only while this is non-zero; the "Verbose" device
// setting sets it at device add. Every TRACE site tests it itself.
extern BYTE g_verbose;
// Source of device unit numbers; never reset while the module stays loaded.
extern LONG g_unitCounter;

// Log status values the way the platform prints them.
inline unsigned int StatusCode(NTSTATUS status) { return static_cast<unsigned int>(status); }
