// LogonUI's part of the whole sign-in road: loads the built Quessant.dll as
// LogonUI does, drives the logon scenario with a user array of one domain
// user and one local user, selects a tile, waits for its domain probe's
// report, types the PIN, clicks Sign In (the asynchronous path, as LogonUI
// takes it with an events sink), waits for CredentialsChanged, collects the
// serialization, hands it to the Kerberos stand-in and passes the status to
// ReportResult. Prints what the tile shows on the way; exits 0 when the
// scenario ended as it must.
//
//   logonui-demo.exe <scenario>

#include <windows.h>
#include <objbase.h>

#include <CredentialProvider.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FieldTable.h"
#include "KerberosStandin.h"
#include "LogonUiStandin.h"
#include "Module.h"
#include "PlixoraStandin.h"
#include "RoadOutput.h"
#include "Scenarios.h"
#include "SecureWipe.h"

using namespace road;

namespace {

constexpr UINT_PTR kAdviseContext = 0x5E1D;
constexpr DWORD kSignInTimeoutMs = 180000;  // provisioning may take 120 s of the card service
constexpr DWORD kProbeReportTimeoutMs = 30000;

// TileScreen::Showed() compares whole strings, so this must equal the tile's text character for
// character, dash included.
const wchar_t kDomainWarning[] =
    L"This PC cannot reach the domain \u2014 check its network or VPN connection. Your security key is "
    L"fine, but signing in needs a domain controller.";

template <typename T>
void ReleaseIf(T*& p) {
    // Takes the pointer by reference and clears it, so a second call on the same pointer does
    // nothing.
    if (p) p->Release();
    p = nullptr;
}

std::string Hex(ULONG value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", value);
    return text;
}

// The Kinterra log as it grows, to see the sign-in worker end without a credential.
class LogTail {
public:
    // Remembers the log's length now, so a tail has to be made before the action whose lines it is
    // to catch.
    LogTail() : start_(Text().size()) {}
    bool Contains(const std::string& needle) const { return !LineWith(needle).empty(); }
    // The first new line that holds needle, from needle on; empty when none.
    std::string LineWith(const std::string& needle) const {
        const std::string text = Text();
        // The search starts at start_, so older lines with the same words do not match. A log no
        // longer than at the start gives an empty answer.
        const size_t at = text.size() > start_ ? text.find(needle, start_) : std::string::npos;
        if (at == std::string::npos) return std::string();
        const size_t end = text.find_first_of("\r\n", at);
        return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }

private:
    static std::string Text() { return ReadLogFile(L"Kinterra"); }
    size_t start_;
};

// Pumps LogonUI's messages until done() or the time runs out.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    // Log lines and worker results post no window message, so the wait below lasts at most 50 ms
    // before done() is asked again. Messages must be dispatched meanwhile because this thread is a
    // single-threaded apartment, which receives COM calls from other threads through its queue. A
    // done() that is never true makes this a plain delay that still pumps.
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (!done()) {
        if (GetTickCount64() >= deadline) return false;
        // MWMO_INPUTAVAILABLE makes the wait return for messages that are already in the queue,
        // even if an earlier peek has seen them.
        MsgWaitForMultipleObjectsEx(0, nullptr, 50, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    return true;
}

// What the selected tile shows, line by line as LogonUI would draw it.
class TileScreen {
public:
    explicit TileScreen(logonui_standin::RecordingCredentialEvents* events) {
        // The callback keeps a bare this, so the screen must outlive the event calls.
        // LogonUi::TearDown() unadvises the tile before the members, screen_ among them, are
        // destroyed.
        events->OnCall([this](const logonui_standin::EventCall& call) { Show(call); });
    }
    std::wstring StatusLine() const {
        std::lock_guard<std::mutex> guard(lock_);
        return status_;
    }
    std::vector<std::wstring> PickerRows() const {
        std::lock_guard<std::mutex> guard(lock_);
        return rows_;
    }
    // Whether the status line read text at any time.
    bool Showed(const std::wstring& text) const {
        // Looks through the whole history, not just the present line, because a warning may since
        // have been replaced by another status text.
        std::lock_guard<std::mutex> guard(lock_);
        for (const std::wstring& line : shown_)
            if (line == text) return true;
        return false;
    }

private:
    // Each branch changes the lists under lock_ but prints after letting it go, so slow output
    // never holds up a reader of the screen.
    void Show(const logonui_standin::EventCall& call) {
        using logonui_standin::EventMethod;
        if (call.method == EventMethod::SetFieldString && call.fieldId == SFI_STATUS_TEXT) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                // A repeated text is dropped: the calls "A", "A", "B" leave "A", "B" in shown_. An
                // empty text is recorded, since it clears the line, but not printed.
                if (call.text == status_) return;
                status_ = call.text;
                shown_.push_back(call.text);
            }
            if (!call.text.empty()) Step(L"tile: " + call.text);
        } else if (call.method == EventMethod::AppendFieldComboBoxItem && call.fieldId == SFI_ACCOUNT) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                rows_.push_back(call.text);
            }
            Step(L"tile: account picker row '" + call.text + L"'");
        } else if (call.method == EventMethod::DeleteFieldComboBoxItem && call.fieldId == SFI_ACCOUNT) {
            std::lock_guard<std::mutex> guard(lock_);
            // Removing the row keeps rows_ in step with the combo box, so an index into
            // PickerRows() is also the index that SetComboBoxSelectedValue() takes. An index past
            // the end is ignored.
            if (call.value < rows_.size()) rows_.erase(rows_.begin() + call.value);
        }
    }

    mutable std::mutex lock_;
    std::wstring status_;
    std::vector<std::wstring> shown_;
    std::vector<std::wstring> rows_;
};

