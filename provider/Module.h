#pragma once
// Module-wide state of the provider DLL.

#include <windows.h>

// Living providers, living tiles and server locks; changed only by
// interlocked increment and decrement.
extern volatile LONG g_dllRefCount;
// The DLL's module handle; the tile image is loaded from it.
extern HINSTANCE g_moduleInstance;
// The provider's class id.
extern const CLSID CLSID_CProvider;
