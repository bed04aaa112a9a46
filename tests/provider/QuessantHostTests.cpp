// Quessant.dll as LogonUI meets it: the built deliverable loaded with
// LoadLibraryW beside the Plixora stand-in DLL, driven only through its
// exports and COM interfaces, then unloaded; several rounds. The card
// service is the stand-in on the real control pipe; the domain functions and
// the smart card service are Wine's own, which fail, so the sign-in ends with
// the sentences for those failures.

#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "AmbrelStandin.h"
#include "CredentialProvider.h"
#include "Json.h"
#include "LogTurn.h"
#include "LogonUiStandin.h"
#include "PlixoraStandin.h"
#include "SmartCardKeyFixture.h"
#include "UniqueHandle.h"

namespace {

using logonui_standin::EventCall;
using logonui_standin::EventMethod;

// Bounds both the polling in Eventually and the wait for the child process, so a hang becomes a
// test failure after two minutes.
constexpr DWORD kHangMs = 120000;
constexpr DWORD kStatusField = 5;  // SFI_STATUS_TEXT
constexpr DWORD kPinField = 2;     // SFI_PIN

// Tests the condition before the first sleep, so one that already holds costs no delay. The
// unsigned subtraction stays right when GetTickCount wraps: a start of 0xFFFFFFF0 and a later
// reading of 0x10 give 32 ms.
bool Eventually(const std::function<bool()>& done) {
    const DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start > kHangMs) return false;
        Sleep(20);
    }
    return true;
}

// Cuts the path of the running executable after its last backslash and appends the name, so
// C:\\t\\tests.exe gives C:\\t\\Quessant.dll whatever the current directory is. The name may
// itself hold a subfolder, as the unload test's does.
std::wstring BesideThisProgram(const wchar_t* name) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path);
    folder.resize(folder.find_last_of(L'\\') + 1);
    return folder + name;
}

// The class id every serialization of the DLL carries.
const CLSID kProviderClsid = {
    0x427F64A1, 0x6783, 0x4E26, {0x8B, 0xD9, 0x2F, 0x7A, 0xA8, 0xE7, 0x88, 0xE8}};

// Export and import names of a loaded module, read from its PE headers.
struct ModuleTables {
    // An entry with ordinal 0 and the name "(unnamed)" is a marker added by ReadTables, not a real
    // export.
    std::vector<std::pair<WORD, std::string>> exports;  // ordinal, name
    std::vector<std::string> importedDlls;
    std::vector<std::string> importsFrom(const std::string& dll) const;
    // Borrowed handle: importsFrom reads the mapped headers again through it, so the module must
    // still be loaded then. The strings in the vectors are copies and outlive it.
    HMODULE module = nullptr;
};

// Adds the relative addresses in the headers straight to the module base. That works only for a
// module mapped as an image, as LoadLibraryW does, not for a handle opened with
// LOAD_LIBRARY_AS_DATAFILE.
ModuleTables ReadTables(HMODULE module) {
    ModuleTables t;
    t.module = module;
    auto* base = reinterpret_cast<const BYTE*>(module);
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& exportDir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (exportDir.Size) {
        auto* exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + exportDir.VirtualAddress);
        auto* names = reinterpret_cast<const DWORD*>(base + exp->AddressOfNames);
        auto* ordinals = reinterpret_cast<const WORD*>(base + exp->AddressOfNameOrdinals);
        // The ordinal table holds indexes into the function table, not final ordinals, so Base is
        // added: with Base 1, index 0 becomes ordinal 1.
        for (DWORD i = 0; i < exp->NumberOfNames; ++i)
            t.exports.push_back({static_cast<WORD>(exp->Base + ordinals[i]),
                                 reinterpret_cast<const char*>(base + names[i])});
        // A function without a name is absent from the name table and shows only as a difference
        // in the counts. The marker makes an exact comparison of the list fail in that case.
        if (exp->NumberOfFunctions != exp->NumberOfNames) t.exports.push_back({0, "(unnamed)"});
    }
    const IMAGE_DATA_DIRECTORY& importDir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // The descriptor array ends with an entry whose Name is zero. Size is tested first, because
    // without an import directory the address is 0 and desc would point at the module's own DOS
    // header.
    for (auto* desc = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + importDir.VirtualAddress);
         importDir.Size && desc->Name; ++desc)
        t.importedDlls.push_back(reinterpret_cast<const char*>(base + desc->Name));
    return t;
}