void ScriptKey(const Scenario& s) {
    // Clears the script of an earlier run in this process first; otherwise its accounts could show
    // up in this one.
    PlixoraStandinReset();
    PlixoraStandinSetKeyPresent(s.keyPresent);
    // A scripted error comes with no statements, whatever accounts the scenario lists.
    PlixoraStandinSetBeginResult(s.keyError, s.keyError == 0 ? s.keyAccounts.size() : 0);
    // The two values differ in bit 0x04 alone, which is set when the scenario has the user
    // verified.
    PlixoraStandinSetFlags(s.userVerified ? 0x05 : 0x01);
    for (size_t i = 0; i < s.keyAccounts.size(); ++i) {
        const KeyAccount& a = s.keyAccounts[i];
        // The same filler goes into each statement; the accounts differ only in credential id,
        // secret and names.
        const std::vector<uint8_t> authData(37, 0xAD), signature(70, 0x51);
        PlixoraStandinSetStatement(i, 0, a.credentialId, authData, signature, a.hmacSecret, a.userName,
                                   a.displayName);
    }
}

// Times of one successful run, for the benchmark (seconds on the road's clock).
struct RunTimes {
    double click = 0;       // the last Sign In click
    double collected = 0;   // LogonUI holds the serialization
    double verified = 0;    // Kerberos verified the card's signature
    std::vector<kerberos_standin::Step> kerberos;
    std::string logText;    // the Kinterra lines from the click to the collection
    // Set only when the Kerberos status is 0; PrintBenchmark() leaves out runs without it.
    bool complete = false;
};

// One sign-in from loading the DLL to unloading it. Run() calls the private steps in order, each
// building on the members the one before has filled, and stops the setup at the first that fails.
// The COM pointers are raw references owned by this object; TearDown() releases whatever was
// reached, so a step may return early without cleaning them up. An object serves one run.
class LogonUi {
public:
    LogonUi(const Scenario& s, RunTimes* times) : s_(s), times_(times) {}
    ~LogonUi() { TearDown(); }

    bool Run();

private:
    bool Load();
    bool CreateProvider();
    bool Enumerate();
    bool SelectTile();
    bool SignIn();
    bool WaitForWorker(size_t changesBefore, const LogTail& log);
    bool Collect(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& cpcs);
    LONG Kerberos(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& cpcs);
    void Report(LONG status);
    bool Verdict(bool collected, LONG status);
    bool DomainAsExpected();
    void TearDown();

    const Scenario& s_;
    // Null unless several runs are being timed.
    RunTimes* times_;
    // Made with the object, so it covers the provider's log for the whole run, while SelectTile()
    // and SignIn() make shorter tails for single events.
    const LogTail runLog_;
    std::string probeReport_;
    size_t logAtClick_ = 0;
    HMODULE dll_ = nullptr;
    IClassFactory* factory_ = nullptr;
    ICredentialProvider* provider_ = nullptr;
    logonui_standin::StandinUserArray* users_ = nullptr;
    logonui_standin::CountingProviderEvents* providerEvents_ = nullptr;
    logonui_standin::RecordingCredentialEvents* tileEvents_ = nullptr;
    std::unique_ptr<TileScreen> screen_;
    // Each entry holds the reference that GetCredentialAt() handed out.
    std::vector<ICredentialProviderCredential*> tiles_;
    // Borrowed from tiles_ without a reference of its own, so it must be cleared before the tiles
    // are released.
    ICredentialProviderCredential* selected_ = nullptr;
    bool advisedTile_ = false;
    bool workerFailed_ = false;
};

