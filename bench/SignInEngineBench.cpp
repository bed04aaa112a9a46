// Time per sign-in of the whole engine on the road of a listed user's tile
// with the gate on: challenge, key touch, account filter, arming, reader and
// certificate discovery, LSA lookup and packing. Every stand-in answers at
// once and the card is not swapped, so no fixed wait is part of the figure.
//
// Uses HKLM\SOFTWARE\Seldorn\SmartCard and \\.\pipe\AmbrelCtl: run it alone.

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "AmbrelStandin.h"
#include "CertificateLogon.h"
#include "CspStandin.h"
#include "FidoRecords.h"
#include "PlixoraStandin.h"
#include "Settings.h"
#include "WinSCardStandin.h"

namespace {

constexpr int kWarmUpRuns = 5;
constexpr int kTimedRuns = 200;

const std::vector<uint8_t> kCredentialId = {0x10, 0x20, 0x30, 0x40};
const std::vector<BYTE> kAtr = {0x3B, 0x8A, 0x80, 0x01, 0x53, 0x45, 0x4C, 0x44,
                                0x4F, 0x52, 0x4E, 0x43, 0x52, 0x44, 0x13};

void UsePrivateLogFolder() {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    const std::wstring folder = std::wstring(temp) + L"seldorn-signin-engine-bench";
    CreateDirectoryW(folder.c_str(), nullptr);
    SetEnvironmentVariableW(L"ProgramData", folder.c_str());
}

bool WriteSettings() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSmartCardKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    const DWORD on = 1;
    const std::wstring rp = L"seldorn.test", server = L"https://enroll.test";
    RegSetValueExW(key, kFidoGateValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on),
                   sizeof on);
    RegSetValueExW(key, kFidoRpIdValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(rp.c_str()),
                   static_cast<DWORD>((rp.size() + 1) * sizeof(wchar_t)));
    RegSetValueExW(key, kFidoServerUrlValue, 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(server.c_str()),
                   static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return true;
}

void ScriptKey() {
    PlixoraStandinReset();
    PlixoraStandinSetKeyPresent(true);
    PlixoraStandinSetBeginResult(0, 1);
    PlixoraStandinSetFlags(0x05);
    PlixoraStandinSetStatement(0, 0, kCredentialId, std::vector<uint8_t>(37, 0xAD),
                               std::vector<uint8_t>(70, 0x51), std::vector<uint8_t>(32, 0xA5),
                               "jdoe@corp.example.com", "J. Doe");
}

// Answers each command at once, the way a healthy card service does.
ambrel::Answer AnswerAtOnce(const std::string& request) {
    const std::string credId =
        Base64Encode(kCredentialId.data(), static_cast<uint32_t>(kCredentialId.size()));
    if (request.find("\"cmd\":\"provchallenge\"") != std::string::npos)
        return ambrel::Line(
            "{\"ok\":true,\"nonce\":\"ERERERERERERERERERERERERERERERERERERERERERE=\","
            "\"cdh\":\"IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=\"}");
    if (request.find("\"cmd\":\"filteraccounts\"") != std::string::npos)
        return ambrel::Line("{\"ok\":true,\"results\":[{\"credId\":\"" + credId +
                            "\",\"eligible\":true,\"status\":\"OK\"}]}");
    return ambrel::Line("{\"ok\":true,\"upn\":\"jdoe@corp.example.com\"}");
}

void ScriptSmartCard() {
    winscard_standin::Reset();
    winscard_standin::AddScriptedReader(L"Tavlin Virtual Smart Card Reader 0")->InsertCard(kAtr);
    winscard_standin::RegisterCard(kAtr, L"Seldorn Virtual Card");
    csp_standin::Reset();
    csp_standin::SetStore(
        {csp_standin::Cert(csp_standin::TestCert::LogonWithUpn, L"seldorn-logon-jdoe")});
}

// One sign-in; false when it did not end in a credential. With preArmedUpn
// the card counts as armed by provisioning: no card-service exchange at all.
bool SignInOnce(const std::wstring* preArmedUpn) {
    BYTE* buf = nullptr;
    ULONG size = 0, package = 0;
    std::wstring err, resolved;
    const std::function<void()> onTapped = [] {};
    const HRESULT hr = BuildCertificateLogon(L"CORP", L"jdoe", &buf, &size, &package, &err,
                                             preArmedUpn, "1234", &resolved, nullptr, &onTapped);
    if (FAILED(hr)) {
        std::fprintf(stderr, "sign-in failed: 0x%08lX\n", static_cast<unsigned long>(hr));
        return false;
    }
    CoTaskMemFree(buf);
    return true;
}

double Milliseconds(LONGLONG ticks) {
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    return 1000.0 * static_cast<double>(ticks) / static_cast<double>(frequency);
}

// Runs the road and prints its figures; false when a sign-in failed.
bool TimeRoad(const char* road, const std::wstring* preArmedUpn) {
    for (int i = 0; i < kWarmUpRuns; ++i)
        if (!SignInOnce(preArmedUpn)) return false;
    std::vector<LONGLONG> runs;
    for (int i = 0; i < kTimedRuns; ++i) {
        LARGE_INTEGER start, end;
        QueryPerformanceCounter(&start);
        const bool ok = SignInOnce(preArmedUpn);
        QueryPerformanceCounter(&end);
        if (!ok) return false;
        runs.push_back(end.QuadPart - start.QuadPart);
    }
    std::sort(runs.begin(), runs.end());
    LONGLONG total = 0;
    for (LONGLONG ticks : runs) total += ticks;
    std::printf("%s: %d runs\n", road, kTimedRuns);
    std::printf("  mean %.2f ms, median %.2f ms, fastest %.2f ms, slowest %.2f ms per sign-in\n",
                Milliseconds(total) / kTimedRuns, Milliseconds(runs[runs.size() / 2]),
                Milliseconds(runs.front()), Milliseconds(runs.back()));
    return true;
}

}  // namespace

int main() {
    UsePrivateLogFolder();
    if (!WriteSettings()) {
        std::fprintf(stderr, "cannot write HKLM\\SOFTWARE\\Seldorn\\SmartCard\n");
        return 1;
    }
    ScriptKey();
    ScriptSmartCard();
    ambrel::AmbrelStandin ambrel;
    ambrel.SetScript(AnswerAtOnce);
    ambrel.Start();

    const std::wstring provisioned = L"jdoe@corp.example.com";
    const bool ok =
        TimeRoad("whole sign-in (challenge, touch, filter, arm, discovery, packing)", nullptr) &&
        TimeRoad("of which after arming (discovery, identity check, LSA, packing)", &provisioned);
    std::printf("target for the whole sign-in: under 20 ms\n");

    ambrel.Stop();
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSmartCardKeyPath);
    return ok ? 0 : 1;
}