// Compares DLL names without regard to case, as the loader does, and returns the functions in
// import table order. A DLL that is not imported gives an empty list.
std::vector<std::string> ModuleTables::importsFrom(const std::string& dll) const {
    std::vector<std::string> names;
    auto* base = reinterpret_cast<const BYTE*>(module);
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& importDir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* desc = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + importDir.VirtualAddress);
         importDir.Size && desc->Name; ++desc) {
        if (_stricmp(reinterpret_cast<const char*>(base + desc->Name), dll.c_str()) != 0) continue;
        // OriginalFirstThunk is the table that still refers to names after loading; the loader
        // overwrites the one at FirstThunk with function addresses.
        for (auto* thunk = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + desc->OriginalFirstThunk);
             thunk->u1.AddressOfData; ++thunk) {
            // An import by ordinal has no name to read, and its value is not an address. The
            // placeholder keeps its position in the list and fails a comparison with real names.
            if (IMAGE_SNAP_BY_ORDINAL(thunk->u1.Ordinal)) {
                names.push_back("(by ordinal)");
            } else {
                auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + thunk->u1.AddressOfData);
                names.push_back(reinterpret_cast<const char*>(byName->Name));
            }
        }
    }
    return names;
}

// The Plixora stand-in inside the loaded Plixora.dll, scripted by name.
struct PlixoraScript {
    explicit PlixoraScript(HMODULE plixora) : dll(plixora) {}
    // F is the function type taken with decltype from the header's declaration, so the calls are
    // checked against it by the compiler. The result is null when the module has no export of that
    // name.
    template <typename F>
    F* Get(const char* name) const {
        return reinterpret_cast<F*>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
    }
    // Looks up the five functions before calling one, so a missing export returns false with the
    // script untouched. The reset goes first and the settings are applied after it.
    bool OneUsableKey() const {
        auto reset = Get<decltype(PlixoraStandinReset)>("PlixoraStandinReset");
        auto present = Get<decltype(PlixoraStandinSetKeyPresent)>("PlixoraStandinSetKeyPresent");
        auto begin = Get<decltype(PlixoraStandinSetBeginResult)>("PlixoraStandinSetBeginResult");
        auto flags = Get<decltype(PlixoraStandinSetFlags)>("PlixoraStandinSetFlags");
        auto statement = Get<decltype(PlixoraStandinSetStatementRaw)>("PlixoraStandinSetStatementRaw");
        if (!reset || !present || !begin || !flags || !statement) return false;
        reset();
        present(true);
        begin(0, 1);
        flags(0x05);
        const uint8_t cred[] = {0x10, 0x20, 0x30, 0x40};
        const uint8_t auth[37] = {0xAD};
        const uint8_t sig[70] = {0x51};
        uint8_t hmac[32];
        memset(hmac, 0xA5, sizeof hmac);
        // The account name is the same one HealthyCardService returns for armorprovision, so the
        // key and the card service agree on who signs in.
        statement(0, 0, cred, sizeof cred, auth, sizeof auth, sig, sizeof sig, hmac, sizeof hmac,
                  "jdoe@corp.example.com", "J. Doe");
        return true;
    }
    // Returns a copy of the PIN in the record, so the string outlives the local record and the
    // unloading of the module.
    std::string LastPin() const {
        PlixoraStandinRecord record = {};
        Get<decltype(PlixoraStandinGetRecord)>("PlixoraStandinGetRecord")(&record);
        return record.pin;
    }
    // Borrowed: Round gets it from GetModuleHandleW, which adds no reference, so it is valid only
    // while Quessant.dll keeps Plixora.dll loaded.
    HMODULE dll;
};