bool LogonUi::Load() {
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring path(exe);
    // Replaces the program's own name: C:\road\logonui-demo.exe becomes C:\road\Quessant.dll. The
    // full path matters, because LOAD_WITH_ALTERED_SEARCH_PATH then looks for the DLL's own
    // dependencies in that directory.
    path = path.substr(0, path.find_last_of(L'\\') + 1) + L"Quessant.dll";
    dll_ = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!dll_) {
        Step("LogonUI: Quessant.dll did not load (" + std::to_string(GetLastError()) + ")");
        return false;
    }
    using GetClassObjectFn = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
    auto getClassObject =
        reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(dll_, "DllGetClassObject")));
    // A missing export is turned into a failure code, so factory_ is never used while null.
    const HRESULT hr = getClassObject ? getClassObject(CLSID_CProvider, IID_IClassFactory,
                                                       reinterpret_cast<void**>(&factory_))
                                      : E_NOINTERFACE;
    Step("LogonUI: loaded Quessant.dll, DllGetClassObject " + Hex(static_cast<ULONG>(hr)));
    return SUCCEEDED(hr);
}

bool LogonUi::CreateProvider() {
    HRESULT hr = factory_->CreateInstance(nullptr, IID_ICredentialProvider, reinterpret_cast<void**>(&provider_));
    if (FAILED(hr)) return false;
    // The scenario and the users go in before Enumerate() asks for tiles, since both decide which
    // tiles the provider offers.
    hr = provider_->SetUsageScenario(CPUS_LOGON, 0);
    Step("LogonUI: provider created, logon scenario " + Hex(static_cast<ULONG>(hr)));
    if (FAILED(hr)) return false;

    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    GetComputerNameExW(ComputerNameNetBIOS, computer, &size);
    auto* domainUser = new logonui_standin::StandinUser(kDomainUserSid, kDomainUser);
    auto* localUser = new logonui_standin::StandinUser(kLocalUserSid, std::wstring(computer) + L"\\" + kLocalUserName);
    users_ = new logonui_standin::StandinUserArray({domainUser, localUser});
    // This method's own references end here; only users_ is kept, and TearDown() releases it.
    domainUser->Release();
    localUser->Release();
    // A provider that does not take a user array fails the run here.
    ICredentialProviderSetUserArray* setArray = nullptr;
    hr = provider_->QueryInterface(IID_ICredentialProviderSetUserArray, reinterpret_cast<void**>(&setArray));
    if (SUCCEEDED(hr)) {
        hr = setArray->SetUserArray(users_);
        setArray->Release();
    }
    Step(std::string("LogonUI: user array set (") + Utf8(kDomainUser) + ", " + Utf8(computer) + "\\" +
         Utf8(kLocalUserName) + ") " + Hex(static_cast<ULONG>(hr)));
    if (FAILED(hr)) return false;

    // WaitForWorker() counts the changes this object records, so without a successful Advise no
    // sign-in could be seen to end.
    providerEvents_ = new logonui_standin::CountingProviderEvents();
    hr = provider_->Advise(providerEvents_, kAdviseContext);
    return SUCCEEDED(hr);
}

