#pragma once
// The smart card reader declarations of the platform, plus the reader device
// interface class that the platform's copy lacks. Define INITGUID before
// including it in exactly one source to emit the GUID.

#include <windows.h>
#include <winioctl.h>
#include <guiddef.h>

#include_next <winsmcrd.h>

// {50DD5230-BA8A-11D1-BF5D-0000F805F530}
DEFINE_GUID(GUID_DEVINTERFACE_SMARTCARD_READER, 0x50DD5230L, 0xBA8A, 0x11D1, 0xBF, 0x5D, 0x00,
            0x00, 0xF8, 0x05, 0xF5, 0x30);