// Answers by the command found in the request text and keeps no state, so repeated commands and
// any order of them get the same reply. The search is literal: a request with a space after the
// colon would not match.
ambrel::Answer HealthyCardService(const std::string& request) {
    if (request.find("\"cmd\":\"provchallenge\"") != std::string::npos)
        return ambrel::Line(
            "{\"ok\":true,\"nonce\":\"ERERERERERERERERERERERERERERERERERERERERERE=\","
            "\"cdh\":\"IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=\"}");
    if (request.find("\"cmd\":\"filteraccounts\"") != std::string::npos)
        return ambrel::Line(
            "{\"ok\":true,\"results\":[{\"credId\":\"ECAwQA==\",\"eligible\":true,\"status\":"
            "\"OK\"}]}");
    if (request.find("\"cmd\":\"armorprovision\"") != std::string::npos)
        return ambrel::Line("{\"ok\":true,\"upn\":\"jdoe@corp.example.com\"}");
    if (request.find("\"cmd\":\"disarm\"") != std::string::npos)
        return ambrel::Line("{\"ok\":true,\"wasArmed\":true}");
    // An unforeseen command is refused rather than accepted, so it cannot pass as a success.
    return ambrel::Line("{\"ok\":false,\"error\":\"unexpected\"}");
}

// Fixture for the tests that run in this process: it sends the log to a temporary folder, stores
// the settings and runs the card service on the pipe around the test body.
class QuessantHostTest : public SmartCardKeyTest {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        const std::wstring folder = std::wstring(temp) + L"seldorn-quessant-host-tests";
        CreateDirectoryW(folder.c_str(), nullptr);
        // Set before a test loads the DLL and valid for the whole process. logPath_ is built from
        // the same folder, so the two must change together or LogText would read the wrong place.
        SetEnvironmentVariableW(L"ProgramData", folder.c_str());
        logPath_ = folder + L"\\Seldorn\\Logs\\Kinterra.log";
        SmartCardKeyTest::SetUp();
        StoreDword(kEnabledValue, 1);
        StoreDword(kFidoGateValue, 1);
        StoreSz(kFidoRpIdValue, L"seldorn.test");
        StoreSz(kFidoServerUrlValue, L"https://enroll.test");
        // The script is in place before the service starts, so even the first request finds it.
        ambrel_.SetScript(HealthyCardService);
        ambrel_.Start();
    }
    void TearDown() override {
        // Undoes SetUp in reverse: the service stops before the base fixture is taken down.
        ambrel_.Stop();
        SmartCardKeyTest::TearDown();
    }

    std::string LogText() const { return logtest::ReadLogInItsTurn(logPath_); }
    std::string DllPathUtf8() const { return Utf16ToUtf8(BesideThisProgram(L"Quessant.dll")); }

    std::wstring logPath_;
    ambrel::AmbrelStandin ambrel_;
};

