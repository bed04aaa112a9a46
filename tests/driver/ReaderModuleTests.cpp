// Morvane.dll as the framework meets it: one self-contained module that
// exports the framework's entry and nothing else, imports only Windows, and
// whose driver-wide values are shared by its devices and start afresh when
// the module is loaded again.

#include "ReaderDllFixture.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace readertest {
namespace {

// The export and import tables of a mapped image.
struct ModuleTables {
    std::vector<std::string> exports;
    std::vector<std::string> imports;  // DLL names, lower case
};

ModuleTables TablesOf(HMODULE module) {
    ModuleTables tables;
    const auto* base = reinterpret_cast<const BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& exportDir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (exportDir.VirtualAddress != 0) {
        const auto* dir = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + exportDir.VirtualAddress);
        const auto* names = reinterpret_cast<const DWORD*>(base + dir->AddressOfNames);
        for (DWORD i = 0; i < dir->NumberOfNames; ++i) {
            tables.exports.emplace_back(reinterpret_cast<const char*>(base + names[i]));
        }
    }
    const IMAGE_DATA_DIRECTORY& importDir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (importDir.VirtualAddress != 0) {
        for (const auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + importDir.VirtualAddress);
             entry->Name != 0; ++entry) {
            std::string name(reinterpret_cast<const char*>(base + entry->Name));
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            tables.imports.push_back(name);
        }
    }
    return tables;
}

bool IsWindowsLibrary(const std::string& name) {
    static const char* const kWindows[] = {"kernel32.dll", "advapi32.dll", "ucrtbase.dll", "ntdll.dll"};
    for (const char* windows : kWindows) {
        if (name == windows) return true;
    }
    return name.compare(0, 11, "api-ms-win-") == 0;
}

TEST(MorvaneModuleTest, ExportsTheFrameworkEntryAloneAndImportsOnlyWindows) {
    const HMODULE module = LoadLibraryW(MorvanePath().c_str());
    ASSERT_NE(nullptr, module) << GetLastError();
    const ModuleTables tables = TablesOf(module);
    EXPECT_EQ(std::vector<std::string>({"FxDriverEntryUm"}), tables.exports);
    EXPECT_FALSE(tables.imports.empty());
    for (const std::string& name : tables.imports) {
        EXPECT_TRUE(IsWindowsLibrary(name)) << name << " is not part of Windows";
    }
    FreeLibrary(module);
}

TEST(MorvaneModuleTest, ABindRecordOfAnotherVersionRunsNothing) {
    const HMODULE module = LoadLibraryW(MorvanePath().c_str());
    ASSERT_NE(nullptr, module);
    const auto entry = reinterpret_cast<PFN_FX_DRIVER_ENTRY_UM>(
        reinterpret_cast<void*>(GetProcAddress(module, FX_DRIVER_ENTRY_UM_NAME)));
    ASSERT_NE(nullptr, entry);
    WDF_BIND_RECORD record = {};
    record.Size = sizeof(record);
    record.MajorVersion = 1;
    record.MinorVersion = 15;
    EXPECT_EQ(STATUS_REVISION_MISMATCH, entry(&record, nullptr, nullptr));
    FreeLibrary(module);
}

class ModuleLifeTest : public ReaderDllTest {
protected:
    WDFDEVICE StartStubDeviceWith(const wchar_t* value, DWORD setting) {
        keys_.push_back(std::make_unique<drivertest::HardwareKey>(drivertest::UniqueInstance()));
        keys_.back()->SetDword(L"StubCard", 1);
        if (value != nullptr) keys_.back()->SetDword(value, setting);
        return StartDevice(*keys_.back());
    }
    ULONG Unit(WDFDEVICE device) { return UlongAt(Attribute(device, SCARD_ATTR_DEVICE_UNIT, 4).output); }
    size_t TraceCount() const { return log_->Messages("TRACE").size(); }
    // One request that writes a TRACE line while verbose.
    void Touch(WDFDEVICE device) { Io(device, 0x00310040, "", 0); }
};

TEST_F(ModuleLifeTest, DevicesOfOneModuleShareTheVerboseFlagAndTheUnitCounter) {
    const WDFDEVICE verbose = StartStubDeviceWith(L"Verbose", 1);
    const WDFDEVICE quiet = StartStubDeviceWith(nullptr, 0);
    EXPECT_EQ(0u, Unit(verbose));
    EXPECT_EQ(1u, Unit(quiet));

    // The second device has no "Verbose" value: the flag stays on for both.
    Touch(quiet);
    EXPECT_EQ(1u, TraceCount());
    // A third device with "Verbose" = 0 turns it off for every device.
    const WDFDEVICE third = StartStubDeviceWith(L"Verbose", 0);
    EXPECT_EQ(2u, Unit(third));
    Touch(verbose);
    EXPECT_EQ(1u, TraceCount());

    // A restarted device takes the next unit; units are not reused.
    WDFDEVICE restarted = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, host_->RestartDevice(quiet, &restarted));
    ASSERT_EQ(STATUS_SUCCESS, host_->PrepareHardware(restarted));
    EXPECT_EQ(3u, Unit(restarted));
}

TEST_F(ModuleLifeTest, LoadingTheModuleAgainStartsAfresh) {
    StartStubDeviceWith(L"Verbose", 1);
    StartStubDeviceWith(nullptr, 0);
    host_->Unload();
    ASSERT_EQ(STATUS_SUCCESS, host_->LoadDll(MorvanePath()));

    const WDFDEVICE fresh = StartStubDeviceWith(nullptr, 0);
    EXPECT_EQ(0u, Unit(fresh));
    const size_t before = TraceCount();
    Touch(fresh);
    EXPECT_EQ(before, TraceCount()) << "verbose is off again in a freshly loaded module";
}

}  // namespace
}  // namespace readertest
