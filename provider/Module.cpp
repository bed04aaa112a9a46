/*
 * Provides the storage behind the module-wide count, handle and class id.
 */
#include "Module.h"

volatile LONG g_dllRefCount = 0;
HINSTANCE g_moduleInstance = nullptr;

// {427F64A1-6783-4E26-8BD9-2F7AA8E788E8}
const CLSID CLSID_CProvider = {
    0x427F64A1, 0x6783, 0x4E26, {0x8B, 0xD9, 0x2F, 0x7A, 0xA8, 0xE7, 0x88, 0xE8}};
