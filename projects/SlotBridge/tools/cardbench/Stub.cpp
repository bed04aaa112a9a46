/*
 * Switches the driver's stub card on or off by writing 1 or 0 to the StubCard value in the
 * device's hardware key and then restarting the device. The write must come first, because the
 * restart is what makes the driver read it. Only the one device that PickKeeperDevnode selects is
 * changed.
 */
#include <windows.h>
#include <setupapi.h>

#include <wchar.h>

#include "Commands.h"
#include "Devnodes.h"
#include "Output.h"
#include "UniqueHandle.h"

namespace {

// Two DWORDs of header and three of parameters: 8 + 12 = 20 bytes.
static_assert(sizeof(SP_PROPCHANGE_PARAMS) == 20, "class install parameters of a restart");

// Writes "StubCard" into the device's hardware key; false after reporting.
bool WriteStubCard(HDEVINFO set, SP_DEVINFO_DATA& element, DWORD value) {
    const HKEY opened =
        SetupDiOpenDevRegKey(set, &element, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_SET_VALUE);
    if (opened == INVALID_HANDLE_VALUE || opened == nullptr) {
        PrintLastError("SetupDiOpenDevRegKey");
        return false;
    }
    seldorn::UniqueRegKey key(opened);
    // The registry call returns its error instead of setting the last error, so the result is kept
    // here and printed directly.
    const LONG written = RegSetValueExW(key.get(), L"StubCard", 0, REG_DWORD,
                                        reinterpret_cast<const BYTE*>(&value), sizeof(value));
    key.reset();
    if (written != ERROR_SUCCESS) {
        Err(L"RegSetValueEx(StubCard) failed: %ld\n", written);
        return false;
    }
    return true;
}

// Tears the device down and adds it again, so that the driver reads its
// settings afresh.
bool RestartDevice(HDEVINFO set, SP_DEVINFO_DATA& element) {
    SP_PROPCHANGE_PARAMS params = {};
    params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
    params.StateChange = DICS_PROPCHANGE;
    params.Scope = DICS_FLAG_CONFIGSPECIFIC;
    params.HwProfile = 0;
    // The parameters must be attached to the device before the installer call that reads them. If
    // attaching fails, the call is skipped and the last error is still there for CmdStub to print.
    return SetupDiSetClassInstallParamsW(set, &element, &params.ClassInstallHeader, sizeof(params)) &&
           SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &element);
}

}  // namespace

int CmdStub(int argc, wchar_t* argv[]) {
    const bool on = argc >= 3 && _wcsicmp(argv[2], L"on") == 0;
    const bool off = argc >= 3 && _wcsicmp(argv[2], L"off") == 0;
    if (!on && !off) {
        Err(L"stub needs `on` or `off`\n");
        return kExitUsage;
    }
    UniqueDevInfo set;
    FoundDevnodes found;
    const int count = FindReaderDevnodes(set, found);
    if (count == 0) {
        Err(L"No %s device found. Run `cardbench install` first.\n", kHardwareId);
        return kExitFailed;
    }
    SP_DEVINFO_DATA& keeper = found[PickKeeperDevnode(found, count)];
    const DWORD value = on ? 1 : 0;
    if (!WriteStubCard(set.get(), keeper, value)) return kExitFailed;
    Out(L"StubCard = %lu. Restarting the device so the driver re-reads it...\n", value);
    if (!RestartDevice(set.get(), keeper)) {
        PrintLastError("restart device");
        return kExitFailed;
    }
    return kExitSuccess;
}
