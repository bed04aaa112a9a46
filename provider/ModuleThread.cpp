/*
 * Starts a thread that owns a reference on the DLL: the creator takes it, a heap block carries it
 * across, and the wrapper gives it back as the thread exits.
 */
#include "ModuleThread.h"

namespace {

struct ModuleThreadStart {
    LPTHREAD_START_ROUTINE routine;
    void* param;
    HMODULE module;
};

DWORD WINAPI ModuleThreadMain(void* raw) {
    // Copied to the stack so that the heap block is freed before the routine runs, however long
    // that takes.
    const ModuleThreadStart start = *static_cast<ModuleThreadStart*>(raw);
    HeapFree(GetProcessHeap(), 0, raw);
    const DWORD code = start.routine(start.param);
    // Unloads the DLL when this was its last reference, and never returns here.
    FreeLibraryAndExitThread(start.module, code);
}

}  // namespace

HANDLE CreateModuleThread(LPTHREAD_START_ROUTINE routine, void* param) {
    HMODULE module = nullptr;
    // Without the UNCHANGED_REFCOUNT flag this call raises the module's reference count, hence the
    // FreeLibrary on both failure paths below.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&ModuleThreadMain), &module))
        return nullptr;
    auto* start = static_cast<ModuleThreadStart*>(
        HeapAlloc(GetProcessHeap(), 0, sizeof(ModuleThreadStart)));
    if (start == nullptr) {
        FreeLibrary(module);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    *start = {routine, param, module};
    HANDLE thread = CreateThread(nullptr, 0, ModuleThreadMain, start, 0, nullptr);
    if (thread == nullptr) {
        // Saved first, because the clean-up calls may overwrite it.
        const DWORD error = GetLastError();
        HeapFree(GetProcessHeap(), 0, start);
        FreeLibrary(module);
        SetLastError(error);
    }
    return thread;
}
