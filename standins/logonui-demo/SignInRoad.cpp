// The whole sign-in road in one command: registers what the stand-ins need,
// writes the scenario's sign-in settings, starts the driver host with
// Morvane.dll and the card service with its card, runs LogonUI's part
// (logonui-demo.exe, which loads Quessant.dll and hands the credential to
// the Kerberos stand-in), then stops every process it started and prints
// the new lines of both logs. Exits 0 when the scenario ended as it must.
//
//   signin-road.exe [scenario]     default: success
//   signin-road.exe --list

#include <windows.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "RoadOutput.h"
#include "Scenarios.h"
#include "Settings.h"
#include "StackPieces.h"
#include "UniqueHandle.h"

using namespace road;

namespace {

constexpr DWORD kReadyTimeoutMs = 60000;
constexpr DWORD kLogonUiTimeoutMs = 300000;
constexpr DWORD kStopGraceMs = 10000;

std::wstring ProgramFolder() {
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring path(exe);
    return path.substr(0, path.find_last_of(L'\\') + 1);
}

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

// A log file's lines written since the road began.
class LogMark {
public:
    explicit LogMark(const wchar_t* tag) : tag_(tag), start_(Read().size()) {}
    void PrintNewLines() const {
        const std::string text = Read();
        Plain("---- new lines of " + Utf8(tag_) + ".log ----");
        if (text.size() <= start_) {
            Plain("(none)");
            return;
        }
        std::string fresh = text.substr(start_);
        if (!fresh.empty() && fresh.back() == '\n') fresh.pop_back();
        Plain(fresh);
    }

private:
    std::string Read() const { return ReadLogFile(tag_); }
    const std::wstring tag_;
    const size_t start_;
};

// The scenario's sign-in settings, in place for the road and removed after it.
class SignInSettings {
public:
    explicit SignInSettings(const Scenario& s) {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSmartCardKeyPath);
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSmartCardKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            key_.put(), nullptr) != ERROR_SUCCESS) {
            return;
        }
        ok_ = Dword(L"Enabled", 1) && Dword(kFidoGateValue, s.fidoGate ? 1 : 0) &&
              Text(kFidoServerUrlValue, L"https://enroll.corp.example.com") &&
              Text(kFidoRpIdValue, L"corp.example.com") &&
              (s.containerUpn.empty() || Text(kContainerUpnValue, s.containerUpn));
    }
    ~SignInSettings() {
        key_.reset();
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSmartCardKeyPath);
    }
    bool Ok() const { return ok_; }

private:
    bool Dword(const wchar_t* name, DWORD value) {
        return RegSetValueExW(key_.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                              sizeof value) == ERROR_SUCCESS;
    }
    bool Text(const wchar_t* name, const std::wstring& value) {
        return RegSetValueExW(key_.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }
    seldorn::UniqueRegKey key_;
    bool ok_ = false;
};

ChildProcess::LineSink Relay(const std::string& who) {
    return [who](const std::string& line) { Step(who + " | " + line); };
}
// LogonUI's part stamps its own lines with the road's clock.
ChildProcess::LineSink RelayAsIs() {
    return [](const std::string& line) { Plain(line); };
}

bool StartAndWait(ChildProcess& child, const std::wstring& commandLine, const std::wstring& folder,
                  const std::function<bool(const std::string&)>& ready) {
    DWORD error = 0;
    if (!child.Start(commandLine, folder, error)) {
        Step("road: " + child.Name() + " did not start (" + std::to_string(error) + ")");
        return false;
    }
    if (ready && !child.WaitForLine(ready, kReadyTimeoutMs)) {
        Step("road: " + child.Name() + " did not say it is ready");
        return false;
    }
    Step("road: " + child.Name() + " is ready");
    return true;
}

bool StopChild(ChildProcess& child) {
    if (!child.Running()) return true;
    const bool clean = child.Stop(kStopGraceMs);
    Step("road: " + child.Name() + (clean ? " stopped" : " did not stop in time and was ended"));
    return clean;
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
        if (!settings.Ok() || !registration.Ok()) {
            Step("road: the settings or the smart card stack could not be registered");
            return 1;
        }
        Step(std::string("road: sign-in settings written (FidoGate=") + (s.fidoGate ? "1" : "0") +
             "), smart card CSP and card type registered");

        ChildProcess driverHost("driver host", Relay("driver host"));
        ChildProcess cardService("card service", Relay("card service"));
        bool started = StartAndWait(driverHost, DriverHostCommand(folder), folder, DriverHostReady());
        if (started && s.service != CardService::Down) {
            started = StartAndWait(cardService, CardServiceCommand(folder, s), folder, CardServiceReady());
        } else if (started) {
            Step("road: the card service is not started (it is down in this scenario)");
        }

        if (started) {
            ChildProcess logonUi("LogonUI", RelayAsIs());
            DWORD error = 0;
            if (!logonUi.Start(Quoted(folder + L"logonui-demo.exe") + L" " + Wide(s.name), folder, error)) {
                Step("road: LogonUI's part did not start (" + std::to_string(error) + ")");
                asExpected = false;
            } else if (!logonUi.WaitForExit(kLogonUiTimeoutMs)) {
                Step("road: LogonUI's part did not end in time");
                logonUi.Stop(0);
                asExpected = false;
            } else {
                logonUi.Stop(0);  // joins its output
                asExpected = logonUi.ExitCode() == 0;
            }
            if (s.service != CardService::Down) {
                const bool disarmed = CardServiceWasDisarmed(cardService);
                Step(std::string("road: the card service ") + (disarmed ? "was" : "was not") +
                     " told to disarm after the attempt");
                if (disarmed != s.expectDisarm) asExpected = false;
            }
        } else {
            asExpected = false;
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
    const Scenario* scenario = FindScenario(name);
    if (!scenario) {
        std::fprintf(stderr, "unknown scenario '%s'; signin-road.exe --list names them\n", name.c_str());
        return 2;
    }
    return RunRoad(*scenario);
}
