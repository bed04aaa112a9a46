/*
 * Steers and observes device setup calls for a test: functions placed behind the import pointers
 * check for a scripted failure, note arguments where the test needs them, and then call the real
 * export or answer by themselves. Scripts and record share one State under one mutex; the test
 * writes scripts through the setters near the end and reads the outcome through Recorded. Scripts
 * stay in force until replaced or until Reset, so Reset belongs between tests. The mutex is not
 * recursive, so code that holds it must read the maps directly and not call Fails or IsDeviceKey.
 */
#include "SetupApiStandin.h"

#include <newdev.h>

#include <map>
#include <mutex>
#include <set>

namespace setupapi_standin {

namespace {

// Buffer length in characters, not bytes, as the ID functions expect it.
constexpr DWORD kInstanceIdChars = 200;

// Scripted answer for one device node. The defaults double as the answer for a node without a
// script; status and problem count only while result is CR_SUCCESS.
struct NodeStatus {
    ULONG status = 0;
    ULONG problem = 0;
    CONFIGRET result = CR_SUCCESS;
};

// Scripts and record together, so that one lock covers both a lookup and the note made about it.
struct State {
    std::mutex lock;
    // Presence in the map is what makes a call fail, so even an entry holding ERROR_SUCCESS fails
    // it.
    std::map<Call, DWORD> failures;
    std::map<std::wstring, DWORD> refusedRemovals;
    std::map<std::wstring, NodeStatus> nodeStatus;
    BOOL rebootRequired = FALSE;
    // Open keys handed out for DIREG_DEV. Membership separates them from the other registry keys
    // that pass through the same RegSetValueExW and RegCloseKey replacements.
    std::set<HKEY> deviceKeys;
    // Class install parameters set per device node, for the restart record.
    std::map<std::wstring, std::pair<SP_PROPCHANGE_PARAMS, DWORD>> classInstallParams;
    Record record;
};

// Built on first use, which C++ makes thread-safe. The reference comes back unlocked; callers take
// the lock themselves.
State& TheState() {
    static State state;
    return state;
}

// Whether the call is scripted to fail; if so, the last error is set.
bool Fails(Call call) {
    // Takes the lock itself, so the caller must not hold it.
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    const auto it = s.failures.find(call);
    if (it == s.failures.end()) return false;
    SetLastError(it->second);
    return true;
}

template <typename Fn>
Fn Real(const wchar_t* dll, const char* name) {
    HMODULE module = GetModuleHandleW(dll);
    if (module == nullptr) module = LoadLibraryW(dll);
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Takes the pointer type from the SDK declaration and the export name from the same token, so the
// two cannot drift apart. The name must carry its W suffix, because that is how the DLL exports
// it.
#define REAL(dll, name) Real<decltype(&name)>(dll, #name)

// Asks the real function, so a scripted GetDeviceInstanceId failure does not blank the IDs in the
// record. A null element gives an empty string, and so does a failed lookup that leaves the zeroed
// buffer alone.
std::wstring InstanceIdOf(HDEVINFO set, PSP_DEVINFO_DATA element) {
    wchar_t id[kInstanceIdChars] = {};
    if (element == nullptr) return std::wstring();
    static const auto getId = REAL(L"setupapi.dll", SetupDiGetDeviceInstanceIdW);
    getId(set, element, id, kInstanceIdChars, nullptr);
    return id;
}

// Same for a bare device node handle, as CM_Get_DevNode_Status receives it.
std::wstring InstanceIdOf(DEVINST node) {
    wchar_t id[kInstanceIdChars] = {};
    static const auto getId = REAL(L"setupapi.dll", CM_Get_Device_IDW);
    getId(node, id, kInstanceIdChars, 0);
    return id;
}

// Adds a newly obtained set to the live count and hands it through. Failure is
// INVALID_HANDLE_VALUE here, not null, and must not be counted because nobody will destroy it.
HDEVINFO CountSet(HDEVINFO set) {
    if (set != INVALID_HANDLE_VALUE) {
        State& s = TheState();
        std::lock_guard<std::mutex> guard(s.lock);
        ++s.record.liveSets;
    }
    return set;
}

HDEVINFO WINAPI StandinGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND window,
                                     DWORD flags) {
    {
        // Noted before the failure check, so refused calls show up too. The inner scope releases
        // the lock before Fails takes it again.
        State& s = TheState();
        std::lock_guard<std::mutex> guard(s.lock);
        ClassDevsCall call;
        // The flags keep a null argument distinguishable from a zero GUID or an empty enumerator
        // string.
        call.hasClass = classGuid != nullptr;
        if (classGuid != nullptr) call.classGuid = *classGuid;
        call.hasEnumerator = enumerator != nullptr;
        if (enumerator != nullptr) call.enumerator = enumerator;
        call.window = window;
        call.flags = flags;
        s.record.classDevs.push_back(call);
    }
    if (Fails(Call::GetClassDevs)) return INVALID_HANDLE_VALUE;
    static const auto real = REAL(L"setupapi.dll", SetupDiGetClassDevsW);
    return CountSet(real(classGuid, enumerator, window, flags));
}

HDEVINFO WINAPI StandinCreateDeviceInfoList(const GUID* classGuid, HWND window) {
    if (Fails(Call::CreateDeviceInfoList)) return INVALID_HANDLE_VALUE;
    static const auto real = REAL(L"setupapi.dll", SetupDiCreateDeviceInfoList);
    return CountSet(real(classGuid, window));
}

// Counterpart of CountSet: only a successful destroy lowers the count, so a failed one still shows
// as a live set.
WINBOOL WINAPI StandinDestroyDeviceInfoList(HDEVINFO set) {
    static const auto real = REAL(L"setupapi.dll", SetupDiDestroyDeviceInfoList);
    const WINBOOL destroyed = real(set);
    if (destroyed) {
        State& s = TheState();
        std::lock_guard<std::mutex> guard(s.lock);
        --s.record.liveSets;
    }
    return destroyed;
}

// A scripted failure returns before the real call, leaving name and required untouched.
WINBOOL WINAPI StandinClassNameFromGuidW(const GUID* classGuid, PWSTR name, DWORD size,
                                         PDWORD required) {
    if (Fails(Call::ClassNameFromGuid)) return FALSE;
    static const auto real = REAL(L"setupapi.dll", SetupDiClassNameFromGuidW);
    return real(classGuid, name, size, required);
}

// A scripted failure adds nothing to the set, and element stays as the caller passed it.
WINBOOL WINAPI StandinCreateDeviceInfoW(HDEVINFO set, PCWSTR name, const GUID* classGuid,
                                        PCWSTR description, HWND window, DWORD flags,
                                        PSP_DEVINFO_DATA element) {
    if (Fails(Call::CreateDeviceInfo)) return FALSE;
    static const auto real = REAL(L"setupapi.dll", SetupDiCreateDeviceInfoW);
    return real(set, name, classGuid, description, window, flags, element);
}

// One script covers all properties; a single property cannot be singled out.
WINBOOL WINAPI StandinSetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA element,
                                                 DWORD property, const BYTE* buffer, DWORD size) {
    if (Fails(Call::SetDeviceRegistryProperty)) return FALSE;
    static const auto real = REAL(L"setupapi.dll", SetupDiSetDeviceRegistryPropertyW);
    return real(set, element, property, buffer, size);
}

// Affects only the program's own lookups; the record gets its IDs through InstanceIdOf.
WINBOOL WINAPI StandinGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA element, PWSTR id,
                                           DWORD size, PDWORD required) {
    if (Fails(Call::GetDeviceInstanceId)) return FALSE;
    static const auto real = REAL(L"setupapi.dll", SetupDiGetDeviceInstanceIdW);
    return real(set, element, id, size, required);
}