// Needs the DLL loaded as an image for ReadTables. The vectors are compared exactly, so an
// additional, missing, unnamed or renumbered export fails.
TEST_F(QuessantHostTest, ExportsByNameWithTheirOrdinalsAndImportsPlixoraByName) {
    HMODULE dll = LoadLibraryW(BesideThisProgram(L"Quessant.dll").c_str());
    ASSERT_NE(nullptr, dll) << GetLastError();
    const ModuleTables tables = ReadTables(dll);
    EXPECT_EQ((std::vector<std::pair<WORD, std::string>>{{1, "DllCanUnloadNow"},
                                                          {2, "DllGetClassObject"}}),
              tables.exports);
    // Asks the loader itself as well: the same address by name and by ordinal shows that the
    // ordinals resolve as the tables say.
    EXPECT_EQ(GetProcAddress(dll, "DllCanUnloadNow"), GetProcAddress(dll, MAKEINTRESOURCEA(1)));
    EXPECT_EQ(GetProcAddress(dll, "DllGetClassObject"), GetProcAddress(dll, MAKEINTRESOURCEA(2)));
    // Exact and in import table order, so using another Plixora function in the DLL means adding
    // it here at its place.
    EXPECT_EQ((std::vector<std::string>{"prov_assert_hmac_begin", "prov_assert_hmac_flags",
                                        "prov_assert_hmac_free", "prov_assert_hmac_get",
                                        "prov_has_fido_device", "prov_has_nfc_device",
                                        "prov_strerr"}),
              tables.importsFrom("Plixora.dll"));
    // Leaving off the first letter catches both "Standin" and "standin" without a case-insensitive
    // search.
    for (const std::string& imported : tables.importedDlls)
        EXPECT_EQ(std::string::npos, imported.find("tandin")) << imported;
    FreeLibrary(dll);
}

