// What the credential provider adds to a sign-in, on the listed tile's road
// with the gate on and every stand-in answering at once:
//   (a) how long GetSerialization keeps LogonUI's thread on the asynchronous
//       path (the click returns while the worker signs in);
//   (b) the time from the click to the collected credential (the worker's
//       sign-in, CredentialsChanged, the second GetSerialization), against
//       the sign-in engine's own time for the same road in the same run.
//
// Uses HKLM\SOFTWARE\Seldorn\SmartCard and \\.\pipe\AmbrelCtl: run it alone.

#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "AmbrelStandin.h"
#include "CertificateLogon.h"
#include "Credential.h"
#include "GateOnRoad.h"
#include "LogonUiStandin.h"
#include "Settings.h"
#include "TileOwnership.h"

namespace {

using namespace gate_on_road;

constexpr int kWarmUpRuns = 5;
constexpr int kTimedRuns = 200;

// LogonUI's provider events sink: wakes the bench when a tile asks for
// collection.
class SignalingProviderEvents : public ICredentialProviderEvents {
public:
    SignalingProviderEvents() : changed_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~SignalingProviderEvents() { CloseHandle(changed_); }
    IFACEMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICredentialProviderEvents)) {
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    IFACEMETHODIMP_(ULONG) AddRef() override { return 2; }   // lives on the bench's stack
    IFACEMETHODIMP_(ULONG) Release() override { return 1; }
    IFACEMETHODIMP CredentialsChanged(UINT_PTR) override {
        SetEvent(changed_);
        return S_OK;
    }
    bool Wait() const { return WaitForSingleObject(changed_, 60000) == WAIT_OBJECT_0; }

private:
    HANDLE changed_;
};

LONGLONG Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

bool EngineOnce(LONGLONG& took) {
    BYTE* buf = nullptr;
    ULONG size = 0, package = 0;
    std::wstring err, resolved;
    const std::function<void()> onTapped = [] {};
    const LONGLONG start = Now();
    const HRESULT hr = BuildCertificateLogon(L"CORP", L"jdoe", &buf, &size, &package, &err,
                                             nullptr, "1234", &resolved, nullptr, &onTapped);
    took = Now() - start;
    if (FAILED(hr)) return false;
    CoTaskMemFree(buf);
    return true;
}

// One click on a listed tile holding the provider's events sink, and the
// collection LogonUI makes when asked.
bool ProviderOnce(logonui_standin::RecordingCredentialEvents* events,
                  SignalingProviderEvents& providerEvents, LONGLONG& click, LONGLONG& whole) {
    CCredential* tile = new CCredential();
    bool ok = SUCCEEDED(tile->Initialize()) &&
              SUCCEEDED(SHStrDupW(L"CORP\\jdoe", &tile->qualifiedUserName)) &&
              SUCCEEDED(tile->SetStringValue(SFI_PIN, L"1234")) && SUCCEEDED(tile->Advise(events));
    {
        StateLockGuard lock(tile->stateLock);
        tile->providerEvents = &providerEvents;
        tile->adviseContext = 1;
    }
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cpcs = {};
    PWSTR text = nullptr;
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
    const LONGLONG start = Now();
    ok = ok && SUCCEEDED(tile->GetSerialization(&response, &cpcs, &text, &icon));
    click = Now() - start;
    ok = ok && response == CPGSR_NO_CREDENTIAL_NOT_FINISHED && providerEvents.Wait() &&
         SUCCEEDED(tile->GetSerialization(&response, &cpcs, &text, &icon)) &&
         response == CPGSR_RETURN_CREDENTIAL_FINISHED;
    whole = Now() - start;
    if (response == CPGSR_RETURN_CREDENTIAL_FINISHED) CoTaskMemFree(cpcs.rgbSerialization);
    CoTaskMemFree(text);
    tile->UnAdvise();
    // The worker may still hold its reference for a moment; the last
    // release frees the tile.
    tile->Release();
    return ok;
}

struct Figures {
    std::vector<LONGLONG> runs;
    double Median() { std::sort(runs.begin(), runs.end()); return Milliseconds(runs[runs.size() / 2]); }
    double Mean() const {
        LONGLONG total = 0;
        for (LONGLONG t : runs) total += t;
        return Milliseconds(total) / static_cast<double>(runs.size());
    }
    void Print(const char* what) {
        const double median = Median();
        std::printf("  %-58s mean %8.3f ms, median %8.3f ms, fastest %8.3f ms, slowest %8.3f ms\n",
                    what, Mean(), median, Milliseconds(runs.front()), Milliseconds(runs.back()));
    }
};

}  // namespace

int main() {
    UsePrivateLogFolder(L"seldorn-provider-signin-bench");
    if (!WriteSettings()) {
        std::fprintf(stderr, "cannot write HKLM\\SOFTWARE\\Seldorn\\SmartCard\n");
        return 1;
    }
    ScriptKey();
    ScriptSmartCard();
    ambrel::AmbrelStandin ambrel;
    ambrel.SetScript(AnswerAtOnce);
    ambrel.Start();
    auto* events = new logonui_standin::RecordingCredentialEvents();
    SignalingProviderEvents providerEvents;

    Figures engine, click, whole;
    bool ok = true;
    for (int i = 0; ok && i < kWarmUpRuns + kTimedRuns; ++i) {
        LONGLONG e = 0, c = 0, w = 0;
        ok = EngineOnce(e) && ProviderOnce(events, providerEvents, c, w);
        events->Clear();
        if (i < kWarmUpRuns) continue;
        engine.runs.push_back(e);
        click.runs.push_back(c);
        whole.runs.push_back(w);
    }
    if (ok) {
        std::printf("listed tile, gate on, every stand-in answering at once: %d runs each\n",
                    kTimedRuns);
        click.Print("(a) GetSerialization holds LogonUI's thread (async path)");
        whole.Print("(b) click to collected credential");
        engine.Print("    the sign-in engine alone, same road");
        std::printf("  (b) / engine, medians: %.2f (what the provider adds: %.3f ms)\n",
                    whole.Median() / engine.Median(), whole.Median() - engine.Median());
    } else {
        std::fprintf(stderr, "a sign-in failed\n");
    }
    events->Release();
    ambrel.Stop();
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSmartCardKeyPath);
    return ok ? 0 : 1;
}