bool LogonUi::Enumerate() {
    DWORD fields = 0;
    provider_->GetFieldDescriptorCount(&fields);
    // Fetches each descriptor as LogonUI would and drops it. Label and descriptor are separate
    // allocations that the caller has to free, the label first, as its pointer lies in the
    // descriptor.
    for (DWORD i = 0; i < fields; ++i) {
        CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* d = nullptr;
        if (SUCCEEDED(provider_->GetFieldDescriptorAt(i, &d)) && d) {
            CoTaskMemFree(d->pszLabel);
            CoTaskMemFree(d);
        }
    }
    DWORD count = 0, defaultIndex = 0;
    BOOL autoLogon = FALSE;
    HRESULT hr = provider_->GetCredentialCount(&count, &defaultIndex, &autoLogon);
    if (FAILED(hr)) return false;
    for (DWORD i = 0; i < count; ++i) {
        ICredentialProviderCredential* tile = nullptr;
        if (FAILED(provider_->GetCredentialAt(i, &tile))) return false;
        // Stored at once, so that TearDown() releases it even if a later tile fails.
        tiles_.push_back(tile);
        LPWSTR title = nullptr, sid = nullptr;
        tile->GetStringValue(SFI_TITLE, &title);
        ICredentialProviderCredential2* tile2 = nullptr;
        // A tile without this interface, or one that gives no SID, leaves sid null and counts as
        // the "Other user" tile below.
        if (SUCCEEDED(tile->QueryInterface(IID_ICredentialProviderCredential2, reinterpret_cast<void**>(&tile2)))) {
            tile2->GetUserSid(&sid);
            tile2->Release();
        }
        const bool isDomainUser = sid && std::wstring(sid) == kDomainUserSid;
        const bool isOther = !sid;
        Step(L"LogonUI: tile " + std::to_wstring(i) + L" '" + (title ? title : L"") + L"'" +
             (isOther ? L" (Other user)" : L""));
        // The first tile that fits wins: the one without a SID if the scenario asks for "Other
        // user", else the one with the domain user's SID.
        if (!selected_ && (s_.otherUserTile ? isOther : isDomainUser)) selected_ = tile;
        CoTaskMemFree(title);
        CoTaskMemFree(sid);
    }
    if (!selected_) Step("LogonUI: the tile to select is not there");
    return selected_ != nullptr;
}

bool LogonUi::SelectTile() {
    tileEvents_ = new logonui_standin::RecordingCredentialEvents();
    // The screen hooks into the events before Advise(), so that fields set during that call are
    // seen as well.
    screen_.reset(new TileScreen(tileEvents_));
    HRESULT hr = selected_->Advise(tileEvents_);
    advisedTile_ = SUCCEEDED(hr);
    BOOL autoLogon = FALSE;
    // Taken before SetSelected(), as the probe may report before that call returns.
    const LogTail log;
    if (SUCCEEDED(hr)) hr = selected_->SetSelected(&autoLogon);
    Step(s_.otherUserTile ? "person: selects the \"Other user\" tile" : "person: selects the tile of " +
                                                                            Utf8(kDomainUser));
    // Let the watcher show its key prompt and report the domain probe, as the
    // person would see the tile before typing.
    PumpUntil([] { return false; }, 1200);
    const char kProbeReport[] = "domain probe: ";
    // A missing report does not stop the sign-in; probeReport_ stays empty and DomainAsExpected()
    // judges it at the end.
    if (PumpUntil([&] { return log.Contains(kProbeReport); }, kProbeReportTimeoutMs)) {
        probeReport_ = log.LineWith(kProbeReport);
        Step("provider log: " + probeReport_);
    } else {
        Step("LogonUI: the tile's domain probe did not report in " + std::to_string(kProbeReportTimeoutMs / 1000) +
             " s");
    }
    // Widens byte by byte, which is right only for a PIN of ASCII characters.
    const std::wstring pin(s_.pin.begin(), s_.pin.end());
    if (SUCCEEDED(hr)) hr = selected_->SetStringValue(SFI_PIN, pin.c_str());
    // Only the length is printed, never the PIN: "1234" shows as 4 digits. hr may also stem from
    // Advise() or SetSelected(), in which case the PIN was not set at all.
    Step("person: types the PIN (" + std::to_string(pin.size()) + " digits)" +
         (SUCCEEDED(hr) ? std::string() : ", refused " + Hex(static_cast<ULONG>(hr))));
    return SUCCEEDED(hr);
}

// The worker's end: CredentialsChanged, or its line saying that it produced
// no credential (log: taken before the click, as a fast worker may be done
// before GetSerialization returns).
bool LogonUi::WaitForWorker(size_t changesBefore, const LogTail& log) {
    workerFailed_ = false;
    const bool ended = PumpUntil(
        [&] {
            // Checked before the log, so a recorded change wins. Comparing with the count from
            // before the click keeps changes of an earlier click from ending this wait.
            if (providerEvents_->Changes().size() > changesBefore) return true;
            // This text has to match the provider's log line; if they drift apart, a failed
            // sign-in is noticed only when the time runs out.
            workerFailed_ = log.Contains("async submit: no credential produced");
            return workerFailed_;
        },
        kSignInTimeoutMs);
    if (!ended) Step("LogonUI: the sign-in did not end in " + std::to_string(kSignInTimeoutMs / 1000) + " s");
    else if (!workerFailed_) Step("LogonUI: CredentialsChanged");
    return ended;
}

