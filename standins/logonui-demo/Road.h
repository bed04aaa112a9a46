#pragma once
// The pieces of one run of the road that the demo and the benchmark share:
// the folder of the road's programs, the scenario's sign-in settings, the
// domain as LogonUI's part meets it, the log tails, and starting and stopping
// the stack's processes.

#include <windows.h>

#include <functional>
#include <string>

#include "ChildProcess.h"
#include "Scenarios.h"
#include "UniqueHandle.h"

namespace road {

inline constexpr DWORD kReadyTimeoutMs = 60000;
inline constexpr DWORD kStopGraceMs = 10000;

// The folder of the running program, with its trailing backslash.
std::wstring ProgramFolder();
std::wstring Quoted(const std::wstring& text);

// A log file's lines written since the object was made.
class LogMark {
public:
    explicit LogMark(std::wstring tag);
    std::string NewText() const;
    void PrintNewLines() const;

private:
    const std::wstring tag_;
    const size_t start_;
};

// The scenario's sign-in settings under HKLM\SOFTWARE\Seldorn\SmartCard, in
// place for the life of the object and removed after it.
class SignInSettings {
public:
    explicit SignInSettings(const Scenario& s);
    ~SignInSettings();
    SignInSettings(const SignInSettings&) = delete;
    SignInSettings& operator=(const SignInSettings&) = delete;
    bool Ok() const { return ok_; }

private:
    bool Dword(const wchar_t* name, DWORD value);
    bool Text(const wchar_t* name, const std::wstring& value);
    seldorn::UniqueRegKey key_;
    bool ok_ = false;
};

// LogonUI's part, the program that loads Quessant.dll.
inline constexpr wchar_t kLogonUiProgram[] = L"logonui-demo.exe";

// The domain as LogonUI's part meets it, for the life of the object. When
// the domain is reachable, Wine's DLL overrides of that one program (under
// HKCU\Software\Wine\AppDefaults) load the road's netapi32.dll and
// secur32.dll beside it, which answer as the domain's controller; else the
// overrides are removed and the program gets Wine's own domain functions,
// which find no domain. Removed after it either way.
class DomainForLogonUi {
public:
    explicit DomainForLogonUi(bool reachable);
    ~DomainForLogonUi();
    DomainForLogonUi(const DomainForLogonUi&) = delete;
    DomainForLogonUi& operator=(const DomainForLogonUi&) = delete;
    bool Ok() const { return ok_; }

private:
    bool ok_ = false;
};

// Relays a child's lines as road steps, "who | line".
ChildProcess::LineSink Relay(const std::string& who);
// Starts the child and waits until ready(line) (none: at once); says why not.
bool StartAndWait(ChildProcess& child, const std::wstring& commandLine, const std::wstring& folder,
                  const std::function<bool(const std::string&)>& ready);
// Stops a child (one that already ended too) and reads how it ended: false,
// with a step that names it, when it had to be ended or ended with a status
// other than 0.
bool StopChild(ChildProcess& child, DWORD graceMs = kStopGraceMs);

}  // namespace road