TEST_F(QuessantHostTest, CarriesTheTileImageAndTheManifest) {
    // Mapped as data only: the resources can be read, but DllMain does not run and the imports are
    // not resolved.
    HMODULE dll = LoadLibraryExW(BesideThisProgram(L"Quessant.dll").c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, dll);
    HRSRC bitmap = FindResourceExW(dll, RT_BITMAP, MAKEINTRESOURCEW(101), 1033);
    ASSERT_NE(nullptr, bitmap);
    // The size is the 40-byte header plus 128 x 128 pixels of 3 bytes, 49152. A row takes 384
    // bytes, a multiple of four, so there is no padding. A bitmap resource carries no file header.
    ASSERT_EQ(49192u, SizeofResource(dll, bitmap));
    auto* info = static_cast<const BITMAPINFOHEADER*>(LockResource(LoadResource(dll, bitmap)));
    EXPECT_EQ(40u, info->biSize);
    EXPECT_EQ(128, info->biWidth);
    EXPECT_EQ(128, info->biHeight) << "bottom-up";
    EXPECT_EQ(24, info->biBitCount);
    EXPECT_EQ(static_cast<DWORD>(BI_RGB), info->biCompression);
    // 3779 pixels per metre times 0.0254 is about 96 dots per inch.
    EXPECT_EQ(3779, info->biXPelsPerMeter);
    EXPECT_EQ(3779, info->biYPelsPerMeter);

    HRSRC manifest = FindResourceExW(dll, RT_MANIFEST, MAKEINTRESOURCEW(2), 1033);
    ASSERT_NE(nullptr, manifest);
    // Resource data has no terminating null, so the length must come from SizeofResource.
    const std::string text(static_cast<const char*>(LockResource(LoadResource(dll, manifest))),
                           SizeofResource(dll, manifest));
    EXPECT_NE(std::string::npos,
              text.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"))
        << text;
    EXPECT_NE(std::string::npos, text.find("urn:schemas-microsoft-com:asm.v3")) << "trust information";
    // Windows uses manifest id 2 for DLLs and id 1 for programs, so the DLL must carry the former
    // and not the latter.
    EXPECT_EQ(nullptr, FindResourceExW(dll, RT_MANIFEST, MAKEINTRESOURCEW(1), 1033));
    FreeLibrary(dll);
}

// One LogonUI session with the DLL: load, sign in on a listed tile, report
// the result, release everything, unload. Returns the statuses LogonUI got.
class Round {
public:
    explicit Round(const std::wstring& dllPath) : dllPath_(dllPath) {}

    // The ASSERT macros return from this method only, so the caller has to check HasFatalFailure
    // before it goes on. Order matters throughout: the key is scripted before the provider exists,
    // and the unload is tried only after the last release.
    void Run() {
        HMODULE dll = LoadLibraryW(dllPath_.c_str());
        ASSERT_NE(nullptr, dll) << GetLastError();
        // Adds no reference. The module is there because Quessant.dll imports it, and it is gone
        // once that DLL has unloaded.
        HMODULE plixora = GetModuleHandleW(L"Plixora.dll");
        ASSERT_NE(nullptr, plixora) << "imported at load time";
        ASSERT_TRUE(PlixoraScript(plixora).OneUsableKey());
        auto getClassObject = reinterpret_cast<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>(
            reinterpret_cast<void*>(GetProcAddress(dll, "DllGetClassObject")));
        auto canUnloadNow = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
            reinterpret_cast<void*>(GetProcAddress(dll, "DllCanUnloadNow")));
        ASSERT_NE(nullptr, getClassObject);
        ASSERT_NE(nullptr, canUnloadNow);

        IClassFactory* factory = nullptr;
        ASSERT_EQ(S_OK, getClassObject(kProviderClsid, IID_IClassFactory,
                                       reinterpret_cast<void**>(&factory)));
        ICredentialProvider* provider = nullptr;
        ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_ICredentialProvider,
                                                reinterpret_cast<void**>(&provider)));
        ASSERT_EQ(S_OK, provider->SetUsageScenario(CPUS_LOGON, 0));
        ICredentialProviderSetUserArray* setter = nullptr;
        ASSERT_EQ(S_OK, provider->QueryInterface(IID_ICredentialProviderSetUserArray,
                                                 reinterpret_cast<void**>(&setter)));
        auto* user = new logonui_standin::StandinUser(L"S-1-5-21-7-8-9-1001", L"CORP\\jdoe");
        auto* users = new logonui_standin::StandinUserArray({user});
        // Gives up the test's own reference to the user once the array is built. The reference to
        // the array is kept until the end, where its count is checked.
        user->Release();
        ASSERT_EQ(S_OK, setter->SetUserArray(users));
        setter->Release();
        auto* providerEvents = new logonui_standin::CountingProviderEvents();
        ASSERT_EQ(S_OK, provider->Advise(providerEvents, 0x77));

        DWORD count = 0, defaultIndex = 0;
        // Starts as TRUE so that the check for FALSE proves the DLL wrote the value.
        // tileAutoLogon, and response with its FINISHED value, are preset to the wrong answer for
        // the same reason.
        BOOL autoLogon = TRUE;
        ASSERT_EQ(S_OK, provider->GetCredentialCount(&count, &defaultIndex, &autoLogon));
        ASSERT_EQ(2u, count) << "the listed user and Other user";
        EXPECT_EQ(CREDENTIAL_PROVIDER_NO_DEFAULT, defaultIndex);
        EXPECT_FALSE(autoLogon);
        ICredentialProviderCredential* tile = nullptr;
        ASSERT_EQ(S_OK, provider->GetCredentialAt(0, &tile));
        // Must be set before Advise and before the first call of Pushed, which reads the recorded
        // calls through it.
        events_ = new logonui_standin::RecordingCredentialEvents();
        ASSERT_EQ(S_OK, tile->Advise(events_));
        BOOL tileAutoLogon = TRUE;
        ASSERT_EQ(S_OK, tile->SetSelected(&tileAutoLogon));
        EXPECT_FALSE(tileAutoLogon);
        // Wine locates no domain controller; the watcher says so.
        EXPECT_TRUE(Eventually([this] { return Pushed(kNoDomainText); }));

        ASSERT_EQ(S_OK, tile->SetStringValue(kPinField, L"1234"));
        CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response =
            CPGSR_RETURN_CREDENTIAL_FINISHED;
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cpcs = {};
        PWSTR text = nullptr;
        CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_ERROR;
        // Returns without a credential while the worker carries on, so the outcome has to be
        // awaited as a status text instead of read from the results.
        ASSERT_EQ(S_OK, tile->GetSerialization(&response, &cpcs, &text, &icon));
        EXPECT_EQ(CPGSR_NO_CREDENTIAL_NOT_FINISHED, response) << "the worker signs in";
        EXPECT_EQ(nullptr, text);
        // Wine's smart card service has no reader: the builder's sentence.
        EXPECT_TRUE(Eventually([this] { return Pushed(kNoReaderText); }));
        // Read only after the final status has arrived; earlier, the worker might not have reached
        // the key yet.
        EXPECT_EQ("1234", PlixoraScript(plixora).LastPin());
        EXPECT_TRUE(providerEvents->Changes().empty()) << "no credential to collect";

        ASSERT_EQ(S_OK, tile->ReportResult(static_cast<NTSTATUS>(0xC000005E), 0, &text, &icon));
        EXPECT_EQ(nullptr, text);
        EXPECT_EQ(CPSI_NONE, icon);
        // Checked without polling: the text must have been pushed by the time ReportResult
        // returns.
        EXPECT_TRUE(Pushed(kNoLogonServersText));

        ASSERT_EQ(S_OK, tile->SetDeselected());
        ASSERT_EQ(S_OK, tile->UnAdvise());
        tile->Release();
        ASSERT_EQ(S_OK, provider->UnAdvise());
        provider->Release();
        // The factory goes too before DllCanUnloadNow is polled, since an object still held would
        // keep the answer from becoming S_OK.
        factory->Release();
        // The worker drops its tile reference just after its last status.
        EXPECT_TRUE(Eventually([&] { return canUnloadNow() == S_OK; }));
        // A count of 1 is the test's own reference. It is read after the wait above, because a
        // worker still finishing could hold another, and before the releases below, which may
        // destroy the objects.
        EXPECT_EQ(1u, events_->References()) << "the DLL let go of LogonUI's objects";
        EXPECT_EQ(1u, providerEvents->References());
        EXPECT_EQ(1u, users->References());
        events_->Release();
        providerEvents->Release();
        users->Release();
        // Balances LoadLibraryW. The wait that follows makes the next round start from a fresh
        // load and not from a module still in memory.
        FreeLibrary(dll);
        // Threads of the DLL still running keep it loaded until they end.
        EXPECT_TRUE(Eventually([] { return GetModuleHandleW(L"Quessant.dll") == nullptr; }));
    }

    // Pushed compares whole strings, so a change of wording in the DLL has to be repeated here,
    // down to the dash. The same holds for the two texts below.
    static constexpr const wchar_t* kNoDomainText =
        L"This PC cannot reach the domain \u2014 check its network or VPN connection. Your "
        L"security key is fine, but signing in needs a domain controller.";
    static constexpr const wchar_t* kNoReaderText =
        L"Sign-in failed: the sign-in card is not ready \u2014 wait a moment and try again; if it "
        L"keeps happening, restart this PC";
    static constexpr const wchar_t* kNoLogonServersText =
        L"No domain controller could be reached. Check this PC's network connection and try "
        L"again \u2014 your security key is fine.";