// Answers true only when a worker ended with CredentialsChanged, so that Collect() has something
// to fetch. Any other response than "not finished", a time-out or a worker's failure without a
// choice to make answers false.
bool LogonUi::SignIn() {
    // The second round is for scenarios where the key holds several accounts: the first click then
    // ends without a credential but fills the picker.
    for (int click = 0; click < 2; ++click) {
        CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response = CPGSR_NO_CREDENTIAL_FINISHED;
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cpcs = {};
        LPWSTR text = nullptr;
        CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
        // Both the count and the log position are taken before the click, for a worker that is
        // done before GetSerialization() returns.
        const size_t changes = providerEvents_->Changes().size();
        const LogTail log;
        Step("person: clicks Sign In");
        // A second click overwrites these, so the benchmark leaves out the time spent on the
        // picker.
        if (times_) {
            times_->click = SecondsSinceStart();
            logAtClick_ = ReadLogFile(L"Kinterra").size();
        }
        const HRESULT hr = selected_->GetSerialization(&response, &cpcs, &text, &icon);
        CoTaskMemFree(text);
        Step("LogonUI: GetSerialization " + Hex(static_cast<ULONG>(hr)) + ", response " + std::to_string(response) +
             (response == CPGSR_NO_CREDENTIAL_NOT_FINISHED ? " (not finished: the sign-in runs on a worker)" : ""));
        if (FAILED(hr) || response != CPGSR_NO_CREDENTIAL_NOT_FINISHED) return false;
        if (!WaitForWorker(changes, log)) return false;
        if (!workerFailed_) return true;
        // The account picker: the person picks a row and clicks Sign In again.
        const std::vector<std::wstring> rows = screen_->PickerRows();
        // A choice needs at least two rows. With rows A, B, C and pickRow 1 the person picks B; a
        // pickRow of 3 is out of range and ends the sign-in.
        if (click == 0 && rows.size() > 1 && s_.pickRow < rows.size()) {
            selected_->SetComboBoxSelectedValue(SFI_ACCOUNT, s_.pickRow);
            Step(L"person: picks '" + rows[s_.pickRow] + L"'");
            continue;
        }
        return false;
    }
    return false;
}

bool LogonUi::Collect(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& cpcs) {
    DWORD count = 0, defaultIndex = 0;
    BOOL autoLogon = FALSE;
    provider_->GetCredentialCount(&count, &defaultIndex, &autoLogon);
    // After CredentialsChanged the provider must name a default tile and ask for auto-logon. The
    // index check also covers an empty list and the "no default" index, which is the largest
    // DWORD.
    if (!autoLogon || defaultIndex >= count) {
        Step("LogonUI: no default tile with auto-logon after CredentialsChanged");
        return false;
    }
    ICredentialProviderCredential* tile = nullptr;
    if (FAILED(provider_->GetCredentialAt(defaultIndex, &tile))) return false;
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response = CPGSR_NO_CREDENTIAL_FINISHED;
    LPWSTR text = nullptr;
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
    // Asks the default tile, which need not be the pointer in selected_. This call must return the
    // finished credential, where the one after the click returned "not finished".
    const HRESULT hr = tile->GetSerialization(&response, &cpcs, &text, &icon);
    // GetCredentialAt() gave a reference of its own, apart from those in tiles_.
    tile->Release();
    CoTaskMemFree(text);
    if (times_) {
        times_->collected = SecondsSinceStart();
        const std::string log = ReadLogFile(L"Kinterra");
        // Keeps the lines written since the last click only, so the marks of an earlier click
        // cannot be mistaken for this one's.
        if (log.size() > logAtClick_) times_->logText = log.substr(logAtClick_);
    }
    const bool ours = IsEqualGUID(cpcs.clsidCredentialProvider, CLSID_CProvider);
    Step("LogonUI: collected " + std::to_string(cpcs.cbSerialization) + " bytes for package " +
         std::to_string(cpcs.ulAuthenticationPackage) + (ours ? ", from this provider" : ", from ANOTHER class id"));
    // On false cpcs may still hold a buffer, which Run() then frees.
    return SUCCEEDED(hr) && response == CPGSR_RETURN_CREDENTIAL_FINISHED && cpcs.rgbSerialization && ours;
}

