/*
 * Runs a background thread for the tile that wakes about every half second, reports how the domain
 * probe is going and follows whether a security key is present. StartWatcher and StopWatcher
 * exchange the thread and stop-event handles under stateLock, and the thread lives on its own
 * reference to the tile. In each pass the key check comes second, so the prompt for a key that was
 * just inserted or removed replaces a probe warning set moments before.
 */
#include "Credential.h"
#include "Log.h"
#include "ModuleThread.h"
#include "Plixora.h"
#include "SignInLog.h"
#include "TileOwnership.h"
#include "TilePrompts.h"

namespace {

constexpr DWORD kWatcherPeriodMs = 500;
constexpr DWORD kSlowProbeMs = 6000;

constexpr wchar_t kProbeNoAnswerYet[] =
    L"Contacting the domain… this is taking longer than usual. Check this PC's network or VPN "
    L"connection.";
constexpr wchar_t kProbeSlowAnswer[] =
    L"The domain is answering slowly — signing in may take a while or time out. Check this PC's "
    L"network or VPN connection.";
constexpr wchar_t kProbeNoController[] =
    L"This PC cannot reach the domain — check its network or VPN connection. Your security key "
    L"is fine, but signing in needs a domain controller.";
constexpr wchar_t kPromptNfcKey[] =
    L"NFC key detected — enter your PIN, click Sign In, then hold the key on the reader.";

}  // namespace

void CCredential::StartWatcher() {
    StateLockGuard lock(stateLock);
    if (watcherThread) return;
    watcherStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!watcherStop) return;
    // Taken before the thread exists, because a new thread could otherwise run and release the
    // tile before its reference was counted.
    AddRef();  // the watcher's
    watcherThread = CreateModuleThread(WatcherThread, this);
    if (!watcherThread) {
        CloseHandle(watcherStop);
        watcherStop = nullptr;
        Release();
    }
}

void CCredential::StopWatcher() {
    HANDLE thread = nullptr;
    HANDLE stop = nullptr;
    {
        StateLockGuard lock(stateLock);
        // Taking both handles out under the lock means that a second StopWatcher finds NULL and
        // closes nothing twice. The wait comes after the lock is released, since the watcher needs
        // stateLock to finish its pass.
        thread = std::exchange(watcherThread, nullptr);
        stop = std::exchange(watcherStop, nullptr);
    }
    if (thread) {
        SetEvent(stop);
        // The watcher's own final release may land here; it cannot wait for
        // itself.
        if (GetThreadId(thread) != GetCurrentThreadId()) WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    if (stop) CloseHandle(stop);
}

namespace {

// One pass of the probe report: the slow warning once, then the final result
// once, never over an error, a picker or a running sign-in.
void ReportDomainProbe(CCredential& tile) {
    DomainProbe* probe = tile.AcquireDomainProbe();
    if (!probe) return;
    bool skip = false;
    {
        StateLockGuard lock(tile.stateLock);
        // A skipped pass leaves reportStage alone, so the report is postponed to a later pass and
        // not lost.
        skip = tile.blockingSignInRunning.load(std::memory_order_acquire) ||
               tile.asyncState != SignInIdle || tile.statusIcon == CPSI_ERROR ||
               tile.IsAccountPickerUpLocked();
    }
    if (!skip) {
        const std::int32_t stage = probe->reportStage.load(std::memory_order_acquire);
        const bool done = probe->done.load(std::memory_order_acquire) != 0;
        if (!done && stage < 1) {
            // The unsigned subtraction survives the wrap of the tick count: created at 0xFFFFFF00
            // and read at 0x1700, it gives 0x1800, or 6144 ms, which is past the limit of 6000.
            if (GetTickCount() - probe->createdTick >= kSlowProbeMs) {
                probe->reportStage.store(1, std::memory_order_release);
                LogWrite(kSignInLogTag, "WARN",
                         "domain probe: still no answer from the directory after %lu ms.",
                         GetTickCount() - probe->createdTick);
                tile.SetStatus(kProbeNoAnswerYet, CPSI_WARNING);
            }
        } else if (done && stage < 2) {
            // Stage 0 may jump straight to 2. An answer that took 300 ms is only logged, while one
            // that took 7000 ms changes the tile even if the waiting warning was never shown.
            probe->reportStage.store(2, std::memory_order_release);
            if (probe->dcFound && probe->elapsedMs >= kSlowProbeMs) {
                LogWrite(kSignInLogTag, "WARN",
                         "domain probe: the directory answered, but took %lu ms.",
                         probe->elapsedMs);
                tile.SetStatus(kProbeSlowAnswer, CPSI_WARNING);
            } else if (probe->dcFound) {
                LogWrite(kSignInLogTag, "INFO",
                         "domain probe: domain controller located in %lu ms; tile UPN %ls.",
                         probe->elapsedMs,
                         probe->tileUpn.empty() ? L"unresolved" : probe->tileUpn.c_str());
            } else {
                LogWrite(kSignInLogTag, "WARN",
                         "domain probe: no domain controller could be located after %lu ms (%ls).",
                         probe->elapsedMs,
                         probe->failureReason.empty() ? L"no reason given"
                                                      : probe->failureReason.c_str());
                tile.SetStatus(kProbeNoController, CPSI_WARNING);
            }
        }
    }
    ReleaseDomainProbe(probe);
}

// Follows the key's presence: field states, the PIN wipe and the prompt.
void TrackKeyPresence(CCredential& tile, bool& known) {
    const bool now = prov_has_fido_device() != 0;
    // Acts on changes only, so a key that stays in place does not overwrite other status texts
    // twice a second.
    if (now == known) return;
    known = now;
    tile.UpdateFieldStates(now);
    const wchar_t* text = nullptr;
    if (now) {
        text = prov_has_nfc_device() != 0 ? kPromptNfcKey : kPromptEnterPin;
    } else {
        // A PIN typed for a key that has gone must be entered again.
        tile.ClearPin();
        text = kPromptInsertKey;
    }
    tile.SetStatus(text, CPSI_NONE);
}

}  // namespace

DWORD WINAPI CCredential::WatcherThread(LPVOID parameter) {
    CCredential* tile = static_cast<CCredential*>(parameter);
    HANDLE stop = nullptr;
    {
        StateLockGuard lock(tile->stateLock);
        stop = tile->watcherStop;
    }
    // The starting state is only remembered, so the first prompt from here comes with the first
    // change.
    bool known = prov_has_fido_device() != 0;
    // StopWatcher closes the stop event only after this thread has ended; a
    // stop that came before the first pass leaves NULL here, and the failed
    // wait ends the loop.
    while (WaitForSingleObject(stop, kWatcherPeriodMs) == WAIT_TIMEOUT) {
        ReportDomainProbe(*tile);
        TrackKeyPresence(*tile, known);
    }
    // Must stay the last use of tile, because this release may destroy it.
    tile->Release();
    return 0;
}