// Wine's own fails (ERROR_NO_MORE_ITEMS); the parameters are kept for the
// restart record instead.
WINBOOL WINAPI StandinSetClassInstallParamsW(HDEVINFO set, PSP_DEVINFO_DATA element,
                                             PSP_CLASSINSTALL_HEADER header, DWORD size) {
    if (Fails(Call::SetClassInstallParams)) return FALSE;
    // Copies at most the structure's size and leaves the rest zero, while the record keeps the
    // size as passed. A caller passing just the 8-byte header gets those 8 bytes stored, zeros
    // after them, and a recorded size of 8.
    SP_PROPCHANGE_PARAMS params = {};
    if (header != nullptr) memcpy(&params, header, size < sizeof(params) ? size : sizeof(params));
    const std::wstring id = InstanceIdOf(set, element);
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    // A later call for the same node replaces the earlier parameters.
    s.classInstallParams[id] = {params, size};
    return TRUE;
}

// Splits by function code: registering can be failed, a property change is answered here, a
// removal can be refused, and other codes go straight to the real installer.
WINBOOL WINAPI StandinCallClassInstaller(DI_FUNCTION function, HDEVINFO set,
                                         PSP_DEVINFO_DATA element) {
    static const auto real = REAL(L"setupapi.dll", SetupDiCallClassInstaller);
    State& s = TheState();
    // The code is tested first, so a RegisterDevice script has no effect on other functions.
    if (function == DIF_REGISTERDEVICE && Fails(Call::RegisterDevice)) return FALSE;
    if (function == DIF_PROPERTYCHANGE) {
        if (Fails(Call::PropertyChange)) return FALSE;
        const std::wstring id = InstanceIdOf(set, element);
        std::lock_guard<std::mutex> guard(s.lock);
        // Joins the change with the parameters last set for the node. With none set, params stays
        // zero and paramsSize 0, which shows that the caller skipped that step. The stored
        // parameters are not consumed, so a second change reports them again.
        Restart restart;
        restart.instanceId = id;
        const auto params = s.classInstallParams.find(id);
        if (params != s.classInstallParams.end()) {
            restart.params = params->second.first;
            restart.paramsSize = params->second.second;
        }
        s.record.restarts.push_back(restart);
        return TRUE;
    }
    if (function == DIF_REMOVE) {
        // The ID must be read before the removal, since afterwards the element may no longer have
        // one.
        const std::wstring id = InstanceIdOf(set, element);
        {
            // The lock ends with this block, so the real removal runs without it.
            std::lock_guard<std::mutex> guard(s.lock);
            const auto refused = s.refusedRemovals.find(id);
            if (refused != s.refusedRemovals.end()) {
                s.record.refusedRemovals.push_back(id);
                SetLastError(refused->second);
                return FALSE;
            }
        }
        const WINBOOL removed = real(function, set, element);
        // Only removals that the real installer reports as done count as removed.
        if (removed) {
            std::lock_guard<std::mutex> guard(s.lock);
            s.record.removed.push_back(id);
        }
        return removed;
    }
    return real(function, set, element);
}

