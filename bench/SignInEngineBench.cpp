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
#include "GateOnRoad.h"
#include "Settings.h"

namespace {

using namespace gate_on_road;

constexpr int kWarmUpRuns = 5;
constexpr int kTimedRuns = 200;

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
    UsePrivateLogFolder(L"seldorn-signin-engine-bench");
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
