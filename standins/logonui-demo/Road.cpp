#include "Road.h"

#include "RoadOutput.h"
#include "Settings.h"

namespace road {

std::wstring ProgramFolder() {
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring path(exe);
    // Keeps everything through the last backslash: C:\demo\road.exe gives C:\demo\. With no
    // backslash, npos + 1 wraps to 0 and the result is empty.
    return path.substr(0, path.find_last_of(L'\\') + 1);
}

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

// The log is read through tag_, not the moved-from parameter, so tag_ must stay declared before
// start_ in the class.
LogMark::LogMark(std::wstring tag) : tag_(std::move(tag)), start_(ReadLogFile(tag_).size()) {}

std::string LogMark::NewText() const {
    const std::string text = ReadLogFile(tag_);
    // The mark is a byte count: with start_ at 100 and a log of 140 bytes, the last 40 come back.
    // A log that has not grown gives an empty string.
    return text.size() > start_ ? text.substr(start_) : std::string();
}

void LogMark::PrintNewLines() const {
    std::string fresh = NewText();
    Plain("---- new lines of " + Utf8(tag_) + ".log ----");
    if (!fresh.empty() && fresh.back() == '\n') fresh.pop_back();
    Plain(fresh.empty() ? "(none)" : fresh);
}

SignInSettings::SignInSettings(const Scenario& s) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSmartCardKeyPath);
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSmartCardKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key_.put(),
                        nullptr) != ERROR_SUCCESS) {
        return;
    }
    // The chain stops at the first write that fails. An empty containerUpn writes no value and
    // still counts as success.
    ok_ = Dword(L"Enabled", 1) && Dword(kFidoGateValue, s.fidoGate ? 1 : 0) &&
          Text(kFidoServerUrlValue, L"https://enroll.corp.example.com") && Text(kFidoRpIdValue, L"corp.example.com") &&
          (s.containerUpn.empty() || Text(kContainerUpnValue, s.containerUpn));
}

SignInSettings::~SignInSettings() {
    // A deleted key lingers until its last handle closes, so this handle goes first.
    key_.reset();
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSmartCardKeyPath);
}

bool SignInSettings::Dword(const wchar_t* name, DWORD value) {
    return RegSetValueExW(key_.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) ==
           ERROR_SUCCESS;
}

bool SignInSettings::Text(const wchar_t* name, const std::wstring& value) {
    // The size is in bytes and includes the terminating null: 16 characters are stored as 34
    // bytes.
    return RegSetValueExW(key_.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

namespace {

// The DLLs of the road's domain, loaded before Wine's own.
constexpr const wchar_t* kDomainDlls[] = {L"netapi32", L"secur32"};

std::wstring OverridesKeyPath() {
    return std::wstring(L"Software\\Wine\\AppDefaults\\") + kLogonUiProgram + L"\\DllOverrides";
}

void RemoveDomainOverrides() {
    const std::wstring path = OverridesKeyPath();
    seldorn::UniqueRegKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_SET_VALUE, key.put()) == ERROR_SUCCESS) {
        for (const wchar_t* dll : kDomainDlls) RegDeleteValueW(key.get(), dll);
    }
    key.reset();
    // The keys go too when nothing else is left in them.
    RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str());
    // Cutting at the last backslash leaves the program's own key. It comes second because
    // RegDeleteKeyW refuses a key that still has subkeys.
    RegDeleteKeyW(HKEY_CURRENT_USER, path.substr(0, path.rfind(L'\\')).c_str());
}

}  // namespace

DomainForLogonUi::DomainForLogonUi(bool reachable) {
    // Overrides left by an earlier run would otherwise still apply when the domain is meant to be
    // unreachable.
    RemoveDomainOverrides();
    if (!reachable) {
        ok_ = true;
        return;
    }
    seldorn::UniqueRegKey key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, OverridesKeyPath().c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                        key.put(), nullptr) != ERROR_SUCCESS) {
        return;
    }
    static const wchar_t kNativeFirst[] = L"native,builtin";
    ok_ = true;
    for (const wchar_t* dll : kDomainDlls) {
        ok_ = ok_ && RegSetValueExW(key.get(), dll, 0, REG_SZ, reinterpret_cast<const BYTE*>(kNativeFirst),
                                    sizeof kNativeFirst) == ERROR_SUCCESS;
    }
}

DomainForLogonUi::~DomainForLogonUi() { RemoveDomainOverrides(); }

ChildProcess::LineSink Relay(const std::string& who) {
    return [who](const std::string& line) { Step(who + " | " + line); };
}

bool StartAndWait(ChildProcess& child, const std::wstring& commandLine, const std::wstring& folder,
                  const std::function<bool(const std::string&)>& ready) {
    DWORD error = 0;
    if (!child.Start(commandLine, folder, error)) {
        Step("road: " + child.Name() + " did not start (" + std::to_string(error) + ")");
        return false;
    }
    // An empty ready skips the wait. After a failed wait the child is not stopped here; that is
    // left to the caller.
    if (ready && !child.WaitForLine(ready, kReadyTimeoutMs)) {
        Step("road: " + child.Name() + " did not say it is ready");
        return false;
    }
    Step("road: " + child.Name() + " is ready");
    return true;
}

bool StopChild(ChildProcess& child, DWORD graceMs) {
    const bool wasRunning = child.Running();
    child.Stop(graceMs);
    const std::string fault = child.EndingFault();
    if (!fault.empty()) Step("road: " + fault);
    else if (wasRunning) Step("road: " + child.Name() + " stopped");
    return fault.empty();
}

}  // namespace road