LONG LogonUi::Kerberos(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& cpcs) {
    if (s_.kerberosDelayMs) {
        Step("domain: slow to answer; Kerberos reaches the card only after " +
             std::to_string(s_.kerberosDelayMs / 1000) + " s, when the card service's idle time-out has closed the card's sign gate");
        // Pumps rather than sleeps, so the provider's calls and messages are still served during
        // the delay.
        PumpUntil([] { return false; }, s_.kerberosDelayMs);
    }
    kerberos_standin::LogonReport report;
    report.onStep = [](const kerberos_standin::Step& step) {
        char ms[32];
        std::snprintf(ms, sizeof ms, " (%.1f ms)", step.milliseconds);
        Step("Kerberos: " + step.text + ms);
    };
    // Collect() has made sure that the buffer is not null. The steps are printed through onStep as
    // they happen and stay in report.steps for the benchmark.
    const LONG status = kerberos_standin::CertificateLogonStatus(cpcs.rgbSerialization, cpcs.cbSerialization, &report);
    if (times_) {
        times_->verified = SecondsSinceStart();
        times_->kerberos = report.steps;
        times_->complete = status == 0;
    }
    Step("Kerberos: " + (status == 0 ? std::string("logon succeeded") : "logon refused: " + report.failure) +
         " -> status " + Hex(static_cast<ULONG>(status)));
    // LogonUI owns the credential now.
    seldorn::SecureWipe(cpcs.rgbSerialization, cpcs.cbSerialization);
    // The wipe has to come before the free, after which the memory is no longer ours to write.
    // Clearing the pointer keeps the caller from using or freeing it again.
    CoTaskMemFree(cpcs.rgbSerialization);
    cpcs.rgbSerialization = nullptr;
    return status;
}

void LogonUi::Report(LONG status) {
    LPWSTR text = nullptr;
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
    // The returned text is dropped unread; Verdict() goes by the status line that the tile sets
    // through its events.
    const HRESULT hr = selected_->ReportResult(status, 0, &text, &icon);
    CoTaskMemFree(text);
    Step("LogonUI: ReportResult(" + Hex(static_cast<ULONG>(status)) + ") " + Hex(static_cast<ULONG>(hr)));
}

// The tile warned of an unreachable domain only when none answers, the
// provider's log foresaw LSA's refusal then, and the probe reported what the
// domain (or its absence) answers.
bool LogonUi::DomainAsExpected() {
    // All three checks run even after one has failed, so that the output names each difference.
    bool asExpected = true;
    const bool warned = screen_ && screen_->Showed(kDomainWarning);
    if (warned != s_.expectDomainWarning) {
        Step(std::string("result: NOT as expected - the tile ") + (warned ? "warned" : "did not warn") +
             " that this PC cannot reach the domain");
        asExpected = false;
    }
    // The log and the tile must agree: both are held against the same expectDomainWarning.
    const bool refusalForeseen = runLog_.Contains("expect LSA to refuse");
    if (refusalForeseen != s_.expectDomainWarning) {
        Step(std::string("result: NOT as expected - the log ") + (refusalForeseen ? "expects" : "does not expect") +
             " LSA to refuse");
        asExpected = false;
    }
    // A substring is enough, as the report may carry details that change from run to run.
    if (probeReport_.find(s_.expectedProbeReport) == std::string::npos) {
        Step("result: NOT as expected - the domain probe's report lacks '" + s_.expectedProbeReport + "'");
        asExpected = false;
    }
    return asExpected;
}

bool LogonUi::Verdict(bool collected, LONG status) {
    // DomainAsExpected() stands first so that && cannot skip it and its messages are printed in
    // any case.
    bool asExpected = DomainAsExpected() && collected == s_.expectCredential;
    // The status means something only if a credential was collected; otherwise it is just the 0
    // that Run() passes.
    if (collected && status != s_.expectedStatus) asExpected = false;
    const std::wstring shown = screen_ ? screen_->StatusLine() : std::wstring();
    // An empty expected text means that the scenario does not care what the tile reads.
    if (!s_.expectedTileText.empty() && shown != s_.expectedTileText) asExpected = false;
    Step(L"result: the tile reads '" + shown + L"'");
    if (!asExpected) {
        Step(std::string("result: NOT as expected - ") + (s_.expectCredential ? "a credential" : "no credential") +
             (s_.expectCredential ? ", Kerberos status " + Hex(static_cast<ULONG>(s_.expectedStatus)) : std::string()) +
             ", the tile reading '" + Utf8(s_.expectedTileText) + "'");
    }
    return asExpected;
}

