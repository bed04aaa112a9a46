#include "Devnodes.h"

#include <initguid.h>

#include <cfgmgr32.h>
#include <devguid.h>

#include <wchar.h>

namespace {

constexpr DWORD kHardwareIdBytes = 1024;

// Whether the element's hardware-id multi-string lists the reader's id, in
// any letter case.
bool ListsReaderHardwareId(HDEVINFO set, SP_DEVINFO_DATA& element) {
    // Two units beyond the 1024 bytes read keep the walk terminated even when
    // the property fills the whole buffer.
    wchar_t ids[kHardwareIdBytes / sizeof(wchar_t) + 2] = {};
    if (!SetupDiGetDeviceRegistryPropertyW(set, &element, SPDRP_HARDWAREID, nullptr,
                                           reinterpret_cast<BYTE*>(ids), kHardwareIdBytes,
                                           nullptr)) {
        return false;
    }
    for (const wchar_t* entry = ids; *entry != L'\0'; entry += wcslen(entry) + 1) {
        if (_wcsicmp(entry, kHardwareId) == 0) return true;
    }
    return false;
}

bool IsStartedWithoutProblem(const SP_DEVINFO_DATA& element) {
    ULONG status = 0;
    ULONG problem = 0;
    return CM_Get_DevNode_Status(&status, &problem, element.DevInst, 0) == CR_SUCCESS &&
           (status & DN_STARTED) != 0 && problem == 0;
}

}  // namespace

const GUID& SmartCardReaderClass() { return GUID_DEVCLASS_SMARTCARDREADER; }

int FindReaderDevnodes(UniqueDevInfo& set, FoundDevnodes& found) {
    // No DIGCF_PRESENT: device nodes left over from an earlier installation count too.
    UniqueDevInfo all(SetupDiGetClassDevsW(&GUID_DEVCLASS_SMARTCARDREADER, nullptr, nullptr, 0));
    if (!all) return 0;
    int count = 0;
    for (DWORD index = 0; count < kMaxDevnodes; ++index) {
        SP_DEVINFO_DATA element = {};
        element.cbSize = sizeof(element);
        if (!SetupDiEnumDeviceInfo(all.get(), index, &element)) break;
        if (ListsReaderHardwareId(all.get(), element)) found[count++] = element;
    }
    if (count > 0) set = std::move(all);
    return count;
}

int PickKeeperDevnode(const SP_DEVINFO_DATA* found, int count) {
    for (int i = 0; i < count; ++i) {
        if (IsStartedWithoutProblem(found[i])) return i;
    }
    return 0;
}

void ReadInstanceId(HDEVINFO set, SP_DEVINFO_DATA& element, wchar_t (&id)[kInstanceIdChars]) {
    if (!SetupDiGetDeviceInstanceIdW(set, &element, id, kInstanceIdChars, nullptr))
        wcscpy_s(id, L"<unknown>");
}
