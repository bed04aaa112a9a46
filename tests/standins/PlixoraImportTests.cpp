// A program linked like the credential provider: it imports the FIDO access
// library through plixora_import and runs with the stand-in Plixora.dll
// beside it. Its own import table must name the seven functions, by name,
// from Plixora.dll, and calls must reach that DLL.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "Plixora.h"
#include "PlixoraStandin.h"

namespace {

const char* const kExports[] = {"prov_has_fido_device",   "prov_has_nfc_device",
                                "prov_assert_hmac_begin", "prov_assert_hmac_flags",
                                "prov_assert_hmac_get",   "prov_assert_hmac_free",
                                "prov_strerr"};

struct Import {
    bool byName = false;
    ULONGLONG bound = 0;  // the address the loader put in the slot
};

// The imports this executable takes from dllName, as the loader bound them.
std::map<std::string, Import> ImportsFrom(const char* dllName, bool& found) {
    std::map<std::string, Import> imports;
    found = false;
    auto* base = reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr));
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    auto* desc = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
    for (; desc->Name != 0; ++desc) {
        if (_stricmp(reinterpret_cast<const char*>(base + desc->Name), dllName) != 0) continue;
        found = true;
        auto* names = reinterpret_cast<const IMAGE_THUNK_DATA64*>(base + desc->OriginalFirstThunk);
        auto* slots = reinterpret_cast<const IMAGE_THUNK_DATA64*>(base + desc->FirstThunk);
        for (int i = 0; names[i].u1.AddressOfData != 0; ++i) {
            if (IMAGE_SNAP_BY_ORDINAL64(names[i].u1.Ordinal)) {
                imports["#" + std::to_string(IMAGE_ORDINAL64(names[i].u1.Ordinal))] = {false,
                                                                                       slots[i].u1.Function};
                continue;
            }
            auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names[i].u1.AddressOfData);
            imports[reinterpret_cast<const char*>(byName->Name)] = {true, slots[i].u1.Function};
        }
    }
    return imports;
}

template <typename Fn>
Fn Script(const char* name) {
    FARPROC proc = GetProcAddress(GetModuleHandleW(L"Plixora.dll"), name);
    EXPECT_NE(proc, nullptr) << name;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
}

}  // namespace

TEST(PlixoraImport, SevenFunctionsAreImportedByNameFromPlixoraDll) {
    bool found = false;
    const std::map<std::string, Import> imports = ImportsFrom("Plixora.dll", found);
    ASSERT_TRUE(found);
    EXPECT_EQ(imports.size(), 7u);
    HMODULE dll = GetModuleHandleW(L"Plixora.dll");
    ASSERT_NE(dll, nullptr);
    for (const char* name : kExports) {
        auto it = imports.find(name);
        ASSERT_NE(it, imports.end()) << name;
        EXPECT_TRUE(it->second.byName) << name;
        EXPECT_EQ(it->second.bound, reinterpret_cast<ULONGLONG>(GetProcAddress(dll, name))) << name;
    }
}

TEST(PlixoraImport, CallsReachTheLoadedLibrary) {
    auto reset = Script<void (*)()>("PlixoraStandinReset");
    auto setKey = Script<void (*)(bool)>("PlixoraStandinSetKeyPresent");
    auto setNfc = Script<void (*)(bool)>("PlixoraStandinSetNfc");
    auto setBegin = Script<void (*)(int32_t, uint64_t)>("PlixoraStandinSetBeginResult");
    auto setText = Script<void (*)(int32_t, const char*)>("PlixoraStandinSetErrorText");
    auto getRecord = Script<void (*)(PlixoraStandinRecord*)>("PlixoraStandinGetRecord");
    ASSERT_TRUE(reset && setKey && setNfc && setBegin && setText && getRecord);

    reset();
    EXPECT_EQ(prov_has_fido_device(), 0);
    setKey(true);
    setNfc(true);
    EXPECT_NE(prov_has_fido_device(), 0);
    EXPECT_NE(prov_has_nfc_device(), 0);
    setText(0x2E, "no credentials");
    EXPECT_STREQ(prov_strerr(0x2E), "no credentials");

    setBegin(0, 1);
    const uint8_t hash[32] = {7};
    void* handle = nullptr;
    uint64_t count = 0;
    ASSERT_EQ(prov_assert_hmac_begin("rp.example", 0, 0, 0, hash, nullptr, &handle, &count), 0);
    uint8_t flags = 0;
    EXPECT_EQ(prov_assert_hmac_flags(handle, 0, &flags), 0);
    EXPECT_EQ(flags, 0x05);
    uint8_t id[256] = {}, auth[2048] = {}, sig[512] = {}, hmac[32] = {};
    char user[512] = {}, display[512] = {};
    uint64_t idLen = 256, authLen = 2048, sigLen = 512, hmacLen = 32, userCap = 512, displayCap = 512;
    EXPECT_EQ(prov_assert_hmac_get(handle, 0, id, &idLen, auth, &authLen, sig, &sigLen, hmac, &hmacLen,
                                   user, &userCap, display, &displayCap),
              0);
    prov_assert_hmac_free(handle);

    PlixoraStandinRecord record;
    getRecord(&record);
    EXPECT_EQ(record.beginCalls, 1u);
    EXPECT_STREQ(record.rpId, "rp.example");
    EXPECT_EQ(record.freeCalls, 1u);
    EXPECT_EQ(record.openHandles, 0u);
    reset();
}