HKEY WINAPI StandinOpenDevRegKey(HDEVINFO set, PSP_DEVINFO_DATA element, DWORD scope,
                                 DWORD hardwareProfile, DWORD keyType, REGSAM access) {
    State& s = TheState();
    const std::wstring id = InstanceIdOf(set, element);
    {
        // Noted ahead of both the failure check and the key type split, so failed opens and driver
        // keys are included.
        std::lock_guard<std::mutex> guard(s.lock);
        s.record.keyOpens.push_back(KeyOpen{id, scope, hardwareProfile, keyType, access});
    }
    if (Fails(Call::OpenDevRegKey)) return static_cast<HKEY>(INVALID_HANDLE_VALUE);
    // Other key types come from the real function and stay out of deviceKeys, so they are neither
    // counted nor subject to SetDeviceKeyValue.
    if (keyType != DIREG_DEV) {
        static const auto real = REAL(L"setupapi.dll", SetupDiOpenDevRegKey);
        return real(set, element, scope, hardwareProfile, keyType, access);
    }
    HKEY key = nullptr;
    // Creates the key if it is missing, so a freshly made device node can be opened too. The
    // access mask is passed on, so a write through a read-only handle still fails as it would
    // normally.
    const LONG created = RegCreateKeyExW(HKEY_LOCAL_MACHINE, DeviceKeyPath(id).c_str(), 0, nullptr,
                                         0, access, nullptr, &key, nullptr);
    // Registry functions return their error, whereas this API reports through the last error and
    // INVALID_HANDLE_VALUE, so the code is carried over.
    if (created != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(created));
        return static_cast<HKEY>(INVALID_HANDLE_VALUE);
    }
    std::lock_guard<std::mutex> guard(s.lock);
    s.deviceKeys.insert(key);
    ++s.record.liveKeys;
    return key;
}

