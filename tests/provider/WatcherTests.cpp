// The tile's watcher: key presence on the tile within its period, the domain
// probe's warnings at their times, its stop; and the tile under LogonUI's
// thread, the watcher, probe threads and a worker at once.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "TileFixture.h"

namespace {

using namespace tiletest;

constexpr wchar_t kNoAnswerYet[] =
    L"Contacting the domain… this is taking longer than usual. Check this PC's network or VPN "
    L"connection.";
constexpr wchar_t kSlowAnswer[] =
    L"The domain is answering slowly — signing in may take a while or time out. Check this PC's "
    L"network or VPN connection.";
constexpr wchar_t kNoController[] =
    L"This PC cannot reach the domain — check its network or VPN connection. Your security key "
    L"is fine, but signing in needs a domain controller.";
constexpr wchar_t kUpn[] = L"alice.longname@corp.example.com";

class WatcherTest : public TileTest {
protected:
    void SetUp() override {
        TileTest::SetUp();
        AdvisedTile();
    }
    static uint32_t PresenceCalls() {
        PlixoraStandinRecord record;
        PlixoraStandinGetRecord(&record);
        return record.hasFidoCalls;
    }
    // Selects the tile and returns once its watcher has taken its first
    // reading of the key's presence, so that a change made next is seen as
    // one.
    void Select() {
        const uint32_t before = PresenceCalls();
        BOOL autoLogon = FALSE;
        ASSERT_EQ(tile_->SetSelected(&autoLogon), S_OK);
        ASSERT_NE(tile_->watcherThread, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return PresenceCalls() >= before + 2; }));
    }
    unsigned Pushes(const std::wstring& text) const {
        unsigned n = 0;
        for (const std::wstring& pushed : StatusPushes())
            if (pushed == text) ++n;
        return n;
    }
    bool WaitForPush(const std::wstring& text, DWORD timeoutMs = 30000) {
        return WaitUntil([&] { return Pushes(text) > 0; }, timeoutMs);
    }
    // The first status push of text, or NULL.
    const EventCall* FirstPush(const std::vector<EventCall>& calls, const std::wstring& text) {
        for (const EventCall& call : calls)
            if (call.method == EventMethod::SetFieldString && call.fieldId == SFI_STATUS_TEXT &&
                call.text == text)
                return &call;
        return nullptr;
    }
    DomainProbe* DoneProbe() {
        DomainProbe* probe = nullptr;
        WaitUntil([&] {
            probe = tile_->AcquireDomainProbe();
            if (probe && probe->done.load(std::memory_order_acquire)) return true;
            if (probe) ReleaseDomainProbe(probe);
            probe = nullptr;
            return false;
        });
        return probe;
    }
};

TEST_F(WatcherTest, KeyArrivingAndLeavingShowsOnTheTile) {
    Select();
    ASSERT_EQ(StatusPushes().back(), kPromptInsert);
    EXPECT_EQ(tile_->fieldStates[SFI_PIN].state, CPFS_HIDDEN);

    PlixoraStandinSetKeyPresent(true);
    ASSERT_TRUE(WaitForPush(kPromptPin)) << ::testing::PrintToString(StatusPushes());
    const std::vector<EventCall> calls = events_->Calls();
    const EventCall* prompt = FirstPush(calls, kPromptPin);
    EXPECT_NE(prompt->threadId, GetCurrentThreadId()) << "pushed by the watcher itself";
    EXPECT_EQ(tile_->fieldStates[SFI_PIN].state, CPFS_DISPLAY_IN_SELECTED_TILE);

    // Pulling the key wipes the PIN and replaces even an error.
    tile_->SetStringValue(SFI_PIN, L"4321");
    tile_->SetStatus(L"The card service refused the key.", CPSI_ERROR);
    events_->Clear();
    PlixoraStandinSetKeyPresent(false);
    ASSERT_TRUE(WaitForPush(kPromptInsert));
    EXPECT_EQ(tile_->pin, nullptr);
    EXPECT_EQ(tile_->statusIcon, CPSI_NONE);
    EXPECT_EQ(tile_->fieldStates[SFI_PIN].state, CPFS_HIDDEN);
    bool pinBoxEmptied = false;
    for (const EventCall& call : events_->CallsOf(EventMethod::SetFieldString))
        if (call.fieldId == SFI_PIN && call.text.empty()) pinBoxEmptied = true;
    EXPECT_TRUE(pinBoxEmptied);
}

