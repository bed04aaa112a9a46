/*
 * Installs the reader's driver from an INF path. CmdInstall first checks that the file exists, so
 * a wrong path fails before any device node is touched. It then creates a node when none is found,
 * or thins the found ones to one keeper, because the driver update that follows needs a node with
 * the matching hardware id. A node created before a failed update stays, and the next run finds
 * and reuses it.
 */
#include <windows.h>
#include <newdev.h>
#include <setupapi.h>

#include <wchar.h>

#include "Commands.h"
#include "Devnodes.h"
#include "Output.h"

namespace {

constexpr DWORD kPathChars = 260;
constexpr DWORD kClassNameChars = 32;
constexpr size_t kHardwareIdListChars = 128;

// Passed to Err as the format string, so each doubled percent sign prints as one.
constexpr wchar_t kInstallHint[] =
    L"\nIf this is ERROR_FILE_NOT_FOUND (0x80070002) the INF was rejected before\n"
    L"install; check %%SystemRoot%%\\INF\\setupapi.dev.log. If it is\n"
    L"0x800B0109 or 0xE0000242 the package is unsigned and this machine is not in\n"
    L"test-signing mode: run `bcdedit /set testsigning on` and reboot.\n";

// Creates and registers a root-enumerated device node with the reader's
// hardware id; false after reporting the failed step.
bool CreateReaderDevnode() {
    wchar_t className[kClassNameChars];
    if (!SetupDiClassNameFromGuidW(&SmartCardReaderClass(), className, kClassNameChars, nullptr)) {
        PrintLastError("SetupDiClassNameFromGuid");
        return false;
    }
    const UniqueDevInfo list(SetupDiCreateDeviceInfoList(&SmartCardReaderClass(), nullptr));
    if (!list) {
        PrintLastError("SetupDiCreateDeviceInfoList");
        return false;
    }
    SP_DEVINFO_DATA element = {};
    element.cbSize = sizeof(element);
    // DICD_GENERATE_ID makes a unique instance id from the class name. The element becomes a
    // lasting device node only through DIF_REGISTERDEVICE below.
    if (!SetupDiCreateDeviceInfoW(list.get(), className, &SmartCardReaderClass(), nullptr, nullptr,
                                  DICD_GENERATE_ID, &element)) {
        PrintLastError("SetupDiCreateDeviceInfo");
        return false;
    }
    // A one-entry multi-string: the id, its NUL and the closing NUL.
    wchar_t hardwareIds[kHardwareIdListChars] = {};
    wcscpy_s(hardwareIds, kHardwareId);
    // The id has 12 characters, so (12 + 2) * 2 = 28 bytes are stored. The id is set before
    // registration because FindReaderDevnodes and the driver update both match on it.
    const DWORD bytes = static_cast<DWORD>((wcslen(kHardwareId) + 2) * sizeof(wchar_t));
    if (!SetupDiSetDeviceRegistryPropertyW(list.get(), &element, SPDRP_HARDWAREID,
                                           reinterpret_cast<const BYTE*>(hardwareIds), bytes)) {
        PrintLastError("SetupDiSetDeviceRegistryProperty");
        return false;
    }
    if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, list.get(), &element)) {
        PrintLastError("SetupDiCallClassInstaller(DIF_REGISTERDEVICE)");
        return false;
    }
    Out(L"Created devnode for %s.\n", kHardwareId);
    return true;
}

// Keeps one of the found device nodes and removes the others; a duplicate
// that cannot be removed is reported and left.
void KeepOneDevnode(UniqueDevInfo set, FoundDevnodes& found, int count) {
    // A node that is running is preferred: if only the second of three runs, index 1 stays and 0
    // and 2 are removed.
    const int keeper = PickKeeperDevnode(found, count);
    if (count > 1) {
        Out(L"Found %d devnodes for %s; keeping one and removing the rest.\n", count, kHardwareId);
    }
    for (int i = 0; i < count; ++i) {
        if (i == keeper) continue;
        wchar_t instanceId[kInstanceIdChars];
        // Read before the removal, while the element still describes an existing node.
        ReadInstanceId(set.get(), found[i], instanceId);
        if (SetupDiCallClassInstaller(DIF_REMOVE, set.get(), &found[i])) {
            Out(L"Removed duplicate devnode %s.\n", instanceId);
        } else {
            PrintLastError("SetupDiCallClassInstaller(DIF_REMOVE) on a duplicate devnode");
        }
    }
    set.reset();
    Out(L"Device already exists. Updating the driver only.\n");
}

int InstallDriver(const wchar_t* infPath) {
    BOOL rebootRequired = FALSE;
    // INSTALLFLAG_FORCE installs this INF's driver even when the device already has a better
    // match.
    if (!UpdateDriverForPlugAndPlayDevicesW(nullptr, kHardwareId, infPath, INSTALLFLAG_FORCE,
                                            &rebootRequired)) {
        PrintLastError("UpdateDriverForPlugAndPlayDevices");
        Err(kInstallHint);
        return kExitFailed;
    }
    Out(L"Driver installed from %s.%s\n", infPath, rebootRequired ? L" A reboot is required." : L"");
    return kExitSuccess;
}

}  // namespace

int CmdInstall(int argc, wchar_t* argv[]) {
    if (argc < 3) {
        Err(L"install needs the path to Morvane.inf\n");
        return kExitUsage;
    }
    wchar_t infPath[kPathChars] = {};
    // Returns the length without the NUL on success, but the size needed with it when the buffer
    // is too small. So 259 characters still fit, and 260 or more means that nothing usable was
    // written.
    const DWORD length = GetFullPathNameW(argv[2], kPathChars, infPath, nullptr);
    if (length == 0) {
        PrintLastError("GetFullPathName");
        return kExitFailed;
    }
    // A full path that does not fit leaves the name empty: reported as not found.
    if (length >= kPathChars) infPath[0] = L'\0';
    if (GetFileAttributesW(infPath) == INVALID_FILE_ATTRIBUTES) {
        Err(L"INF not found: %s\n", infPath);
        return kExitFailed;
    }

    UniqueDevInfo set;
    FoundDevnodes found;
    const int count = FindReaderDevnodes(set, found);
    if (count == 0) {
        if (!CreateReaderDevnode()) return kExitFailed;
    } else {
        KeepOneDevnode(std::move(set), found, count);
    }
    return InstallDriver(infPath);
}
