#pragma once
// Test stand-in around Wine's SetupAPI for the reader control tool. Every
// call passes through to Wine's real function, except where Wine lacks the
// behaviour or cannot be made to fail:
// - any of the calls below can be made to fail with a chosen last error;
// - DIF_REMOVE can be refused for one device node;
// - CM_Get_DevNode_Status answers a scripted status per device node;
// - SetupDiOpenDevRegKey with DIREG_DEV (which Wine fails) opens the real
//   registry key HKLM\SYSTEM\CurrentControlSet\Enum\<instance id>\Device
//   Parameters, where Windows keeps a device's hardware key;
// - SetupDiSetClassInstallParamsW and DIF_PROPERTYCHANGE (which Wine fails)
//   are recorded and succeed;
// - UpdateDriverForPlugAndPlayDevicesW (which Wine reports done without doing
//   anything) is recorded and answers as scripted;
// - RegSetValueExW on a device key handed out here can be made to fail.
// The record counts device information sets and device keys until they are
// destroyed or closed, and keeps the arguments of every SetupDiGetClassDevsW.
//
// The functions are replaced through their import pointers (__imp_...), as
// the headers declare them dllimport; UpdateDriverForPlugAndPlayDevicesW is
// declared plainly and is defined itself.

#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>

#include <string>
#include <vector>

namespace setupapi_standin {

enum class Call {
    GetClassDevs,
    ClassNameFromGuid,
    CreateDeviceInfoList,
    CreateDeviceInfo,
    SetDeviceRegistryProperty,
    RegisterDevice,  // SetupDiCallClassInstaller(DIF_REGISTERDEVICE)
    GetDeviceInstanceId,
    OpenDevRegKey,
    SetDeviceKeyValue,  // RegSetValueExW on a device key from OpenDevRegKey
    SetClassInstallParams,
    PropertyChange,  // SetupDiCallClassInstaller(DIF_PROPERTYCHANGE)
    UpdateDriver,
    Count
};

struct DriverUpdate {
    HWND window = nullptr;
    std::wstring hardwareId;
    std::wstring infPath;
    DWORD flags = 0;
    bool rebootFlagAsked = false;
    BOOL rebootFlagOnEntry = -1;
};

struct ClassDevsCall {
    bool hasClass = false;
    GUID classGuid = {};
    bool hasEnumerator = false;
    std::wstring enumerator;
    HWND window = nullptr;
    DWORD flags = 0;
};

struct KeyOpen {
    std::wstring instanceId;
    DWORD scope = 0;
    DWORD hardwareProfile = 0;
    DWORD keyType = 0;
    REGSAM access = 0;
};

struct Restart {
    std::wstring instanceId;
    SP_PROPCHANGE_PARAMS params = {};
    DWORD paramsSize = 0;
};

struct Record {
    int liveSets = 0;       // device information sets obtained and not yet destroyed
    int liveKeys = 0;       // device keys opened here and not yet closed
    std::vector<std::wstring> removed;       // DIF_REMOVE that went through, by instance id
    std::vector<std::wstring> refusedRemovals;
    std::vector<std::wstring> statusAsked;   // CM_Get_DevNode_Status, by instance id
    std::vector<ClassDevsCall> classDevs;    // SetupDiGetClassDevsW, failed ones included
    std::vector<KeyOpen> keyOpens;
    std::vector<Restart> restarts;           // DIF_PROPERTYCHANGE with the parameters set before it
    std::vector<DriverUpdate> driverUpdates;
};

// Everything passes through, nothing fails, the record is empty.
void Reset();
// From now on every call of that kind fails with lastError (the result code
// for SetDeviceKeyValue).
void FailCall(Call call, DWORD lastError);
void RefuseRemovalOf(const std::wstring& instanceId, DWORD lastError);
// CM_Get_DevNode_Status for that device node. Wine's own is a stub; an
// unscripted node answers success with status 0 and problem 0 (not started).
void SetNodeStatus(const std::wstring& instanceId, ULONG status, ULONG problem,
                   CONFIGRET result = CR_SUCCESS);
// Whether a successful UpdateDriverForPlugAndPlayDevicesW asks for a reboot
// (by default not); FailCall(Call::UpdateDriver, ...) makes it fail.
void AskForReboot(bool rebootRequired);

Record Recorded();

// The registry key (under HKLM) that stands for the device's hardware key.
std::wstring DeviceKeyPath(const std::wstring& instanceId);

}  // namespace setupapi_standin
