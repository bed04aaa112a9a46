// Child program of the host tests: LogonUI releasing everything and unloading
// Quessant.dll while a tile's domain probe still waits for a domain
// controller (the netapi32 stand-in beside this program holds the lookup).
// Exit code 0: the DLL stayed loaded until the probe thread ended, then went.
// Any other code names the step that went wrong; a crash gives the fault's.

#include <windows.h>
#include <objbase.h>

#include "CredentialProvider.h"
#include "NetapiStandin.h"

namespace {

const CLSID kProviderClsid = {
    0x427F64A1, 0x6783, 0x4E26, {0x8B, 0xD9, 0x2F, 0x7A, 0xA8, 0xE7, 0x88, 0xE8}};

bool WaitUntilUnloaded(DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    while (GetModuleHandleW(L"Quessant.dll") != nullptr) {
        if (GetTickCount() - start > timeoutMs) return false;
        Sleep(20);
    }
    return true;
}

}  // namespace

int main() {
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, kNetapiStandinEntered);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, kNetapiStandinRelease);
    if (!entered || !release) return 2;

    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    wchar_t* slash = wcsrchr(path, L'\\');
    if (!slash) return 3;
    wcscpy(slash + 1, L"Quessant.dll");
    HMODULE dll = LoadLibraryW(path);
    if (!dll) return 4;
    auto getClassObject = reinterpret_cast<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>(
        reinterpret_cast<void*>(GetProcAddress(dll, "DllGetClassObject")));
    auto canUnloadNow = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(dll, "DllCanUnloadNow")));
    if (!getClassObject || !canUnloadNow) return 5;

    IClassFactory* factory = nullptr;
    if (getClassObject(kProviderClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK)
        return 6;
    ICredentialProvider* provider = nullptr;
    if (factory->CreateInstance(nullptr, IID_ICredentialProvider,
                                reinterpret_cast<void**>(&provider)) != S_OK)
        return 7;
    provider->SetUsageScenario(CPUS_LOGON, 0);
    DWORD count = 0, defaultIndex = 0;
    BOOL autoLogon = FALSE;
    provider->GetCredentialCount(&count, &defaultIndex, &autoLogon);
    ICredentialProviderCredential* tile = nullptr;
    if (count != 1 || provider->GetCredentialAt(0, &tile) != S_OK) return 8;
    tile->SetSelected(&autoLogon);  // starts the domain probe

    if (WaitForSingleObject(entered, 60000) != WAIT_OBJECT_0) return 11;
    tile->SetDeselected();
    tile->Release();
    provider->Release();
    factory->Release();
    if (canUnloadNow() != S_OK) return 12;  // no COM object lives any more
    FreeLibrary(dll);
    if (GetModuleHandleW(L"Quessant.dll") == nullptr) return 13;  // gone under the probe
    SetEvent(release);
    if (!WaitUntilUnloaded(60000)) return 14;
    Sleep(200);  // a probe thread that ran on in unloaded code would fault by now
    return 0;
}