// Locks only for the lookup; callers must not hold the lock.
bool IsDeviceKey(HKEY key) {
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.deviceKeys.count(key) != 0;
}

LSTATUS WINAPI StandinRegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type,
                                     const BYTE* data, DWORD size) {
    if (IsDeviceKey(key)) {
        State& s = TheState();
        std::lock_guard<std::mutex> guard(s.lock);
        // Fails does not fit here: the lock is already held, and RegSetValueExW reports its error
        // as the return value, not as the last error.
        const auto it = s.failures.find(Call::SetDeviceKeyValue);
        if (it != s.failures.end()) return static_cast<LSTATUS>(it->second);
    }
    static const auto real = REAL(L"advapi32.dll", RegSetValueExW);
    return real(key, name, reserved, type, data, size);
}

LSTATUS WINAPI StandinRegCloseKey(HKEY key) {
    static const auto real = REAL(L"advapi32.dll", RegCloseKey);
    const LSTATUS closed = real(key);
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    // A close lowers the count only if it succeeded and the key was one of ours; erase returns 0
    // for other keys.
    if (closed == ERROR_SUCCESS && s.deviceKeys.erase(key) != 0) --s.record.liveKeys;
    return closed;
}

CONFIGRET WINAPI StandinGetDevNodeStatus(PULONG status, PULONG problem, DEVINST node, ULONG) {
    const std::wstring id = InstanceIdOf(node);
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    // Noted even when the scripted result is an error.
    s.record.statusAsked.push_back(id);
    NodeStatus answer;
    const auto it = s.nodeStatus.find(id);
    if (it != s.nodeStatus.end()) answer = it->second;
    // An error leaves both output values untouched.
    if (answer.result != CR_SUCCESS) return answer.result;
    *status = answer.status;
    *problem = answer.problem;
    return CR_SUCCESS;
}

}  // namespace

// Clearing deviceKeys along with the record means that a key opened before the reset and closed
// after it does not push the new live count below zero.
void Reset() {
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    s.failures.clear();
    s.refusedRemovals.clear();
    s.nodeStatus.clear();
    s.rebootRequired = FALSE;
    s.deviceKeys.clear();
    s.classInstallParams.clear();
    s.record = Record();
}

// Lasts until Reset; a second script for the same call replaces the error code.
void FailCall(Call call, DWORD lastError) {
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    s.failures[call] = lastError;
}

// IDs are compared exactly, including letter case, so instanceId must be spelled as the system
// reports it.
void RefuseRemovalOf(const std::wstring& instanceId, DWORD lastError) {
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    s.refusedRemovals[instanceId] = lastError;
}

// Needs the same exact spelling of the ID. With a result other than CR_SUCCESS, status and problem
// are never delivered.
void SetNodeStatus(const std::wstring& instanceId, ULONG status, ULONG problem, CONFIGRET result) {
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    s.nodeStatus[instanceId] = NodeStatus{status, problem, result};
}

void AskForReboot(bool rebootRequired) {
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    s.rebootRequired = rebootRequired ? TRUE : FALSE;
}

