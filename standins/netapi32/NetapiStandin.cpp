/*
 * Keeps a domain lookup waiting between two named events, so that a test can see it begin and
 * choose when it fails.
 */
#include <windows.h>

#include "NetapiStandin.h"

namespace {

HANDLE OpenNamedEvent(const wchar_t* name) {
    // CreateEventW opens the event if the name already exists, so the test and this DLL may arrive
    // in either order.
    return CreateEventW(nullptr, TRUE, FALSE, name);
}

}  // namespace

extern "C" DWORD WINAPI DsGetDcNameW(const wchar_t* /*computer*/, const wchar_t* /*domain*/,
                                      GUID* /*domainGuid*/, const wchar_t* /*site*/,
                                      ULONG /*flags*/, void** info) {
    if (info != nullptr) *info = nullptr;
    HANDLE entered = OpenNamedEvent(kNetapiStandinEntered);
    HANDLE release = OpenNamedEvent(kNetapiStandinRelease);
    if (entered != nullptr) SetEvent(entered);
    if (release != nullptr) WaitForSingleObject(release, 120000);
    if (release != nullptr) CloseHandle(release);
    if (entered != nullptr) CloseHandle(entered);
    return ERROR_NO_SUCH_DOMAIN;
}

extern "C" DWORD WINAPI NetApiBufferFree(void* /*buffer*/) { return 0; }