TEST_F(WatcherTest, KeyOnNfcGetsItsOwnPrompt) {
    Select();
    PlixoraStandinSetNfc(true);
    PlixoraStandinSetKeyPresent(true);
    ASSERT_TRUE(WaitForPush(kPromptNfc));
    EXPECT_EQ(Pushes(kPromptPin), 0u);
}

TEST_F(WatcherTest, DuringABlockingSignInTheWatcherOnlyWakesThePump) {
    Select();
    tile_->blockingSignInRunning = 1;
    events_->Clear();
    PlixoraStandinSetKeyPresent(true);
    ASSERT_TRUE(WaitUntil([&] { return WaitForSingleObject(tile_->wakeEvent, 0) == WAIT_OBJECT_0; }));
    EXPECT_EQ(Pushes(kPromptPin), 0u);
    EXPECT_EQ(StatusText(), kPromptPin);
    tile_->PushStatus();
    EXPECT_EQ(FirstPush(events_->Calls(), kPromptPin)->threadId, GetCurrentThreadId());
    tile_->blockingSignInRunning = 0;
}

// A controller that answers after 7 s: the no-answer warning at about 6 s,
// once, then the slow-answer warning once the probe is done.
TEST_F(WatcherTest, SlowControllerWarnsOnceThenGivesTheFinalResult) {
    domain_standin::ScriptDc({ERROR_SUCCESS, 7000});
    domain_standin::ScriptTranslate({true, kUpn, 0});
    const DWORD selected = GetTickCount();
    Select();
    ASSERT_TRUE(WaitForPush(kSlowAnswer, 60000));
    Sleep(1200);  // two more passes: nothing is reported again

    const std::vector<EventCall> calls = events_->Calls();
    const EventCall* first = FirstPush(calls, kNoAnswerYet);
    const EventCall* final = FirstPush(calls, kSlowAnswer);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(final, nullptr);
    EXPECT_GE(first->tick - selected, 5900u) << "not before 6 s";
    EXPECT_LT(first - &calls[0], final - &calls[0]);
    EXPECT_EQ(Pushes(kNoAnswerYet), 1u);
    EXPECT_EQ(Pushes(kSlowAnswer), 1u);
    EXPECT_EQ(tile_->statusIcon, CPSI_WARNING);

    DomainProbe* probe = DoneProbe();
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->reportStage.load(), 2);
    const std::string took = std::to_string(probe->elapsedMs);
    ReleaseDomainProbe(probe);
    unsigned noAnswerLines = 0;
    for (const LogLine& line : NewLogLines())
        if (line.level == "WARN" &&
            line.message.rfind("domain probe: still no answer from the directory after ", 0) == 0)
            ++noAnswerLines;
    EXPECT_EQ(noAnswerLines, 1u);
    EXPECT_TRUE(Logged("WARN", "domain probe: the directory answered, but took " + took + " ms."));
}

TEST_F(WatcherTest, FastControllerChangesNothingOnScreen) {
    domain_standin::ScriptDc({ERROR_SUCCESS, 0});
    domain_standin::ScriptTranslate({true, kUpn, 0});
    Select();
    DomainProbe* probe = DoneProbe();
    ASSERT_NE(probe, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return probe->reportStage.load() == 2; }));
    const std::string took = std::to_string(probe->elapsedMs);
    ReleaseDomainProbe(probe);
    EXPECT_EQ(StatusPushes(), std::vector<std::wstring>{kPromptInsert});
    // The watcher raises the stage before it writes the line.
    EXPECT_TRUE(WaitUntil([&] {
        return Logged("INFO", "domain probe: domain controller located in " + took +
                                  " ms; tile UPN " + Utf8(kUpn) + ".");
    }));
}

