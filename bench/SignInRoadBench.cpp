// The whole sign-in road, timed: the success scenario run several times in
// one process tree (one driver host, one card service, one LogonUI process
// doing every run), printed as Sign In to the collected credential and the
// serialization to the verified signature with the share of each step; then
// "cardbench probe" against the driver host's stub card, end to end.
//
//   signin-road-bench.exe [runs] [probes]    defaults: 20 and 10
//
// Uses the fixed pipes, registry keys and log folder of the system: run it
// alone, like the demo (WINEDLLOVERRIDES must hold winscard=n,b).

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Road.h"
#include "RoadOutput.h"
#include "Scenarios.h"
#include "StackPieces.h"

using namespace road;

namespace {

bool RunSignIns(const std::wstring& folder, int runs) {
    const Scenario& s = *FindScenario("success");
    const SignInSettings settings(s);
    const StackRegistration registration(folder);
    const DomainForLogonUi domain(s.domainReachable);
    if (!settings.Ok() || !registration.Ok() || !domain.Ok()) return false;
    ChildProcess driverHost("driver host", nullptr);
    ChildProcess cardService("card service", nullptr);
    if (!StartAndWait(driverHost, DriverHostCommand(folder), folder, DriverHostReady()) ||
        !StartAndWait(cardService, CardServiceCommand(folder, s), folder, CardServiceReady())) {
        return false;
    }
    // Only the benchmark's own lines of LogonUI's part are shown.
    bool inSummary = false;
    ChildProcess logonUi("LogonUI", [&inSummary](const std::string& line) {
        if (line.rfind("==== benchmark", 0) == 0) inSummary = true;
        if (inSummary) Plain(line);
    });
    const bool ok = StartAndWait(logonUi,
                                 Quoted(folder + kLogonUiProgram) + L" success --runs " + std::to_wstring(runs),
                                 folder, nullptr) &&
                    logonUi.WaitForExit(600000) && (logonUi.Stop(0), logonUi.ExitCode() == 0);
    StopChild(cardService);
    StopChild(driverHost);
    return ok;
}

bool RunProbes(const std::wstring& folder, int probes) {
    ChildProcess stubHost("driver host (stub card)", nullptr);
    if (!StartAndWait(stubHost, DriverHostCommand(folder) + L" --stub", folder, DriverHostReady())) return false;
    std::vector<double> ms;
    std::string verdict;
    for (int i = 0; i < probes; ++i) {
        std::string last;
        ChildProcess probe("cardbench probe", [&last](const std::string& line) {
            if (!line.empty()) last = line;
        });
        const double start = SecondsSinceStart();
        DWORD error = 0;
        if (!probe.Start(Quoted(folder + L"cardbench.exe") + L" probe", folder, error) || !probe.WaitForExit(60000))
            return false;
        probe.Stop(0);
        ms.push_back((SecondsSinceStart() - start) * 1000.0);
        verdict = last;
    }
    StopChild(stubHost);
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms) sum += v;
    char line[256];
    std::snprintf(line, sizeof line,
                  "cardbench probe against the stub card, %d runs (process start included): mean %.1f ms, "
                  "median %.1f, min %.1f, max %.1f",
                  probes, sum / double(ms.size()), ms[ms.size() / 2], ms.front(), ms.back());
    Plain(line);
    Plain("  its last line: " + verdict);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    SecondsSinceStart();
    const int runs = argc > 1 ? _wtoi(argv[1]) : 20;
    const int probes = argc > 2 ? _wtoi(argv[2]) : 10;
    if (runs < 2 || probes < 1) {
        std::fputs("usage: signin-road-bench.exe [runs >= 2] [probes >= 1]\n", stderr);
        return 2;
    }
    const std::wstring folder = ProgramFolder();
    const bool signIns = RunSignIns(folder, runs);
    const bool probed = RunProbes(folder, probes);
    return signIns && probed ? 0 : 1;
}
