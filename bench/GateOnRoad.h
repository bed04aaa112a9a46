#pragma once
// The listed tile's road with the gate on, every stand-in answering at once:
// settings, key, card service and smart card as the sign-in benchmarks use them.
//
// Uses HKLM\SOFTWARE\Seldorn\SmartCard and \\.\pipe\AmbrelCtl: run one bench at a time.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "AmbrelStandin.h"
#include "CspStandin.h"
#include "FidoRecords.h"
#include "PlixoraStandin.h"
#include "Settings.h"
#include "WinSCardStandin.h"

namespace gate_on_road {

// In standard base64 these four bytes are ECAwQA==, the form in which the filter reply carries
// them.
inline const std::vector<uint8_t> kCredentialId = {0x10, 0x20, 0x30, 0x40};
inline const std::vector<BYTE> kAtr = {0x3B, 0x8A, 0x80, 0x01, 0x53, 0x45, 0x4C, 0x44,
                                       0x4F, 0x52, 0x4E, 0x43, 0x52, 0x44, 0x13};

// The log goes to a folder of the bench's own, so its lines stay apart.
inline void UsePrivateLogFolder(const wchar_t* name) {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    // GetTempPathW ends its result with a backslash, so the name is appended directly.
    const std::wstring folder = std::wstring(temp) + name;
    CreateDirectoryW(folder.c_str(), nullptr);
    // Changes the variable for this process only. It has to be set before the code that logs looks
    // up its folder.
    SetEnvironmentVariableW(L"ProgramData", folder.c_str());
}

inline void SetDword(HKEY key, const wchar_t* name, DWORD value) {
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}
inline void SetSz(HKEY key, const wchar_t* name, const std::wstring& text) {
    // The stored size is in bytes and includes the terminating null: the 12 characters of
    // "seldorn.test" take 26 bytes.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

inline bool WriteSettings() {
    HKEY key = nullptr;
    // Opening HKLM with full access normally needs an elevated process. On failure nothing has
    // been written yet.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSmartCardKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    SetDword(key, kEnabledValue, 1);
    SetDword(key, kFidoGateValue, 1);
    SetSz(key, kFidoRpIdValue, L"seldorn.test");
    SetSz(key, kFidoServerUrlValue, L"https://enroll.test");
    RegCloseKey(key);
    return true;
}

inline void ScriptKey() {
    // The reset comes first so that the settings below start from a clean script.
    PlixoraStandinReset();
    PlixoraStandinSetKeyPresent(true);
    PlixoraStandinSetBeginResult(0, 1);
    PlixoraStandinSetFlags(0x05);
    PlixoraStandinSetStatement(0, 0, kCredentialId, std::vector<uint8_t>(37, 0xAD),
                               std::vector<uint8_t>(70, 0x51), std::vector<uint8_t>(32, 0xA5),
                               "jdoe@corp.example.com", "J. Doe");
}

// Answers each command at once, the way a healthy card service does.
inline ambrel::Answer AnswerAtOnce(const std::string& request) {
    const std::string credId =
        Base64Encode(kCredentialId.data(), static_cast<uint32_t>(kCredentialId.size()));
    // Commands are told apart by exact text, so a space after the colon would miss the match and
    // fall through to the last reply.
    if (request.find("\"cmd\":\"provchallenge\"") != std::string::npos)
        return ambrel::Line(
            "{\"ok\":true,\"nonce\":\"ERERERERERERERERERERERERERERERERERERERERERE=\","
            "\"cdh\":\"IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=\"}");
    if (request.find("\"cmd\":\"filteraccounts\"") != std::string::npos)
        return ambrel::Line("{\"ok\":true,\"results\":[{\"credId\":\"" + credId +
                            "\",\"eligible\":true,\"status\":\"OK\"}]}");
    // Any other command gets this reply, with the same UPN as the key's statement.
    return ambrel::Line("{\"ok\":true,\"upn\":\"jdoe@corp.example.com\"}");
}

inline void ScriptSmartCard() {
    winscard_standin::Reset();
    winscard_standin::AddScriptedReader(L"Tavlin Virtual Smart Card Reader 0")->InsertCard(kAtr);
    winscard_standin::RegisterCard(kAtr, L"Seldorn Virtual Card");
    csp_standin::Reset();
    csp_standin::SetStore(
        {csp_standin::Cert(csp_standin::TestCert::LogonWithUpn, L"seldorn-logon-jdoe")});
}

inline double Milliseconds(LONGLONG ticks) {
    // The counter's frequency is fixed while the system runs, so it is queried once. At 10 MHz,
    // 25000 ticks give 2.5 ms.
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    return 1000.0 * static_cast<double>(ticks) / static_cast<double>(frequency);
}

}  // namespace gate_on_road