private:
    // Searches the calls recorded since the tile was advised, not just the latest, so a status
    // that has since been replaced still counts.
    bool Pushed(const wchar_t* status) const {
        for (const EventCall& call : events_->CallsOf(EventMethod::SetFieldString))
            if (call.fieldId == kStatusField && call.text == status) return true;
        return false;
    }

    std::wstring dllPath_;
    // Created in Run with one reference and released there near the end; a member so that Pushed
    // can reach it. Not to be used after Run, so a Round serves for one run.
    logonui_standin::RecordingCredentialEvents* events_ = nullptr;
};

// Runs three complete sessions in one process. The handle count after the first is the baseline,
// because a first load may open handles that the process keeps; later rounds may not exceed it.
TEST_F(QuessantHostTest, SignsInAsFarAsWineAllowsAndUnloadsCleanlyRoundAfterRound) {
    DWORD handlesAfterFirst = 0;
    for (int round = 0; round < 3; ++round) {
        Round(BesideThisProgram(L"Quessant.dll")).Run();
        // A failed ASSERT inside Run ends only Run, so without this check the loop would go on
        // after a broken round.
        if (HasFatalFailure()) return;
        DWORD handles = 0;
        GetProcessHandleCount(GetCurrentProcess(), &handles);
        if (round == 0)
            handlesAfterFirst = handles;
        else
            EXPECT_LE(handles, handlesAfterFirst) << "round " << round << " left handles open";
    }
    const std::string log = LogText();
    // Matches these digits anywhere in the log, so other test data that gets logged must not
    // contain them.
    EXPECT_EQ(std::string::npos, log.find("1234")) << "the PIN is never logged";
    EXPECT_NE(std::string::npos,
              log.find("GetSerialization: starting a sign-in although no domain controller could "
                       "be located"));
    EXPECT_NE(std::string::npos, log.find("ReportResult: ntsStatus=0xC000005E subStatus=0x00000000 "
                                          "(STATUS_NO_LOGON_SERVERS)"));
    size_t disarms = 0;
    // Adds 1 for a request that equals the whole line, including its newline, and 0 otherwise. The
    // expected total of 3 follows the number of rounds.
    for (const std::string& request : ambrel_.Requests())
        disarms += request == "{\"cmd\":\"disarm\"}\n";
    EXPECT_EQ(3u, disarms) << "one disarm after every attempt";
}