TEST_F(WatcherTest, NoControllerIsReportedWithItsReason) {
    domain_standin::ScriptDc({ERROR_NO_SUCH_DOMAIN, 0});
    Select();
    ASSERT_TRUE(WaitForPush(kNoController));
    EXPECT_EQ(tile_->statusIcon, CPSI_WARNING);
    bool logged = false;
    for (const LogLine& line : NewLogLines())
        if (line.level == "WARN" &&
            line.message.rfind("domain probe: no domain controller could be located after ", 0) == 0 &&
            line.message.find(" ms (DsGetDcName failed (1355)).") != std::string::npos)
            logged = true;
    EXPECT_TRUE(logged);
}

// What holds the probe's report back, and how it is let go again.
struct HoldCase {
    const char* name;
    void (*hold)(CCredential& tile);
    void (*release)(CCredential& tile);
};
void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

void SetAsyncState(CCredential& tile, SignInState state) {
    StateLockGuard lock(tile.stateLock);
    tile.asyncState = state;
}

const HoldCase kHolds[] = {
    {"ErrorShown", [](CCredential& t) { t.SetStatus(L"Your PIN was wrong.", CPSI_ERROR); },
     [](CCredential& t) { t.SetStatus(L"Try again.", CPSI_NONE); }},
    {"PickerUp",
     [](CCredential& t) {
         {
             StateLockGuard lock(t.stateLock);
             t.pendingTap.statements.resize(2);
             t.pendingTap.valid = true;
         }
         t.ShowAccountPicker();
     },
     [](CCredential& t) { t.HideAccountPicker(); }},
    {"BlockingSignIn", [](CCredential& t) { t.blockingSignInRunning = 1; },
     [](CCredential& t) { t.blockingSignInRunning = 0; }},
    {"AsyncSignInRunning", [](CCredential& t) { SetAsyncState(t, SignInRunning); },
     [](CCredential& t) { SetAsyncState(t, SignInIdle); }},
    {"CredentialAwaitingCollection", [](CCredential& t) { SetAsyncState(t, SignInReady); },
     [](CCredential& t) { SetAsyncState(t, SignInIdle); }},
};

class ReportHeldBack : public WatcherTest, public ::testing::WithParamInterface<HoldCase> {};

// The probe answers (no controller) only once the hold is in place; the
// watcher then makes passes without reporting, and reports at the first pass
// after the hold is let go. Passes are counted by the watcher's presence
// calls, one per pass, not by the clock.
TEST_P(ReportHeldBack, UntilTheHoldIsLetGo) {
    domain_standin::HoldDc();
    domain_standin::ScriptDc({ERROR_NO_SUCH_DOMAIN, 0});
    Select();
    GetParam().hold(*tile_);
    domain_standin::ReleaseHeld();
    DomainProbe* probe = DoneProbe();
    ASSERT_NE(probe, nullptr);
    // The pass under way may have looked before the probe was done; the two
    // after it looked at a done probe.
    const uint32_t passes = PresenceCalls();
    ASSERT_TRUE(WaitUntil([&] { return PresenceCalls() >= passes + 3; }));
    EXPECT_EQ(probe->reportStage.load(), 0);
    EXPECT_EQ(Pushes(kNoController), 0u);
    EXPECT_NE(StatusText(), kNoController);

    GetParam().release(*tile_);
    EXPECT_TRUE(WaitForPush(kNoController));
    EXPECT_EQ(probe->reportStage.load(), 2);
    ReleaseDomainProbe(probe);
}
INSTANTIATE_TEST_SUITE_P(Holds, ReportHeldBack, ::testing::ValuesIn(kHolds),
                         [](const ::testing::TestParamInfo<HoldCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(WatcherTest, ProbeThatIsNotDoneIsNeverReported) {
    domain_standin::HoldDc();
    domain_standin::ScriptDc({ERROR_NO_SUCH_DOMAIN, 0});
    Select();
    Sleep(2000);  // four passes
    DomainProbe* probe = tile_->AcquireDomainProbe();
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->reportStage.load(), 0);
    EXPECT_EQ(Pushes(kNoController), 0u);
    domain_standin::ReleaseHeld();
    EXPECT_TRUE(WaitForPush(kNoController));
    EXPECT_EQ(probe->reportStage.load(), 2);
    ReleaseDomainProbe(probe);
}

TEST_F(WatcherTest, StoppingJoinsTheThreadAndClosesItsHandles) {
    Select();
    EXPECT_EQ(tile_->refCount, 2) << "the watcher holds the tile";
    HANDLE thread = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), tile_->watcherThread, GetCurrentProcess(),
                                &thread, SYNCHRONIZE, FALSE, 0));
    HANDLE oldThread = tile_->watcherThread;
    HANDLE oldStop = tile_->watcherStop;
    tile_->StopWatcher();
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "joined before returning";
    CloseHandle(thread);
    EXPECT_EQ(tile_->watcherThread, nullptr);
    EXPECT_EQ(tile_->watcherStop, nullptr);
    DWORD flags = 0;
    EXPECT_FALSE(GetHandleInformation(oldThread, &flags));
    EXPECT_FALSE(GetHandleInformation(oldStop, &flags));
    EXPECT_EQ(tile_->refCount, 1) << "the watcher let go of the tile";
    tile_->StopWatcher();  // nothing to stop
}