// Returns a copy made under the lock, so later calls do not change what the test is looking at.
Record Recorded() {
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.record;
}

// For ROOT\READER\0000 this gives SYSTEM\CurrentControlSet\Enum\ROOT\READER\0000\Device
// Parameters. A test can use it to read back what was written through a device key.
std::wstring DeviceKeyPath(const std::wstring& instanceId) {
    return L"SYSTEM\\CurrentControlSet\\Enum\\" + instanceId + L"\\Device Parameters";
}

}  // namespace setupapi_standin

using namespace setupapi_standin;

extern "C" {

// Calls to dllimport functions go through these pointers, so defining them here redirects the code
// linked with this object; DLLs keep their own imports. C linkage is needed for the symbol names
// to match, and decltype turns a signature mismatch into a compile error. RegCreateKeyExW has no
// entry, so the call above reaches advapi32 directly.
decltype(&SetupDiGetClassDevsW) __imp_SetupDiGetClassDevsW = StandinGetClassDevsW;
decltype(&SetupDiCreateDeviceInfoList) __imp_SetupDiCreateDeviceInfoList = StandinCreateDeviceInfoList;
decltype(&SetupDiDestroyDeviceInfoList) __imp_SetupDiDestroyDeviceInfoList = StandinDestroyDeviceInfoList;
decltype(&SetupDiClassNameFromGuidW) __imp_SetupDiClassNameFromGuidW = StandinClassNameFromGuidW;
decltype(&SetupDiCreateDeviceInfoW) __imp_SetupDiCreateDeviceInfoW = StandinCreateDeviceInfoW;
decltype(&SetupDiSetDeviceRegistryPropertyW) __imp_SetupDiSetDeviceRegistryPropertyW =
    StandinSetDeviceRegistryPropertyW;
decltype(&SetupDiGetDeviceInstanceIdW) __imp_SetupDiGetDeviceInstanceIdW = StandinGetDeviceInstanceIdW;
decltype(&SetupDiSetClassInstallParamsW) __imp_SetupDiSetClassInstallParamsW =
    StandinSetClassInstallParamsW;
decltype(&SetupDiCallClassInstaller) __imp_SetupDiCallClassInstaller = StandinCallClassInstaller;
decltype(&SetupDiOpenDevRegKey) __imp_SetupDiOpenDevRegKey = StandinOpenDevRegKey;
decltype(&RegSetValueExW) __imp_RegSetValueExW = StandinRegSetValueExW;
decltype(&RegCloseKey) __imp_RegCloseKey = StandinRegCloseKey;
decltype(&CM_Get_DevNode_Status) __imp_CM_Get_DevNode_Status = StandinGetDevNodeStatus;

WINBOOL WINAPI UpdateDriverForPlugAndPlayDevicesW(HWND window, LPCWSTR hardwareId,
                                                  LPCWSTR infPath, DWORD flags,
                                                  PBOOL rebootRequired) {
    // Holds the lock throughout, which is why the failure is looked up directly further down.
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    DriverUpdate update;
    update.window = window;
    update.hardwareId = hardwareId != nullptr ? hardwareId : L"";
    update.infPath = infPath != nullptr ? infPath : L"";
    update.flags = flags;
    update.rebootFlagAsked = rebootRequired != nullptr;
    // Read before the answer overwrites it. If the caller passed no pointer, the field keeps its
    // -1, which is neither TRUE nor FALSE.
    if (rebootRequired != nullptr) update.rebootFlagOnEntry = *rebootRequired;
    // Stored before the failure check, so failed updates are in the record as well.
    s.record.driverUpdates.push_back(update);
    const auto failure = s.failures.find(Call::UpdateDriver);
    if (failure != s.failures.end()) {
        SetLastError(failure->second);
        return FALSE;
    }
    // Written only on success; a failed call leaves the caller's flag as it was.
    if (rebootRequired != nullptr) *rebootRequired = s.rebootRequired;
    return TRUE;
}

}  // extern "C"
