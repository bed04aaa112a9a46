// The whole sign-in road in one command: registers what the stand-ins need,
// writes the scenario's sign-in settings, starts the driver host with
// Morvane.dll and the card service with its card, runs LogonUI's part
// (logonui-demo.exe, which loads Quessant.dll and hands the credential to
// the Kerberos stand-in), then stops every process it started and prints
// the new lines of both logs. Exits 0 when the scenario ended as it must and
// every process it started ended by itself with status 0.
//
//   signin-road.exe [scenario]     default: success
//   signin-road.exe --list
//   signin-road.exe --check-list NAME...   0 when the names are exactly the scenarios

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Road.h"
#include "RoadOutput.h"
#include "Scenarios.h"
#include "StackPieces.h"

using namespace road;

namespace {

constexpr DWORD kLogonUiTimeoutMs = 300000;

// LogonUI's part stamps its own lines with the road's clock.
ChildProcess::LineSink RelayAsIs() {
    return [](const std::string& line) { Plain(line); };
}

// Runs LogonUI's part to its end; true when it ended with 0, its word that
// the scenario ended as it must.
bool RunLogonUi(const std::wstring& folder, const Scenario& s) {
    ChildProcess logonUi("LogonUI", RelayAsIs());
    DWORD error = 0;
    if (!logonUi.Start(Quoted(folder + kLogonUiProgram) + L" " + Wide(s.name), folder, error)) {
        Step("road: LogonUI's part did not start (" + std::to_string(error) + ")");
        return false;
    }
    if (!logonUi.WaitForExit(kLogonUiTimeoutMs)) Step("road: LogonUI's part did not end in time");
    return StopChild(logonUi, 0);  // reads the rest of its output; ends it when it did not end
}

// Whether names are exactly the road's scenarios (each CTest test is one).
int CheckList(int argc, wchar_t** argv) {
    std::vector<std::string> given, missing;
    for (int i = 2; i < argc; ++i) given.push_back(Utf8(argv[i]));
    bool same = given.size() == Scenarios().size();
    for (const Scenario& s : Scenarios()) {
        if (std::find(given.begin(), given.end(), s.name) == given.end()) {
            Plain("scenario without a test: " + s.name);
            same = false;
        }
    }
    for (const std::string& name : given) {
        if (!FindScenario(name)) {
            Plain("test without a scenario: " + name);
            same = false;
        }
    }
    Plain(same ? "every scenario is a test" : "the tests and the scenarios differ");
    return same ? 0 : 1;
}

int ListScenarios() {
    for (const Scenario& s : Scenarios()) Plain(s.name + "\n    " + s.summary);
    return 0;
}

int RunRoad(const Scenario& s) {
    const std::wstring folder = ProgramFolder();
    Step("road: scenario '" + s.name + "': " + s.summary);
    const LogMark kinterra(L"Kinterra"), slotBridge(L"SlotBridge");
    bool asExpected = true;
    {
        const SignInSettings settings(s);
        const StackRegistration registration(folder);
        const DomainForLogonUi domain(s.domainReachable);
        if (!settings.Ok() || !registration.Ok() || !domain.Ok()) {
            Step("road: the sign-in settings, the smart card stack or the domain could not be registered");
            return 1;
        }
        Step(std::string("road: sign-in settings written (FidoGate=") + (s.fidoGate ? "1" : "0") +
             "); smart card CSP and card type registered");
        Step(s.domainReachable
                 ? "road: the domain corp.example.com answers LogonUI's part (the road's netapi32.dll and "
                   "secur32.dll locate its controller and translate names)"
                 : "road: no domain controller answers: LogonUI's part gets Wine's own domain functions");

        ChildProcess driverHost("driver host", Relay("driver host"));
        ChildProcess cardService("card service", Relay("card service"));
        bool started = StartAndWait(driverHost, DriverHostCommand(folder), folder, DriverHostReady());
        if (started && s.service == CardService::Down) {
            Step("road: the card service is not started (it is down in this scenario)");
        } else if (started) {
            started = StartAndWait(cardService, CardServiceCommand(folder, s), folder, CardServiceReady());
        }
        asExpected = started && RunLogonUi(folder, s);
        if (started && s.service != CardService::Down) {
            const bool disarmed = CardServiceWasDisarmed();
            Step(std::string("road: the card service ") + (disarmed ? "was" : "was not") +
                 " told to disarm after the attempt");
            if (disarmed != s.expectDisarm) asExpected = false;
        }
        if (!StopChild(cardService)) asExpected = false;
        if (!StopChild(driverHost)) asExpected = false;
    }
    kinterra.PrintNewLines();
    slotBridge.PrintNewLines();
    Plain(asExpected ? "road: '" + s.name + "' ended as expected" : "road: '" + s.name + "' did NOT end as expected");
    return asExpected ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    SecondsSinceStart();  // the road's clock starts here, for every child too
    const std::string name = argc > 1 ? Utf8(argv[1]) : "success";
    if (name == "--list") return ListScenarios();
    if (name == "--check-list") return CheckList(argc, argv);
    const Scenario* scenario = FindScenario(name);
    if (!scenario) {
        std::fprintf(stderr, "unknown scenario '%s'; signin-road.exe --list names them\n", name.c_str());
        return 2;
    }
    return RunRoad(*scenario);
}