TEST_F(WatcherTest, OneWatcherPerTile) {
    Select();
    HANDLE first = tile_->watcherThread;
    tile_->StartWatcher();
    EXPECT_EQ(tile_->watcherThread, first);
    EXPECT_EQ(tile_->refCount, 2);
}

TEST_F(WatcherTest, WatcherThatCannotStartLeavesNothingBehind) {
    thread_standin::FailCall(1, ERROR_NOT_ENOUGH_MEMORY);  // the probe's starts, the watcher's not
    BOOL autoLogon = FALSE;
    EXPECT_EQ(tile_->SetSelected(&autoLogon), S_OK);
    EXPECT_EQ(tile_->watcherThread, nullptr);
    EXPECT_EQ(tile_->watcherStop, nullptr);
    EXPECT_EQ(tile_->refCount, 1);
    PlixoraStandinSetKeyPresent(true);
    Sleep(1500);  // three periods: no watcher, no prompt
    EXPECT_EQ(Pushes(kPromptPin), 0u);
    tile_->SetDeselected();
    tile_->SetSelected(&autoLogon);
    EXPECT_NE(tile_->watcherThread, nullptr) << "the next selection starts one";
}

// The watcher's own reference may be the tile's last; when its loop ends on a
// failed wait, the tile is destroyed on the watcher thread, which must not
// wait for itself.
TEST_F(WatcherTest, LastReleaseOnTheWatcherThreadDestroysTheTile) {
    Select();
    const LONG modules = g_dllRefCount;
    CCredential* tile = std::exchange(tile_, nullptr);
    HANDLE stop = tile->watcherStop;
    tile->Release();  // the watcher's reference is the last
    CloseHandle(stop);  // its next wait fails
    EXPECT_TRUE(WaitUntil([&] { return g_dllRefCount == modules - 1; }))
        << "the tile was destroyed, not left waiting for its own thread";
}

// ---- LogonUI called back while the tile works ----

class TileUnderLoad : public WatcherTest {
protected:
    // Every call into LogonUI checks that its thread holds no tile's lock,
    // and calls back into the tile the way LogonUI may.
    void WatchLocks(std::vector<CCredential*> tiles, RecordingCredentialEvents* events) {
        events->OnCall([this, tiles](const EventCall& call) {
            for (CCredential* tile : tiles)
                if (tile->stateLock.OwningThread == ULongToHandle(GetCurrentThreadId()) &&
                    tile->stateLock.RecursionCount > 0)
                    ++lockHeld_;
            LPWSTR text = nullptr;
            CCredential* tile = static_cast<CCredential*>(
                static_cast<ICredentialProviderCredential2*>(call.credential));
            if (tile && SUCCEEDED(tile->GetStringValue(SFI_STATUS_TEXT, &text)))
                CoTaskMemFree(text);
            if (tile) tile->IsAccountPickerUp();
            ++callbacks_;
        });
    }
    std::atomic<unsigned> lockHeld_{0};
    std::atomic<unsigned> callbacks_{0};
};

TEST_F(TileUnderLoad, NoLockIsHeldWhileLogonUIIsCalled) {
    WatchLocks({tile_}, events_);
    PlixoraStandinSetKeyPresent(true);
    Select();
    tile_->SetStringValue(SFI_PIN, L"1111");
    {
        StateLockGuard lock(tile_->stateLock);
        tile_->pendingTap.statements.push_back(FidoStatement());
        tile_->pendingTap.valid = true;
    }
    tile_->ShowAccountPicker();
    tile_->HideAccountPicker();
    PlixoraStandinSetKeyPresent(false);
    ASSERT_TRUE(WaitUntil([&] { return Pushes(kPromptInsert) > 0; }));
    tile_->ResetPinFields();
    tile_->SetDeselected();
    EXPECT_GT(callbacks_.load(), 10u);
    EXPECT_EQ(lockHeld_.load(), 0u);
}

