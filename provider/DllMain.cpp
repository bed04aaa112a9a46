// Entry routine of Quessant.dll: keeps the module handle (the tile loads its
// image from it) and turns off thread notifications.

#include <windows.h>

#include "Module.h"

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, void* /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(module);
    g_moduleInstance = module;
    return TRUE;
}
