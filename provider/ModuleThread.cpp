#include "ModuleThread.h"

#include <new>

namespace {

struct ModuleThreadStart {
    LPTHREAD_START_ROUTINE routine;
    void* param;
    HMODULE module;
};

DWORD WINAPI ModuleThreadMain(void* raw) {
    ModuleThreadStart start = *static_cast<ModuleThreadStart*>(raw);
    delete static_cast<ModuleThreadStart*>(raw);
    const DWORD code = start.routine(start.param);
    // Unloads the DLL when this was its last reference, and never returns here.
    FreeLibraryAndExitThread(start.module, code);
}

}  // namespace

HANDLE CreateModuleThread(LPTHREAD_START_ROUTINE routine, void* param) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&ModuleThreadMain), &module))
        return nullptr;
    ModuleThreadStart* start = new (std::nothrow) ModuleThreadStart{routine, param, module};
    if (start == nullptr) {
        FreeLibrary(module);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HANDLE thread = CreateThread(nullptr, 0, ModuleThreadMain, start, 0, nullptr);
    if (thread == nullptr) {
        const DWORD error = GetLastError();
        delete start;
        FreeLibrary(module);
        SetLastError(error);
    }
    return thread;
}
