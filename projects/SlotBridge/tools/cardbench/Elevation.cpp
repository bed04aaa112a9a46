/*
 * Opens the process token for query only and reads its elevation flag, which wmain tests before
 * install, remove or stub.
 */
#include <windows.h>

#include "Commands.h"
#include "UniqueHandle.h"

bool IsElevated() {
    seldorn::UniqueKernelHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
    TOKEN_ELEVATION elevation = {};
    DWORD length = 0;
    return GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &length) &&
           elevation.TokenIsElevated != 0;
}
