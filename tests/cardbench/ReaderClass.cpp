/*
 * Sets up the smart card reader class in the registry and makes, lists, reads and removes its
 * device nodes through SetupAPI. Listing, reading ids and removal share one enumeration, which
 * hands each node to a callback. The state lives in the system's registry rather than in these
 * objects, so nodes left by an earlier run are visible until removed. The class key has to exist
 * before nodes are made and goes only after they are gone.
 */
#include "ReaderClass.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <setupapi.h>

#include "Devnodes.h"

namespace {

constexpr wchar_t kClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{50DD5230-BA8A-11D1-BF5D-0000F805F530}";
constexpr wchar_t kClassName[] = L"SmartCardReader";

template <typename Visit>
void ForEachClassDevnode(Visit visit) {
    // Without DIGCF_PRESENT the set also holds nodes whose device is not present, so leftovers are
    // found too.
    const UniqueDevInfo set(SetupDiGetClassDevsW(&SmartCardReaderClass(), nullptr, nullptr, 0));
    if (!set) return;
    SP_DEVINFO_DATA element = {};
    element.cbSize = sizeof(element);
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set.get(), index, &element); ++index) {
        // Zeroed, so a failed id query hands the visitor an empty string.
        wchar_t id[kInstanceIdChars] = {};
        SetupDiGetDeviceInstanceIdW(set.get(), &element, id, kInstanceIdChars, nullptr);
        visit(set.get(), element, std::wstring(id));
    }
}

}  // namespace

ReaderClassRegistration::ReaderClassRegistration() {
    HKEY key = nullptr;
    const LONG created = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kClassKey, 0, nullptr, 0, KEY_SET_VALUE,
                                         nullptr, &key, nullptr);
    EXPECT_EQ(created, ERROR_SUCCESS);
    if (created != ERROR_SUCCESS) return;
    // The size of a REG_SZ is in bytes and includes the terminator: 15 letters and a null make 32
    // bytes.
    RegSetValueExW(key, L"Class", 0, REG_SZ, reinterpret_cast<const BYTE*>(kClassName),
                   sizeof(kClassName));
    RegCloseKey(key);
    RemoveClassDevnodes();
}

ReaderClassRegistration::~ReaderClassRegistration() {
    // Nodes go first, while their class is still registered.
    RemoveClassDevnodes();
    RemoveReaderClass();
}

void RemoveReaderClass() {
    // RegDeleteKeyW refuses a key that has subkeys, so the tree is emptied first. Results are
    // ignored, as the key may already be gone.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kClassKey);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kClassKey);
}

std::wstring CreateClassDevnode(const std::vector<std::wstring>& hardwareIds) {
    const UniqueDevInfo list(SetupDiCreateDeviceInfoList(&SmartCardReaderClass(), nullptr));
    SP_DEVINFO_DATA element = {};
    element.cbSize = sizeof(element);
    std::wstring multi;
    // Builds a REG_MULTI_SZ: the ids "a" and "bc" become a, null, b, c, null, null, which is 6
    // characters or 12 bytes.
    for (const std::wstring& id : hardwareIds) multi += id + L'\0';
    multi += L'\0';
    wchar_t instanceId[kInstanceIdChars] = {};
    // The chain stops at the first failing step, so GetLastError below belongs to that step.
    // DICD_GENERATE_ID makes a new instance id from the name, and DIF_REGISTERDEVICE makes the
    // node outlast this list.
    const bool made =
        list &&
        SetupDiCreateDeviceInfoW(list.get(), kClassName, &SmartCardReaderClass(), nullptr, nullptr,
                                 DICD_GENERATE_ID, &element) &&
        SetupDiSetDeviceRegistryPropertyW(list.get(), &element, SPDRP_HARDWAREID,
                                          reinterpret_cast<const BYTE*>(multi.data()),
                                          static_cast<DWORD>(multi.size() * sizeof(wchar_t))) &&
        SetupDiCallClassInstaller(DIF_REGISTERDEVICE, list.get(), &element) &&
        SetupDiGetDeviceInstanceIdW(list.get(), &element, instanceId, kInstanceIdChars, nullptr);
    EXPECT_TRUE(made) << "device node not made: " << GetLastError();
    return instanceId;
}

std::vector<std::wstring> ClassDevnodes() {
    std::vector<std::wstring> ids;
    ForEachClassDevnode([&](HDEVINFO, SP_DEVINFO_DATA&, const std::wstring& id) { ids.push_back(id); });
    return ids;
}

// An unknown instance and a node without hardware ids both give an empty list.
std::vector<std::wstring> HardwareIdsOf(const std::wstring& instanceId) {
    std::vector<std::wstring> ids;
    ForEachClassDevnode([&](HDEVINFO set, SP_DEVINFO_DATA& element, const std::wstring& id) {
        if (id != instanceId) return;
        wchar_t buffer[1024] = {};
        // Offering two characters less than the buffer holds keeps two nulls at its end, so the
        // walk below stops even if the stored value has no terminator.
        if (!SetupDiGetDeviceRegistryPropertyW(set, &element, SPDRP_HARDWAREID, nullptr,
                                               reinterpret_cast<BYTE*>(buffer),
                                               sizeof(buffer) - 2 * sizeof(wchar_t), nullptr)) {
            return;
        }
        for (const wchar_t* entry = buffer; *entry != L'\0'; entry += wcslen(entry) + 1)
            ids.push_back(entry);
    });
    return ids;
}

std::string StoredHardwareIdBytes(const std::wstring& instanceId, DWORD* type) {
    *type = REG_NONE;
    const std::wstring path = L"SYSTEM\\CurrentControlSet\\Enum\\" + instanceId;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return std::string();
    std::string bytes(1024, '\0');
    // Holds the capacity going in and the stored length coming out, both in bytes. A value over
    // 1024 bytes makes the query fail and gives an empty result.
    DWORD size = static_cast<DWORD>(bytes.size());
    const LONG read = RegQueryValueExW(key, L"HardwareID", nullptr, type,
                                       reinterpret_cast<BYTE*>(&bytes[0]), &size);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS) return std::string();
    bytes.resize(size);
    return bytes;
}

void RemoveClassDevnodes() {
    ForEachClassDevnode([](HDEVINFO set, SP_DEVINFO_DATA& element, const std::wstring&) {
        SetupDiCallClassInstaller(DIF_REMOVE, set, &element);
    });
}