bool LogonUi::Run() {
    // The key is scripted before the DLL is loaded, so the provider never sees an unscripted or
    // older key.
    ScriptKey(s_);
    // A failed setup prints a verdict for the record but counts as a failure whatever the scenario
    // expects.
    if (!Load() || !CreateProvider() || !Enumerate() || !SelectTile()) {
        Verdict(false, 0);
        return false;
    }
    const bool finished = SignIn();
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cpcs = {};
    const bool collected = finished && !workerFailed_ && Collect(cpcs);
    LONG status = 0;
    if (collected) {
        // Kerberos() consumes the buffer, and its status must reach the tile through Report()
        // before Verdict() reads the status line.
        status = Kerberos(cpcs);
        Report(status);
    } else if (cpcs.rgbSerialization) {
        CoTaskMemFree(cpcs.rgbSerialization);
    }
    return Verdict(collected, status);
}

// Goes backwards through the setup: the selected tile, the other tiles, the provider, the factory,
// our own event and user objects, and the DLL last, since releasing a provider object runs code in
// it.
void LogonUi::TearDown() {
    if (selected_) {
        selected_->SetDeselected();
        if (advisedTile_) selected_->UnAdvise();
        selected_ = nullptr;
    }
    for (auto*& tile : tiles_) ReleaseIf(tile);
    tiles_.clear();
    if (provider_) provider_->UnAdvise();
    ReleaseIf(provider_);
    ReleaseIf(factory_);
    ReleaseIf(providerEvents_);
    ReleaseIf(tileEvents_);
    ReleaseIf(users_);
    if (dll_) {
        using CanUnloadFn = HRESULT(WINAPI*)();
        // Calling FreeLibrary while a thread still runs in the DLL would pull the code from under
        // it. So this waits up to 30 s for the DLL's consent and otherwise leaves it loaded.
        auto canUnload =
            reinterpret_cast<CanUnloadFn>(reinterpret_cast<void*>(GetProcAddress(dll_, "DllCanUnloadNow")));
        // The domain probe's thread may hold the DLL for a while yet.
        const bool unloadable = canUnload && PumpUntil([&] { return canUnload() == S_OK; }, 30000);
        Step(unloadable ? "LogonUI: DllCanUnloadNow S_OK, Quessant.dll unloaded"
                        : "LogonUI: Quessant.dll still in use, left loaded");
        if (unloadable) FreeLibrary(dll_);
        dll_ = nullptr;
    }
}


// Milliseconds since midnight of a log line's "YYYY-MM-DD HH:MM:SS.mmm" stamp.
bool LineTime(const std::string& line, double& ms) {
    int h = 0, m = 0, sec = 0, milli = 0;
    // The date and its space take 11 characters and the time 12, hence 23. "01:02:03.456" gives
    // 3723456. The date is not read, so results compare only within one day.
    if (line.size() < 23 || std::sscanf(line.c_str() + 11, "%2d:%2d:%2d.%3d", &h, &m, &sec, &milli) != 4) return false;
    ms = ((h * 60.0 + m) * 60.0 + sec) * 1000.0 + milli;
    return true;
}

// The time of the first line of text that holds needle.
bool MarkTime(const std::string& text, const char* needle, double& ms) {
    const size_t at = text.find(needle);
    if (at == std::string::npos) return false;
    // Goes back from the match to the start of its line, where the stamp is; without a newline
    // before it, that is the start of the text.
    const size_t start = text.rfind('\n', at);
    return LineTime(text.substr(start == std::string::npos ? 0 : start + 1), ms);
}

// One row of a benchmark table, with one value for each run that reached it.
struct Phase {
    std::string name;
    std::vector<double> ms;
};

void AddPhase(std::vector<Phase>& phases, size_t index, const std::string& name, double ms) {
    // The index fixes the row's place, so the same step of different runs lands in one row. Rows
    // skipped by the resize stay empty and are not printed.
    if (phases.size() <= index) phases.resize(index + 1);
    phases[index].name = name;
    phases[index].ms.push_back(ms);
}