// LogonUI's thread, the watchers, probe threads and a sign-in worker on two
// tiles at once, bounded; a deadlock fails the test instead of hanging it.
TEST_F(TileUnderLoad, ThreadsWorkingOnTwoTilesAtOnce) {
    domain_standin::DefaultDc({ERROR_SUCCESS, 1});
    domain_standin::DefaultTranslate({true, kUpn, 0});
    CCredential* second = MakeTile(L"CORP\\bob.longname", L"S-1-5-21-1-2-3-1106");
    RecordingCredentialEvents* secondEvents = new RecordingCredentialEvents();
    second->Advise(secondEvents);
    WatchLocks({tile_, second}, events_);
    WatchLocks({tile_, second}, secondEvents);
    const LONG modules = g_dllRefCount;

    std::atomic<bool> stop{false};
    std::atomic<bool> keyDone{false}, workerDone{false}, logonUiDone{false};
    std::thread key([&] {
        for (int i = 0; !stop; ++i) {
            PlixoraStandinSetKeyPresent(i % 2 == 0);
            PlixoraStandinSetNfc(i % 3 == 0);
            Sleep(1);
        }
        keyDone = true;
    });
    std::thread worker([&] {
        for (int i = 0; i < 120; ++i) {
            CCredential* tile = i % 2 ? second : tile_;
            tile->SetStatus((L"worker " + std::to_wstring(i)).c_str(), CPSI_NONE);
            {
                StateLockGuard lock(tile->stateLock);
                tile->pendingTap.statements.push_back(FidoStatement());
                tile->pendingTap.valid = true;
            }
            tile->ShowAccountPicker();
            tile->UpdateFieldStates(i % 3 == 0);
            tile->HideAccountPicker();
            tile->ClearPin();
        }
        workerDone = true;
    });
    std::thread logonUi([&] {
        BOOL autoLogon = FALSE;
        for (int i = 0; i < 60; ++i) {
            CCredential* tile = i % 2 ? second : tile_;
            tile->SetSelected(&autoLogon);
            tile->SetStringValue(SFI_PIN, L"2468");
            LPWSTR text = nullptr;
            tile->GetStringValue(SFI_STATUS_TEXT, &text);
            CoTaskMemFree(text);
            DWORD count = 0, selected = 0;
            tile->GetComboBoxValueCount(SFI_ACCOUNT, &count, &selected);
            tile->SetComboBoxSelectedValue(SFI_ACCOUNT, 0);
            Sleep(i % 5);
            tile->SetDeselected();
        }
        logonUiDone = true;
    });
    // Generous: only a deadlock keeps these threads from their end.
    const bool ended = WaitUntil([&] { return workerDone && logonUiDone; }, 240000);
    stop = true;
    if (!ended || !WaitUntil([&] { return keyDone.load(); }, 60000)) {
        ADD_FAILURE() << "threads did not finish: a deadlock";
        ExitProcess(3);
    }
    key.join();
    worker.join();
    logonUi.join();

    EXPECT_EQ(lockHeld_.load(), 0u);
    // At rest each tile and its LogonUI agree on the status line.
    for (auto [tile, events] : {std::pair{tile_, events_}, std::pair{second, secondEvents}}) {
        tile->StopWatcher();
        tile->SetStatus(L"at rest", CPSI_NONE);
        std::wstring last;
        for (const EventCall& call : events->CallsOf(EventMethod::SetFieldString))
            if (call.fieldId == SFI_STATUS_TEXT) last = call.text;
        EXPECT_EQ(last, L"at rest");
        EXPECT_EQ(tile->refCount, 1);
    }
    EXPECT_EQ(g_dllRefCount, modules);
    second->UnAdvise();
    second->Release();
    secondEvents->Release();
    EXPECT_EQ(g_dllRefCount, modules - 1);
}

}  // namespace