// LogonUI may unload the DLL as soon as DllCanUnloadNow says so, while a
// tile's domain probe still waits for a domain controller: the probe's thread
// must keep the DLL loaded until it ends. Runs in a child process for which
// Wine's per-program DLL overrides put the waiting netapi32 stand-in in place
// of Wine's own.
class QuessantUnload : public ::testing::Test {
protected:
    // The key names one executable, so the override applies to the helper and leaves this test
    // program with its usual netapi32.
    static constexpr const wchar_t* kOverrides =
        L"Software\\Wine\\AppDefaults\\quessant_unload_helper.exe\\DllOverrides";
    void SetUp() override {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kOverrides, 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &key, nullptr));
        // The value names the order of search: a native DLL first, then Wine's own. sizeof counts
        // the terminating null, as REG_SZ data should: 15 characters, 30 bytes.
        const wchar_t order[] = L"native,builtin";
        EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"netapi32", 0, REG_SZ,
                                                reinterpret_cast<const BYTE*>(order), sizeof order));
        RegCloseKey(key);
    }
    void TearDown() override {
        // Deletes the helper's key with its subkeys, one level above the path SetUp created, so no
        // override remains for later runs.
        RegDeleteTreeW(HKEY_CURRENT_USER,
                       L"Software\\Wine\\AppDefaults\\quessant_unload_helper.exe");
    }
};

// The helper does the checking in its own process and reports through its exit code; this side
// starts it, waits and judges the code.
TEST_F(QuessantUnload, AProbeStillWaitingKeepsTheDllUntilItEnds) {
    std::wstring helper = BesideThisProgram(L"unload-helper\\quessant_unload_helper.exe");
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(CreateProcessW(helper.c_str(), nullptr, nullptr, nullptr, FALSE,
                               0, nullptr, nullptr, &startup,
                               &process))
        << GetLastError();
    // Closing the handle does not affect the running thread; only the process handle is needed
    // from here on.
    CloseHandle(process.hThread);
    const DWORD waited = WaitForSingleObject(process.hProcess, kHangMs);
    DWORD code = 0xFFFFFFFF;
    // Read before a possible TerminateProcess, so the 99 given there does not appear here. For a
    // child still running this yields STILL_ACTIVE, which is why the wait result is judged first.
    GetExitCodeProcess(process.hProcess, &code);
    if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 99);
    CloseHandle(process.hProcess);
    // Comes after the child is ended and its handle closed, because a failing ASSERT leaves the
    // test at once and would skip both.
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), waited) << "the child hung";
    EXPECT_EQ(0u, code) << "13: unloaded under the waiting probe; 11: the probe never waited";
}

}  // namespace
