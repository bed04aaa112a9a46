#pragma once
// Threads of the DLL that may outlive every COM object (LogonUI can unload
// the DLL as soon as DllCanUnloadNow answers S_OK). Each such thread holds a
// reference on the module for its whole run and ends with
// FreeLibraryAndExitThread, so no code of an unloaded DLL ever runs.

#include <windows.h>

// CreateThread (default security and stack, no flags) of routine(param),
// wrapped so that the module stays loaded until routine has returned. NULL
// with the last error set when the thread does not start; routine then never
// runs and the module reference is given back.
HANDLE CreateModuleThread(LPTHREAD_START_ROUTINE routine, void* param);