void PrintPhases(const std::string& title, const std::vector<Phase>& phases) {
    // The shares are parts of this table's sum over all runs. Rows with 100 and 300 ms and with
    // 600 ms make 1000 in total: the first has mean 200, min 100, max 300 and share 40 %.
    double total = 0;
    for (const Phase& p : phases)
        for (double v : p.ms) total += v;
    Plain(title);
    for (const Phase& p : phases) {
        if (p.ms.empty()) continue;
        double sum = 0, lo = p.ms[0], hi = p.ms[0];
        for (double v : p.ms) {
            sum += v;
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
        char line[256];
        // A total of 0 prints a share of 0 instead of dividing by it.
        std::snprintf(line, sizeof line, "  %-58s mean %8.1f ms  min %8.1f  max %8.1f  share %5.1f %%", p.name.c_str(),
                      sum / double(p.ms.size()), lo, hi, total > 0 ? 100.0 * sum / total : 0.0);
        Plain(line);
    }
}

// Sign In to the collected credential, split by the provider's own log lines;
// the serialization to the verified signature, split by the Kerberos steps.
void PrintBenchmark(const std::vector<RunTimes>& runs) {
    // The entries must stand in the order in which the provider logs them, because each phase is
    // the time since the mark before it.
    static const struct {
        const char* needle;
        const char* phase;  // from the previous mark to this one
    } marks[] = {
        {"sclogon: BuildCertificateLogon begin", "Sign In to the logon build (account checks, settings)"},
        {"sclogon: card ARMED", "key touch, challenge, account filter, arming"},
        {"sclogon: reader=", "reader, card and logon certificate through the stack"},
        {"sclogon: built KERB_CERTIFICATE_LOGON", "identity check, Kerberos package, packing"},
        {"async submit: credential ready", "tile check and hand-over to the worker's store"},
    };
    std::vector<Phase> signIn, kerberos;
    std::vector<double> signInTotal, kerberosTotal;
    size_t complete = 0;
    for (const RunTimes& r : runs) {
        if (!r.complete) continue;
        ++complete;
        signInTotal.push_back((r.collected - r.click) * 1000.0);
        kerberosTotal.push_back((r.verified - r.collected) * 1000.0);
        double previous = 0, clickMs = 0;
        bool ok = MarkTime(r.logText, "GetSerialization: enter", clickMs);
        previous = clickMs;
        for (size_t i = 0; ok && i < sizeof marks / sizeof marks[0]; ++i) {
            double at = 0;
            // A missing mark ends the split for this run. The phases already added stay in, so
            // rows can rest on different numbers of runs.
            if (!MarkTime(r.logText, marks[i].needle, at)) {
                ok = false;
                break;
            }
            AddPhase(signIn, i, marks[i].phase, at - previous);
            previous = at;
        }
        if (ok) {
            // Only durations are combined here, as the log and the road's clock need not share a
            // zero. With 2500 ms from click to collection and 2300 ms between the first and last
            // mark, 200 ms go to this phase.
            const double handed = previous - clickMs;
            AddPhase(signIn, sizeof marks / sizeof marks[0], "CredentialsChanged and LogonUI's collection",
                     (r.collected - r.click) * 1000.0 - handed);
        }
        for (size_t i = 0; i < r.kerberos.size(); ++i) {
            // Cuts the step's text at the first colon or bracket, so that details after it stay
            // out of the row's name; a text with neither is used whole.
            std::string name = r.kerberos[i].text.substr(0, r.kerberos[i].text.find_first_of(":("));
            AddPhase(kerberos, i, name, r.kerberos[i].milliseconds);
        }
    }
    Plain("==== benchmark: " + std::to_string(complete) + " successful runs of " + std::to_string(runs.size()) +
          " in one process tree ====");
    Phase a{"Sign In to the collected credential (total)", signInTotal};
    Phase b{"serialization to the verified signature (total)", kerberosTotal};
    PrintPhases("totals:", {a, b});
    PrintPhases("Sign In to the collected credential, by step (log clock, 1 ms steps):", signIn);
    PrintPhases("serialization to the verified signature, by step:", kerberos);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const Scenario* scenario = argc > 1 ? FindScenario(Utf8(argv[1])) : nullptr;
    // --runs counts only as the second argument with a number after it. _wtoi gives 0 for text
    // that is no number, which ends in the usage message.
    const int runs = argc > 3 && std::wstring(argv[2]) == L"--runs" ? _wtoi(argv[3]) : 1;
    if (!scenario || runs < 1) {
        std::fputs("usage: logonui-demo.exe <scenario> [--runs N]\n", stderr);
        return 2;
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    bool asExpected = true;
    // Sized once before the loop, so the pointers handed to each LogonUi stay valid.
    std::vector<RunTimes> times(static_cast<size_t>(runs));
    for (int run = 0; run < runs; ++run) {
        if (runs > 1) Step("---- run " + std::to_string(run + 1) + " of " + std::to_string(runs));
        // Lives for one pass of the loop, so its destructor has torn everything down before the
        // next run and before CoUninitialize().
        LogonUi logonUi(*scenario, runs > 1 ? &times[static_cast<size_t>(run)] : nullptr);
        // One bad run makes the exit code 1, but the remaining runs still take place.
        if (!logonUi.Run()) asExpected = false;
    }
    if (runs > 1) PrintBenchmark(times);
    CoUninitialize();
    return asExpected ? 0 : 1;
}
