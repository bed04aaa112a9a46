// The two GetSerialization paths on real threads: the asynchronous worker
// that stores the credential and asks LogonUI to collect it, and the blocking
// path that pumps LogonUI's messages on its thread while the worker runs. The
// test thread plays LogonUI's thread (it advises the tiles).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <thread>

#include "FreedMemoryWatch.h"
#include "Json.h"
#include "Module.h"
#include "SignInTileFixture.h"
#include "TaskMemStandin.h"
#include "ThreadStandin.h"
#include "UniqueHandle.h"

using namespace fidotest;
using namespace logontest;
using namespace tiletest;
using logonui_standin::EventCall;
using logonui_standin::EventMethod;

namespace {

// The same limit serves every wait on a worker in these tests, both in Eventually and in the waits
// for the held touch. It is reached only when something is stuck, so raising it costs a passing
// run nothing.
constexpr DWORD kHangMs = 120000;  // tells a hang from a slow run

// Waits until done() holds; false after kHangMs.
bool Eventually(const std::function<bool()>& done) {
    // The tick count is unsigned and wraps, and the subtraction below still gives the elapsed time
    // across the wrap: a start of 0xFFFFFF00 and a reading of 0x00000100 give 0x200, that is 512
    // ms.
    const DWORD start = GetTickCount();
    // The condition is tested before the deadline, so one that already holds returns without
    // sleeping. It runs on the calling thread with no lock held by this function, so a condition
    // may take a tile's lock itself.
    while (!done()) {
        if (GetTickCount() - start > kHangMs) return false;
        Sleep(10);
    }
    return true;
}

class GetSerializationTest : public SignInTileTest {
protected:
    void SetUp() override {
        SignInTileTest::SetUp();
        thread_standin::Reset();
        PlixoraStandinHoldBegin(false);
        // The new object starts with one reference, which belongs to the fixture and is given back
        // in TearDown. A tile that gets the sink takes a second one, which is why a test sees two
        // before a worker starts.
        providerEvents_ = new logonui_standin::CountingProviderEvents();
    }
    void TearDown() override {
        // A test that stopped at a failed assertion may have left the touch held. Its worker would
        // then stay in SignInRunning and the wait below would run to its limit for that tile, so
        // the hold is lifted first.
        PlixoraStandinHoldBegin(false);
        // Workers still running hold their tile; let them end first.
        for (CCredential* tile : tiles_)
            EXPECT_TRUE(Eventually([tile] { return AsyncState(tile) != SignInRunning; }));
        SignInTileTest::TearDown();
        providerEvents_->Release();
        thread_standin::Reset();
    }

    // The worker changes this state from another thread, so it is read under the tile's lock. The
    // lock is gone once the function returns: the value is a snapshot, and tests that expect a
    // change poll it through Eventually.
    static SignInState AsyncState(CCredential* tile) {
        StateLockGuard lock(tile->stateLock);
        return tile->asyncState;
    }
    // Writes the sink straight into the tile. The AddRef pays for the tile's own reference, so the
    // fixture's stays separate. The fields are overwritten without a release, so call it once per
    // tile, before the click whose path it decides.
    void GiveProviderEvents(CCredential* tile, UINT_PTR context) {
        StateLockGuard lock(tile->stateLock);
        providerEvents_->AddRef();
        tile->providerEvents = providerEvents_;
        tile->adviseContext = context;
    }
    // Fills the caller's object with the result and all four outputs of one call. It does not
    // clear what an earlier click left there, so each click needs a fresh Serialization.
    static void Click(CCredential* tile, Serialization& s) {
        s.hr = tile->GetSerialization(&s.response, &s.cpcs, &s.optionalText, &s.optionalIcon);
    }
    // Every call into LogonUI's events object made while the calling thread
    // held the tile's lock.
    void WatchLockDiscipline(CCredential* tile) {
        events_->OnCall([this, tile](const EventCall&) {
            // A critical section keeps the owner's thread id in a field of type HANDLE, so the id
            // is widened and cast to the same type before the comparison.
            const HANDLE self = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
            // The fields are read without entering the lock. Other threads may change them
            // meanwhile, but they can hold this thread's id only while this thread owns the lock,
            // so the answer is right for the caller. Entering the lock here would hide what is
            // being checked.
            if (tile->stateLock.OwningThread == self && tile->stateLock.RecursionCount > 0)
                ++callsUnderLock_;
        });
    }
    // One entry for each push of the status line, in call order and with repeats, so that a single
    // push from a wrong thread stays visible among many right ones.
    std::vector<DWORD> StatusPushThreads() const {
        std::vector<DWORD> threads;
        for (const EventCall& call : events_->CallsOf(EventMethod::SetFieldString))
            if (call.fieldId == SFI_STATUS_TEXT) threads.push_back(call.threadId);
        return threads;
    }
    // The start value is no CPFS state. It matters because CPFS_HIDDEN is 0: starting from 0 would
    // let a test that expects a hidden PIN box pass when LogonUI was never told anything.
    DWORD LastPinFieldState() const {
        DWORD state = 0xFFFFFFFF;
        for (const EventCall& call : events_->CallsOf(EventMethod::SetFieldState))
            if (call.fieldId == SFI_PIN) state = call.value;
        return state;
    }

    logonui_standin::CountingProviderEvents* providerEvents_ = nullptr;
    // Atomic because the events callback that counts here runs on whichever thread calls LogonUI,
    // and in the asynchronous tests that can be a worker.
    std::atomic<int> callsUnderLock_{0};
};

// --- The asynchronous path ------------------------------------------------------

TEST_F(GetSerializationTest, ListedTileWithAnEventsSinkReturnsAtOnceAndHandsTheCredentialOverLater) {
    ScriptListedRoad();
    CCredential* tile = ListedTile(L"CORP\\jdoe");
    GiveProviderEvents(tile, 0x5EED);
    WatchLockDiscipline(tile);
    // The hold must be in place before the click. Set later, the worker could pass the touch
    // first, and the checks of the running state would depend on timing.
    PlixoraStandinHoldBegin(true);

    Serialization first;
    Click(tile, first);
    EXPECT_EQ(S_OK, first.hr);
    EXPECT_EQ(CPGSR_NO_CREDENTIAL_NOT_FINISHED, first.response);
    EXPECT_TRUE(first.Zeroed());
    EXPECT_EQ(nullptr, first.optionalText);
    EXPECT_EQ(CPSI_NONE, first.optionalIcon);
    ASSERT_TRUE(PlixoraStandinWaitForHeldBegin(kHangMs)) << "the worker takes the touch";
    EXPECT_EQ(SignInRunning, AsyncState(tile));

    // A second click while the worker waits at the touch. It must neither start another worker nor
    // report an error; the single change and the three requests checked further down prove that it
    // did not.
    Serialization again;
    Click(tile, again);
    EXPECT_EQ(S_OK, again.hr);
    EXPECT_EQ(CPGSR_NO_CREDENTIAL_NOT_FINISHED, again.response);
    EXPECT_TRUE(again.Zeroed());
    EXPECT_TRUE(Logged("INFO",
                       "GetSerialization: a sign-in is already running -- nothing to hand back "
                       "yet."));

    PlixoraStandinHoldBegin(false);
    ASSERT_TRUE(Eventually([this] { return !providerEvents_->Changes().empty(); }));
    const auto changes = providerEvents_->Changes();
    ASSERT_EQ(1u, changes.size());
    EXPECT_EQ(0x5EEDu, changes[0].adviseContext);
    EXPECT_NE(GetCurrentThreadId(), changes[0].threadId) << "the worker asks";
    // Read straight after the notification was seen, without waiting. It holds only if the worker
    // stores its result and sets SignInReady before it calls the sink; in the other order LogonUI
    // could come back and find nothing to collect.
    EXPECT_EQ(SignInReady, AsyncState(tile));

    // This click starts no sign-in. It moves the stored buffer out to the caller and returns the
    // tile to SignInIdle; the tile's own pointer must be null afterwards, or two owners would free
    // one block.
    Serialization collected;
    Click(tile, collected);
    ASSERT_EQ(S_OK, collected.hr);
    ASSERT_EQ(CPGSR_RETURN_CREDENTIAL_FINISHED, collected.response);
    EXPECT_TRUE(IsEqualGUID(CLSID_CProvider, collected.cpcs.clsidCredentialProvider));
    EXPECT_EQ(RealKerberosPackage(), collected.cpcs.ulAuthenticationPackage);
    ExpectLogon(collected.Credential(), {L"corp.example.com", L"jdoe", kCardName, kReaderName,
                                         kContainer, tiletest::kCsp});
    EXPECT_EQ(nullptr, collected.optionalText);
    EXPECT_EQ(SignInIdle, AsyncState(tile));
    {
        StateLockGuard lock(tile->stateLock);
        EXPECT_EQ(nullptr, tile->storedSerialization.rgbSerialization) << "LogonUI owns it now";
        EXPECT_EQ(0u, tile->storedSerialization.cbSerialization);
    }
    // One sign-in sends three lines to the card service: the challenge, the account filter and the
    // arming. Three clicks were made here, so a sign-in too many would show as more than three.
    EXPECT_EQ(3u, ambrel_.Requests().size()) << "one sign-in only";
    EXPECT_TRUE(Logged("INFO",
                       "GetSerialization: handing over the credential the worker built (" +
                           std::to_string(collected.cpcs.cbSerialization) + " bytes, AP " +
                           std::to_string(RealKerberosPackage()) + ", hr=0x00000000)."));
    EXPECT_EQ(0, callsUnderLock_.load());
}

// The worker calls LogonUI's events sink through a copy of its own: LogonUI
// may drop the tile's reference (UnAdvise) while the worker calls it.
TEST_F(GetSerializationTest, TheWorkersCopyOfTheProviderEventsHoldsItsOwnReference) {
    ScriptListedRoad();
    CCredential* tile = ListedTile(L"CORP\\jdoe");
    GiveProviderEvents(tile, 9);
    ASSERT_EQ(2u, providerEvents_->References()) << "the test's and the tile's";
    // Taken before the click as the baseline. The worker holds its own reference on the tile while
    // it runs, so the count coming back to this value tells that the worker has finished with the
    // tile, and with the sink before it.
    const LONG tileReferences = tile->refCount;
    Serialization first;
    Click(tile, first);
    ASSERT_TRUE(Eventually([this] { return !providerEvents_->Changes().empty(); }));
    // The count is the one recorded during the notification: the fixture's, the tile's and the
    // worker's own make three. Two would mean that the worker called through the tile's reference,
    // which UnAdvise can drop during the call.
    EXPECT_EQ(3u, providerEvents_->Changes()[0].references) << "the worker holds one of its own";
    // The worker's last act is to drop its reference on the tile.
    ASSERT_TRUE(Eventually([&] { return tile->refCount == tileReferences; }));
    EXPECT_EQ(2u, providerEvents_->References()) << "the worker gave its own back";
    // A worker that gave back a reference it never took leaves one too few:
    // put it back, so that the tile and the test do not free the sink twice.
    while (providerEvents_->References() < 2) providerEvents_->AddRef();
}

// An "Other user" tile goes to the asynchronous worker even without a sink. With nobody to notify,
// the finished credential stays in the tile until the user clicks again, so the status text has to
// tell that the key was verified.
TEST_F(GetSerializationTest, OtherUserTileWithoutAnEventsSinkParksTheCredentialForTheNextClick) {
    GateOn();
    ScriptFreshTouch({CredB("jdoe@corp.example.com")}, ArmReply("jdoe@corp.example.com"));
    CCredential* tile = OtherUserTile();
    Serialization first;
    Click(tile, first);
    EXPECT_EQ(CPGSR_NO_CREDENTIAL_NOT_FINISHED, first.response);
    ASSERT_TRUE(Eventually([tile] { return AsyncState(tile) == SignInReady; }));

    EXPECT_EQ(L"Your security key is verified.", StatusText(tile));
    EXPECT_EQ(CPSI_SUCCESS, StatusIcon(tile));
    EXPECT_FALSE(HoldsPin(tile));
    // Polled separately from the state: SignInReady can be seen before the worker has written this
    // log line.
    EXPECT_TRUE(Eventually([this] {
        return Logged("INFO",
                      "async submit: no provider events -- parked for the user's next Sign In "
                      "click.");
    }));
    // Counted once the worker has delivered. The second click must leave the number unchanged,
    // which shows that it handed over the stored credential and did not ask for another touch.
    const size_t requests = ambrel_.Requests().size();

    Serialization collected;
    Click(tile, collected);
    EXPECT_EQ(CPGSR_RETURN_CREDENTIAL_FINISHED, collected.response);
    EXPECT_NE(0u, collected.cpcs.cbSerialization);
    EXPECT_EQ(requests, ambrel_.Requests().size()) << "no second sign-in";
}

TEST_F(GetSerializationTest, AFailedAsynchronousSignInLeavesTheReasonAndNothingStored) {
    GateOn();
    ScriptFreshTouch({CredB("jdoe@corp.example.com")},
                     R"({"ok":false,"error":"account disabled","upn":"jdoe@corp.example.com"})");
    CCredential* tile = ListedTile(L"CORP\\jdoe");
    GiveProviderEvents(tile, 7);
    Serialization first;
    Click(tile, first);
    // Waits for the worker's closing log line; the checks below then read the state at once, so
    // the tile must be back in SignInIdle before that line is written. The hr in it is 0 because a
    // refusal by the card service is an outcome of the sign-in, not a failed call.
    ASSERT_TRUE(Eventually([this] {
        return LoggedStart("INFO", "async submit: no credential produced (hr=0x00000000)");
    }));
    EXPECT_EQ(SignInIdle, AsyncState(tile));
    EXPECT_TRUE(providerEvents_->Changes().empty());
    EXPECT_FALSE(HoldsPin(tile));
    // Position 0 means that the text begins with these words. A text without them gives npos and
    // fails, so the check fixes the prefix and leaves the reason after it free.
    EXPECT_EQ(0u, StatusText(tile).find(L"Sign-in failed: "));
    {
        StateLockGuard lock(tile->stateLock);
        EXPECT_EQ(nullptr, tile->storedSerialization.rgbSerialization);
        EXPECT_EQ(CPGSR_NO_CREDENTIAL_NOT_FINISHED, tile->storedResponse);
    }
}

// --- The blocking path ------------------------------------------------------------

// A helper thread acting while LogonUI's thread is inside GetSerialization.
class Helper {
public:
    explicit Helper(std::function<void()> work) : thread_(std::move(work)) {}
    // The join makes the end of the enclosing scope wait for the helper. The work captures locals
    // by reference, so these must be declared outside that scope, and what the helper wrote may be
    // read once the scope is closed.
    ~Helper() { thread_.join(); }

private:
    std::thread thread_;
};

TEST_F(GetSerializationTest, BlockingSignInPushesTheWorkersStatusFromLogonUIsThreadOnly) {
    ScriptListedRoad();
    CCredential* tile = ListedTile(L"CORP\\jdoe");
    WatchLockDiscipline(tile);
    PlixoraStandinHoldBegin(true);
    std::atomic<bool> touchPromptSeen{false};
    Serialization s;
    {
        Helper helper([&] {
            // The prompt is looked for while the touch is still held. Seeing it then proves that
            // LogonUI's thread pushed it during the wait, and not in one batch after the worker
            // had ended.
            if (PlixoraStandinWaitForHeldBegin(kHangMs))
                touchPromptSeen = Eventually([&] {
                    for (const std::wstring& text : StatusPushes())
                        if (text.rfind(L"Touch your security key now", 0) == 0) return true;
                    return false;
                });
            // Runs whatever the waits above returned. Click on the test thread comes back only
            // after the worker ends, so a path that kept the hold would block both threads.
            PlixoraStandinHoldBegin(false);
        });
        Click(tile, s);
    }

    ASSERT_EQ(S_OK, s.hr);
    EXPECT_EQ(CPGSR_RETURN_CREDENTIAL_FINISHED, s.response);
    ExpectLogon(s.Credential(), {L"corp.example.com", L"jdoe", kCardName, kReaderName,
                                 kContainer, tiletest::kCsp});
    EXPECT_TRUE(touchPromptSeen) << "the prompt reached LogonUI while the worker waited";
    const std::vector<DWORD> threads = StatusPushThreads();
    ASSERT_FALSE(threads.empty());
    for (DWORD thread : threads) EXPECT_EQ(GetCurrentThreadId(), thread);
    EXPECT_EQ(L"Signing in\u2026", StatusPushes().back());
    EXPECT_FALSE(tile->blockingSignInRunning.load());
    EXPECT_EQ(0, callsUnderLock_.load());
}

// Once the worker has been joined, LogonUI's thread pushes the tile's status
// line and its picker once more, so that a change the worker made last (its
// wake-up possibly unseen by the pump) still reaches LogonUI. Two roads: a
// listed tile's sign-in, and an "Other user" tile (blocking because its
// asynchronous worker cannot be started) whose key holds two accounts.
struct AfterJoinCase {
    const char* name;
    bool otherUser;
    std::wstring status;
    std::vector<std::wstring> rows;
    CREDENTIAL_PROVIDER_FIELD_STATE accountState;
};
// GoogleTest finds this by overload and uses it to name the case in a failure message; without it
// the struct would be printed as raw bytes.
void PrintTo(const AfterJoinCase& c, std::ostream* os) { *os << c.name; }

const AfterJoinCase kAfterJoin[] = {
    {"ListedTileSignsIn", false, L"Signing in\u2026", {}, CPFS_HIDDEN},
    {"OtherUserTileShowsThePicker", true,
     L"This security key is set up for more than one account. Choose which one to sign in as, "
     L"then click Sign In.",
     {L"Alice", L"Bob"}, CPFS_DISPLAY_IN_SELECTED_TILE},
};

class AfterTheJoinTest : public GetSerializationTest,
                         public ::testing::WithParamInterface<AfterJoinCase> {};

TEST_P(AfterTheJoinTest, LogonUIsThreadPushesTheStatusAndThePickerOnceMore) {
    const AfterJoinCase& c = GetParam();
    CCredential* tile = nullptr;
    if (c.otherUser) {
        GateOn();
        // Two accounts on the key, and both come back as eligible. The sign-in stops there to let
        // the user choose, so no arming reply is queued.
        ScriptKey({CredA(), CredB()});
        ambrel_.Queue(ambrel::Line(ChallengeReply()));
        ambrel_.Queue(ambrel::Line(AllEligible({kCredAText, kCredBText})));
        tile = OtherUserTile();
        thread_standin::FailCall(0, ERROR_NOT_ENOUGH_MEMORY);  // the asynchronous worker
    } else {
        ScriptListedRoad();
        tile = ListedTile(L"CORP\\jdoe");
    }
    // The calls LogonUI's thread makes once the worker is joined: the flag is
    // set before the blocking worker is created and cleared after the join.
    const unsigned blockingWorker = thread_standin::Calls() + (c.otherUser ? 2 : 1);
    // The number above is the count at which the blocking worker has been created. With no earlier
    // calls it is 1 for the listed tile, which goes straight to that worker, and 2 for the other
    // tile, whose refused asynchronous worker counts as the first call.
    const DWORD logonUiThread = GetCurrentThreadId();
    std::vector<EventCall> afterJoin;
    // The flag alone is not enough, since it is also false before the blocking sign-in begins. The
    // call count rules out that early stretch, and the thread id rules out a worker.
    events_->OnCall([&](const EventCall& call) {
        if (call.threadId == logonUiThread && thread_standin::Calls() >= blockingWorker &&
            !tile->blockingSignInRunning.load())
            afterJoin.push_back(call);
    });
    Serialization s;
    Click(tile, s);
    // The callback refers to locals of this test. It is removed before they go out of scope, as
    // the tile can still call the events object during teardown.
    events_->OnCall({});

    EXPECT_EQ(c.status, StatusText(tile));
    ASSERT_FALSE(afterJoin.empty()) << "nothing was pushed after the join";
    EXPECT_EQ(EventMethod::SetFieldString, afterJoin[0].method);
    EXPECT_EQ(static_cast<DWORD>(SFI_STATUS_TEXT), afterJoin[0].fieldId);
    EXPECT_EQ(c.status, afterJoin[0].text) << "the status line first";
    std::vector<std::wstring> rows;
    std::vector<DWORD> accountStates;
    for (const EventCall& call : afterJoin) {
        if (call.method == EventMethod::AppendFieldComboBoxItem) rows.push_back(call.text);
        if (call.method == EventMethod::SetFieldState && call.fieldId == SFI_ACCOUNT)
            accountStates.push_back(call.value);
    }
    EXPECT_EQ(c.rows, rows);
    // Compares the whole list, so the account field must be pushed exactly once after the join. A
    // second push fails even with the same state.
    EXPECT_EQ(std::vector<DWORD>{static_cast<DWORD>(c.accountState)}, accountStates);
}
INSTANTIATE_TEST_SUITE_P(Roads, AfterTheJoinTest, ::testing::ValuesIn(kAfterJoin),
                         [](const ::testing::TestParamInfo<AfterJoinCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in a test
                             // name, so the names in the table are written as single words.
                             return std::string(info.param.name);
                         });

TEST_F(GetSerializationTest, AFailedBlockingSignInClearsThePinAndOffersTheReason) {
    GateOn();
    ScriptFreshTouch({CredB("jdoe@corp.example.com")},
                     R"({"ok":false,"error":"account disabled","upn":"jdoe@corp.example.com"})");
    CCredential* tile = ListedTile(L"CORP\\jdoe");
    Serialization s;
    Click(tile, s);
    EXPECT_EQ(S_OK, s.hr);
    EXPECT_EQ(CPGSR_NO_CREDENTIAL_NOT_FINISHED, s.response);
    EXPECT_TRUE(s.Zeroed());
    EXPECT_FALSE(HoldsPin(tile));
    // The PIN box must be offered again, because the failed sign-in wiped the PIN and the user has
    // to type it for the next try.
    EXPECT_EQ(static_cast<DWORD>(CPFS_DISPLAY_IN_SELECTED_TILE), LastPinFieldState());
    ASSERT_NE(nullptr, s.optionalText);
    EXPECT_EQ(StatusText(tile), s.optionalText);
    EXPECT_EQ(0u, std::wstring(s.optionalText).find(L"Sign-in failed: "));
    EXPECT_EQ(CPSI_ERROR, s.optionalIcon);
}

// Counts the WM_APP messages delivered to the window, through a counter whose address lies in the
// window's user data. That address is used as it is, so it must be set before the first WM_APP is
// posted.
LRESULT CALLBACK CountingWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_APP) {
        auto* dispatched = reinterpret_cast<std::atomic<int>*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        ++*dispatched;
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

TEST_F(GetSerializationTest, AQuitMessageTakenWhilePumpingIsPostedAgainAfterTheWorkerEnds) {
    ScriptListedRoad();
    CCredential* tile = ListedTile(L"CORP\\jdoe");
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = CountingWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"SeldornPumpTest";
    RegisterClassW(&windowClass);
    // A message-only window made on the test thread. Its posted messages wait in this thread's
    // queue, so the counter moves only if the loop inside GetSerialization dispatches them.
    HWND window = CreateWindowW(L"SeldornPumpTest", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(nullptr, window);
    std::atomic<int> dispatched{0};
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&dispatched));
    const DWORD logonUiThread = GetCurrentThreadId();

    PlixoraStandinHoldBegin(true);
    Serialization s;
    {
        Helper helper([&] {
            if (PlixoraStandinWaitForHeldBegin(kHangMs)) {
                PostMessageW(window, WM_APP, 0, 0);
                // The exit code 7 marks this message. After the click the queue must hold a quit
                // with code 0; a 7 there would mean that the pump had never taken this one and
                // that it had simply stayed in the queue.
                PostThreadMessageW(logonUiThread, WM_QUIT, 7, 0);
                // The window message serves as the sign that the pump is running. Only then does
                // the pause leave time for the quit, while the worker is still held at the touch.
                Eventually([&] { return dispatched.load() > 0; });
                Sleep(200);  // the quit comes right after, in the same sweep of the queue
            }
            PlixoraStandinHoldBegin(false);
        });
        Click(tile, s);
    }

    EXPECT_EQ(1, dispatched.load()) << "window messages are dispatched while pumping";
    EXPECT_EQ(S_OK, s.hr);
    EXPECT_EQ(CPGSR_RETURN_CREDENTIAL_FINISHED, s.response) << "the worker is still joined";
    MSG message;
    ASSERT_TRUE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(0u, message.wParam) << "posted again with exit code 0";
    // Shows that the quit was posted once. Both peeks look for WM_QUIT alone, and the first
    // removed it, so no quit stays behind on the thread for the tests that follow.
    EXPECT_FALSE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    DestroyWindow(window);
    UnregisterClassW(L"SeldornPumpTest", GetModuleHandleW(nullptr));
}

TEST_F(GetSerializationTest, ASecondClickDispatchedByThePumpIsIgnored) {
    ScriptListedRoad();
    CCredential* tile = ListedTile(L"CORP\\jdoe");
    Serialization inner;
    std::atomic<bool> reentered{false};
    // The second click is made from inside a status push, on the same thread and within the first
    // click's call. The exchange comes last in the condition, so a push before the flag is set
    // does not use up the one chance, and pushes that follow do not click again.
    events_->OnCall([&](const EventCall& call) {
        if (call.method == EventMethod::SetFieldString && tile->blockingSignInRunning.load() &&
            !reentered.exchange(true))
            Click(tile, inner);
    });
    Serialization s;
    Click(tile, s);

    ASSERT_TRUE(reentered);
    EXPECT_EQ(S_OK, inner.hr);
    EXPECT_EQ(CPGSR_NO_CREDENTIAL_NOT_FINISHED, inner.response);
    EXPECT_TRUE(inner.Zeroed());
    EXPECT_EQ(nullptr, inner.optionalText);
    EXPECT_TRUE(Logged("WARN",
                       "GetSerialization: re-entered while a sign-in is already running - "
                       "ignored."));
    EXPECT_EQ(CPGSR_RETURN_CREDENTIAL_FINISHED, s.response);
    EXPECT_EQ(3u, ambrel_.Requests().size()) << "one sign-in only";
}

// --- LogonUI's thread rule on every blocking road --------------------------------------

// While LogonUI's thread pumps, the worker changes only the tile; every call
// into LogonUI's events object, its AddRef and Release included, comes from
// LogonUI's own thread, also for the steps that reset the PIN fields on the
// worker.
struct BlockingRoad {
    // One outcome of a blocking sign-in. With withoutWakeEvent set, the tile loses its event
    // before the click, so the loop on LogonUI's thread has to notice the worker's changes and its
    // end without that signal.
    const char* what;
    enum { SignsIn, KeyOfAnotherAccount, TouchRefused, TwoAccountsOnTheKey, ArmRefused } road;
    bool withoutWakeEvent;
};
const BlockingRoad kBlockingRoads[] = {
    {"signs in", BlockingRoad::SignsIn, false},
    {"the key resolves to another account", BlockingRoad::KeyOfAnotherAccount, false},
    {"the key resolves to another account, no wake event", BlockingRoad::KeyOfAnotherAccount,
     true},
    {"other user: the touch is refused", BlockingRoad::TouchRefused, false},
    {"other user: the touch is refused, no wake event", BlockingRoad::TouchRefused, true},
    {"other user: two accounts on the key", BlockingRoad::TwoAccountsOnTheKey, false},
    {"arming refused", BlockingRoad::ArmRefused, false},
};

void PrintTo(const BlockingRoad& road, std::ostream* out) { *out << road.what; }

class BlockingThreadRuleTest : public GetSerializationTest,
                               public ::testing::WithParamInterface<BlockingRoad> {
protected:
    // The tile of the road, on the blocking path: a listed tile without the
    // provider's events sink, or the "Other user" tile whose asynchronous
    // worker could not start.
    CCredential* ArrangeRoad(const BlockingRoad& c) {
        // The listed roads return from inside the switch. The two "Other user" roads leave it by
        // break and share the refused first CreateThread below, which turns their click into a
        // blocking one.
        GateOn();
        switch (c.road) {
        case BlockingRoad::SignsIn:
            ScriptFreshTouch({CredB("jdoe@corp.example.com")}, ArmReply("jdoe@corp.example.com"));
            return ListedTile(L"CORP\\jdoe");
        case BlockingRoad::KeyOfAnotherAccount:
            ScriptFreshTouch({CredB("jdoe@corp.example.com")}, ArmReply("jdoe@corp.example.com"));
            // The key resolves to jdoe while the tile belongs to alice, so the account check has
            // to end the sign-in although the card service would arm the key.
            return ListedTile(L"CORP\\alice");
        case BlockingRoad::ArmRefused:
            ScriptFreshTouch({CredB("jdoe@corp.example.com")},
                             R"({"ok":false,"error":"account disabled"})");
            return ListedTile(L"CORP\\jdoe");
        case BlockingRoad::TouchRefused:
            ScriptKey({CredA()});
            ambrel_.Queue(ambrel::Line(R"({"ok":false,"error":"the enrolment server is down"})"));
            break;
        case BlockingRoad::TwoAccountsOnTheKey:
            ScriptKey({CredA(), CredB()});
            ambrel_.Queue(ambrel::Line(ChallengeReply()));
            ambrel_.Queue(ambrel::Line(AllEligible({kCredAText, kCredBText})));
            break;
        }
        thread_standin::FailCall(0, ERROR_NOT_ENOUGH_MEMORY);
        return OtherUserTile();
    }
    // The last value LogonUI was given for a field by method, or ~0u.
    DWORD LastValue(EventMethod method, DWORD fieldId) const {
        // Starts from a value that no field state or field id here uses, so a field that LogonUI
        // was never told about cannot pass for a hidden one.
        DWORD value = 0xFFFFFFFF;
        for (const EventCall& call : events_->CallsOf(method))
            if (call.fieldId == fieldId) value = call.value;
        return value;
    }
};

TEST_P(BlockingThreadRuleTest, OnlyLogonUIsThreadCallsLogonUIAndThePinFieldEndsEmptyAndIdle) {
    const BlockingRoad& c = GetParam();
    CCredential* tile = ArrangeRoad(c);
    if (c.withoutWakeEvent) {
        CloseHandle(tile->wakeEvent);
        // Cleared together with the close, so that the tile neither waits on the closed handle nor
        // closes it a second time.
        tile->wakeEvent = nullptr;
    }
    Serialization s;
    Click(tile, s);

    const bool signsIn = c.road == BlockingRoad::SignsIn;
    const bool otherUser = c.road == BlockingRoad::TouchRefused ||
                           c.road == BlockingRoad::TwoAccountsOnTheKey;
    // A listed tile creates only the blocking worker. An "Other user" tile first asks for the
    // asynchronous one, which is refused but counted, and then for the blocking one, which makes
    // two.
    EXPECT_EQ(otherUser ? 2u : 1u, thread_standin::Calls()) << c.what << ": the worker ran";
    ASSERT_EQ(S_OK, s.hr) << c.what;
    ASSERT_EQ(signsIn ? CPGSR_RETURN_CREDENTIAL_FINISHED : CPGSR_NO_CREDENTIAL_NOT_FINISHED,
              s.response)
        << c.what << ": " << Utf16ToUtf8(StatusText(tile));
    EXPECT_FALSE(tile->blockingSignInRunning.load());
    const std::vector<EventCall> calls = events_->Calls();
    // The loop below proves nothing on an empty list, so there must be calls to look at. The same
    // holds for the reference calls further down.
    ASSERT_FALSE(calls.empty());
    for (const EventCall& call : calls)
        EXPECT_EQ(GetCurrentThreadId(), call.threadId)
            << c.what << ": " << logonui_standin::MethodName(call.method) << " of field "
            << call.fieldId << " from another thread";
    // Nor does a worker touch the object's reference count.
    const std::vector<logonui_standin::UnknownCall> unknownCalls = events_->UnknownCalls();
    ASSERT_FALSE(unknownCalls.empty());
    for (const logonui_standin::UnknownCall& call : unknownCalls)
        EXPECT_EQ(GetCurrentThreadId(), call.threadId)
            << c.what << ": " << logonui_standin::MethodName(call.method)
            << " from another thread";
    EXPECT_EQ(StatusText(tile), StatusPushes().back()) << c.what << ": the last status reached LogonUI";
    // A finished sign-in hands the credential over and leaves the tile as it is. What follows
    // concerns the roads that end without one and must leave the tile ready for another try.
    if (signsIn) return;

    // After the join: the PIN wiped in the tile and the PIN box emptied in
    // LogonUI, with the fields of a tile that waits for the next Sign In.
    EXPECT_FALSE(HoldsPin(tile)) << c.what;
    std::vector<std::wstring> pinTexts;
    for (const EventCall& call : events_->CallsOf(EventMethod::SetFieldString))
        if (call.fieldId == SFI_PIN) pinTexts.push_back(call.text);
    ASSERT_FALSE(pinTexts.empty()) << c.what;
    EXPECT_EQ(L"", pinTexts.back()) << c.what;
    // With two accounts the picker takes the place of the PIN box: the PIN field is hidden, the
    // account field is shown, and the submit button moves next to it. On the other roads the
    // button stays beside the PIN box.
    const bool picker = c.road == BlockingRoad::TwoAccountsOnTheKey;
    const DWORD shown = CPFS_DISPLAY_IN_SELECTED_TILE;
    const DWORD hidden = CPFS_HIDDEN;
    EXPECT_EQ(picker ? hidden : shown, LastValue(EventMethod::SetFieldState, SFI_PIN)) << c.what;
    EXPECT_EQ(shown, LastValue(EventMethod::SetFieldState, SFI_SUBMIT)) << c.what;
    EXPECT_EQ(hidden, LastValue(EventMethod::SetFieldState, SFI_FINISH_TEXT)) << c.what;
    EXPECT_EQ(static_cast<DWORD>(picker ? SFI_ACCOUNT : SFI_PIN),
              LastValue(EventMethod::SetFieldSubmitButton, SFI_SUBMIT))
        << c.what;
    EXPECT_EQ(picker ? shown : hidden, LastValue(EventMethod::SetFieldState, SFI_ACCOUNT))
        << c.what;
    // The tile's own copy of the fields is compared with what LogonUI was told above. If the two
    // differed, a later read of the field by LogonUI would bring back another state than the one
    // on screen.
    StateLockGuard lock(tile->stateLock);
    EXPECT_EQ(picker ? hidden : shown, static_cast<DWORD>(tile->fieldStates[SFI_PIN].state))
        << c.what;
    EXPECT_STREQ(L"", tile->fieldStrings[SFI_PIN]) << c.what;
    EXPECT_EQ(0, tile->signInStarted.load()) << c.what;
}
INSTANTIATE_TEST_SUITE_P(Roads, BlockingThreadRuleTest, ::testing::ValuesIn(kBlockingRoads));

// --- The tile while its sign-in runs ---------------------------------------------------

constexpr wchar_t kTouchPrompt[] = L"Touch your security key now \u2014 it should be flashing.";
// Keep this equal to the tile's own text. The test expects to find it zero times among the pushes,
// so a prompt reworded only in the tile would no longer be looked for.
constexpr wchar_t kInsertPrompt[] =
    L"Insert your security key or tap it on an NFC reader to continue.";

struct SignInPath {
    const char* what;
    bool asynchronous;
};
void PrintTo(const SignInPath& path, std::ostream* out) { *out << path.what; }
const SignInPath kSignInPaths[] = {
    {"blocking", false},
    {"asynchronous", true},
};

// Both paths stop the tile's watcher before their worker starts. Alive, it
// would follow the key through the sign-in: pulling the key would wipe the
// PIN the worker reads and put the insert-key prompt over the sign-in's
// status line. The key is pulled while the worker waits for the touch.
class KeyPulledDuringSignInTest : public GetSerializationTest,
                                  public ::testing::WithParamInterface<SignInPath> {
protected:
    // Selects the tile as LogonUI does; a handle to its watcher once the
    // watcher has taken its first reading of the key (SetSelected asks once,
    // the watcher once as it starts), so that the pull is seen as a change.
    static seldorn::UniqueKernelHandle SelectWithWatcher(CCredential* tile) {
        // Read before SetSelected, because that call already asks for the key once. From a count
        // of 4, the selection makes it 5 and the watcher's first reading 6, which is the before +
        // 2 awaited below.
        const uint32_t before = PlixoraStandinRecorded().hasFidoCalls;
        BOOL autoLogon = FALSE;
        EXPECT_EQ(S_OK, tile->SetSelected(&autoLogon));
        seldorn::UniqueKernelHandle watcher;
        {
            StateLockGuard lock(tile->stateLock);
            // The duplicate stays valid when the tile closes its own handle at the start of the
            // sign-in. SYNCHRONIZE is enough, as the handle is only waited on.
            if (tile->watcherThread)
                DuplicateHandle(GetCurrentProcess(), tile->watcherThread, GetCurrentProcess(),
                                watcher.put(), SYNCHRONIZE, FALSE, 0);
        }
        // When the watcher never takes its reading the handle is dropped, and the caller's
        // assertion on an empty handle stops the test there.
        if (!Eventually([before] { return PlixoraStandinRecorded().hasFidoCalls >= before + 2; }))
            watcher.reset();
        return watcher;
    }

    // What was seen while the worker stood at the touch. On the blocking path a helper thread
    // fills it, so the test reads it only after that thread is joined; the defaults stay when the
    // touch was never reached.
    struct WhileHeld {
        bool held = false;
        bool watcherEnded = false;
        bool holdsPin = false;
        std::wstring statusBefore, statusAfter;
    };
    // Once the worker waits for the touch: pulls the key, gives a living
    // watcher ten of its periods to react, reads the tile as LogonUI would,
    // and lets the touch go.
    static WhileHeld PullTheKeyWhileHeld(CCredential* tile, HANDLE watcher) {
        WhileHeld seen;
        seen.held = PlixoraStandinWaitForHeldBegin(kHangMs);
        if (seen.held) {
            seen.statusBefore = StatusLineAsLogonUIReadsIt(tile);
            PlixoraStandinSetKeyPresent(false);
            // A watcher that was stopped has ended and the wait returns at once. One that still
            // runs gets the full five seconds to react to the pulled key, and only then are the
            // PIN and the status line read, so its effect would show.
            seen.watcherEnded = WaitForSingleObject(watcher, 5000) == WAIT_OBJECT_0;
            seen.holdsPin = HoldsPin(tile);
            seen.statusAfter = StatusLineAsLogonUIReadsIt(tile);
        }
        PlixoraStandinHoldBegin(false);
        return seen;
    }
    // GetStringValue hands out a block of task memory that the caller must free, so the text is
    // copied first. A failed call gives a text that matches neither prompt and so fails the
    // comparison.
    static std::wstring StatusLineAsLogonUIReadsIt(CCredential* tile) {
        LPWSTR text = nullptr;
        if (FAILED(tile->GetStringValue(SFI_STATUS_TEXT, &text))) return L"(failed)";
        const std::wstring copy = text;
        CoTaskMemFree(text);
        return copy;
    }
};

TEST_P(KeyPulledDuringSignInTest, LeavesThePinAndTheStatusLineToTheSignIn) {
    const SignInPath& c = GetParam();
    ScriptListedRoad();
    CCredential* tile = ListedTile(L"CORP\\jdoe");
    if (c.asynchronous) GiveProviderEvents(tile, 21);
    // Taken before the click, since the click stops the watcher and the tile may then have no
    // thread handle left to duplicate.
    const seldorn::UniqueKernelHandle watcher = SelectWithWatcher(tile);
    ASSERT_TRUE(watcher) << "the selected tile runs its watcher";
    PlixoraStandinHoldBegin(true);

    Serialization s;
    WhileHeld seen;
    // The asynchronous click returns at once, so this thread can pull the key itself. The blocking
    // click keeps this thread until the worker ends, so a helper has to do it meanwhile.
    if (c.asynchronous) {
        Click(tile, s);
        seen = PullTheKeyWhileHeld(tile, watcher.get());
    } else {
        Helper helper([&] { seen = PullTheKeyWhileHeld(tile, watcher.get()); });
        Click(tile, s);
    }

    ASSERT_TRUE(seen.held) << c.what << ": the worker takes the touch";
    EXPECT_TRUE(seen.watcherEnded) << c.what << ": the watcher still runs during the sign-in";
    EXPECT_TRUE(seen.holdsPin) << c.what << ": the PIN was wiped under the worker";
    EXPECT_EQ(kTouchPrompt, seen.statusBefore) << c.what;
    EXPECT_EQ(seen.statusBefore, seen.statusAfter) << c.what << ": the status line was replaced";
    const std::vector<std::wstring> pushes = StatusPushes();
    EXPECT_EQ(0, std::count(pushes.begin(), pushes.end(), kInsertPrompt))
        << c.what << ": LogonUI was told to insert the key: " << ::testing::PrintToString(pushes);
    if (c.asynchronous)
        EXPECT_TRUE(Eventually([tile] { return AsyncState(tile) == SignInReady; })) << c.what;
    else
        EXPECT_EQ(CPGSR_RETURN_CREDENTIAL_FINISHED, s.response) << c.what;
}
INSTANTIATE_TEST_SUITE_P(Paths, KeyPulledDuringSignInTest, ::testing::ValuesIn(kSignInPaths));

// The asynchronous start marks the sign-in started before LogonUI gets its
// thread back: the PIN box is hidden and what LogonUI passes on from it is
// ignored until the worker ends.
TEST_F(GetSerializationTest, WhileTheAsynchronousSignInRunsThePinBoxIsHiddenAndTypingIsIgnored) {
    ScriptListedRoad();
    CCredential* tile = ListedTile(L"CORP\\jdoe");
    GiveProviderEvents(tile, 31);
    BOOL autoLogon = FALSE;
    ASSERT_EQ(S_OK, tile->SetSelected(&autoLogon));  // with the key in: the PIN box shows
    ASSERT_EQ(static_cast<DWORD>(CPFS_DISPLAY_IN_SELECTED_TILE), LastPinFieldState());
    PlixoraStandinHoldBegin(true);
    Serialization first;
    Click(tile, first);
    ASSERT_TRUE(PlixoraStandinWaitForHeldBegin(kHangMs)) << "the worker takes the touch";

    EXPECT_EQ(static_cast<DWORD>(CPFS_HIDDEN), LastPinFieldState()) << "as LogonUI was told";
    // Starts with a state other than the expected one, so a call that succeeds without writing its
    // output does not pass.
    CREDENTIAL_PROVIDER_FIELD_STATE state = CPFS_DISPLAY_IN_BOTH;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive = CPFIS_NONE;
    ASSERT_EQ(S_OK, tile->GetFieldState(SFI_PIN, &state, &interactive));
    EXPECT_EQ(CPFS_HIDDEN, state) << "as LogonUI reads it";
    // The typed text is accepted with S_OK and dropped. The worker still reads the PIN, so the
    // check below demands the one from before the click.
    EXPECT_EQ(S_OK, tile->SetStringValue(SFI_PIN, L"9876"));
    {
        StateLockGuard lock(tile->stateLock);
        ASSERT_NE(nullptr, tile->pin);
        EXPECT_STREQ(tiletest::kPin, tile->pin) << "the typed PIN replaced the one signing in";
    }
    PlixoraStandinHoldBegin(false);
    EXPECT_TRUE(Eventually([tile] { return AsyncState(tile) == SignInReady; }));
}

// --- Memory running out inside the sign-in ------------------------------------------

// The first request line to the card service reserves 256 bytes and its
// terminator; refusing that allocation makes the sign-in throw std::bad_alloc
// deep inside the engine, before anything is sent.
constexpr size_t kFirstRequestLineBytes = 257;

// Names the thread on which the sign-in runs out of memory: a worker on either path, or the
// calling thread once the blocking worker could not be created.
struct OutOfMemoryPath {
    const char* what;
    enum Path { Asynchronous, BlockingWorker, Inline } path;
};
void PrintTo(const OutOfMemoryPath& path, std::ostream* out) { *out << path.what; }
const OutOfMemoryPath kOutOfMemoryPaths[] = {
    {"the asynchronous worker", OutOfMemoryPath::Asynchronous},
    {"the blocking path's worker", OutOfMemoryPath::BlockingWorker},
    {"inline on LogonUI's thread", OutOfMemoryPath::Inline},
};

class SignInOutOfMemoryTest : public GetSerializationTest,
                              public ::testing::WithParamInterface<OutOfMemoryPath> {
protected:
    void TearDown() override {
        // The hook and the refusal are taken away before the base teardown, which may allocate and
        // free memory of its own. Size 0 disarms the refusal, and only for this thread.
        taskmem_standin::OnFree({});
        RefuseNextAllocationOf(0);
        GetSerializationTest::TearDown();
    }
    // The refuser works per thread: a worker's first status change frees the
    // previous status text on the worker's own thread, and arms it there.
    void RefuseTheFirstRequestLineOnTheWorker() {
        const DWORD logonUiThread = GetCurrentThreadId();
        // The hook outlives this function, so the flag is shared with it and not kept on the
        // stack. It lets the refusal be armed only once, at the first block freed off LogonUI's
        // thread.
        auto armed = std::make_shared<std::atomic<bool>>(false);
        taskmem_standin::OnFree([logonUiThread, armed](const void*, std::size_t) {
            if (GetCurrentThreadId() != logonUiThread && !armed->exchange(true))
                RefuseNextAllocationOf(kFirstRequestLineBytes);
        });
    }
    // A finished sign-in from one click: at once on the blocking paths, after
    // CredentialsChanged on the asynchronous one.
    void SignInWithOneClick(CCredential* tile, Serialization& s, bool asynchronous) {
        Click(tile, s);
        if (!asynchronous) return;
        ASSERT_TRUE(Eventually([this] { return !providerEvents_->Changes().empty(); }));
        // Ends the first click's object and builds a new one in the same storage. The caller's
        // reference stays good and shows only what the second click returned.
        s.~Serialization();
        new (&s) Serialization();
        Click(tile, s);
    }
};

TEST_P(SignInOutOfMemoryTest, EndsTheSignInWithOutOfMemoryAndTheNextClickSignsIn) {
    const OutOfMemoryPath& c = GetParam();
    const bool asynchronous = c.path == OutOfMemoryPath::Asynchronous;
    ScriptListedRoad();
    CCredential* tile = ListedTile(L"CORP\\jdoe");
    if (asynchronous) GiveProviderEvents(tile, 9);
    if (c.path == OutOfMemoryPath::Inline) {
        // The tile has no sink here, so the first CreateThread is the blocking worker's. With it
        // refused, the sign-in runs on this thread, and the refusal can be armed directly.
        thread_standin::FailCall(0, ERROR_NOT_ENOUGH_MEMORY);
        RefuseNextAllocationOf(kFirstRequestLineBytes);
    } else {
        RefuseTheFirstRequestLineOnTheWorker();
    }

    Serialization first;
    Click(tile, first);
    if (asynchronous) {
        EXPECT_EQ(S_OK, first.hr);
        ASSERT_TRUE(Eventually([tile] { return AsyncState(tile) != SignInRunning; }));
        StateLockGuard lock(tile->stateLock);
        // The click had already returned S_OK when the worker failed, so the error can be seen
        // only in what the worker stored.
        EXPECT_EQ(E_OUTOFMEMORY, tile->storedHr) << c.what;
        EXPECT_EQ(nullptr, tile->storedSerialization.rgbSerialization);
    } else {
        EXPECT_EQ(E_OUTOFMEMORY, first.hr) << c.what;
        EXPECT_EQ(nullptr, first.optionalText);
    }
    EXPECT_EQ(CPGSR_NO_CREDENTIAL_NOT_FINISHED, first.response) << c.what;
    EXPECT_TRUE(first.Zeroed()) << c.what;
    EXPECT_EQ(SignInIdle, AsyncState(tile)) << c.what;
    EXPECT_FALSE(tile->blockingSignInRunning.load()) << c.what;
    // (The inline fallback leaves the tile's PIN box alone on every outcome.)
    if (c.path != OutOfMemoryPath::Inline)
        EXPECT_TRUE(Eventually([tile] { return !HoldsPin(tile); })) << c.what << ": PIN wiped";
    EXPECT_TRUE(Eventually([this] {
        return Logged("ERROR", "GetSerialization: out of memory - this step ends with E_OUTOFMEMORY.");
    })) << c.what;
    // Nothing was sent, so none of the replies scripted at the start were used up. That is why the
    // next click can sign in without scripting them again.
    EXPECT_TRUE(ambrel_.Requests().empty()) << c.what << ": the refused line was never sent";
    EXPECT_TRUE(providerEvents_->Changes().empty()) << c.what;

    taskmem_standin::OnFree({});
    // The roads with a worker wiped the PIN, so it is typed again as the user would do. The hook
    // is removed first, or this sign-in could be refused too.
    ASSERT_EQ(S_OK, tile->SetStringValue(SFI_PIN, tiletest::kPin));
    Serialization next;
    SignInWithOneClick(tile, next, asynchronous);
    EXPECT_EQ(S_OK, next.hr) << c.what;
    EXPECT_EQ(CPGSR_RETURN_CREDENTIAL_FINISHED, next.response) << c.what;
    ExpectLogon(next.Credential(), {L"corp.example.com", L"jdoe", kCardName, kReaderName,
                                    kContainer, tiletest::kCsp});
}
INSTANTIATE_TEST_SUITE_P(Paths, SignInOutOfMemoryTest, ::testing::ValuesIn(kOutOfMemoryPaths));

// After the build the tile check copies the directory's UPN; memory running
// out there ends the sign-in, and the logon buffer already built is freed.
TEST_F(GetSerializationTest, MemoryRunningOutAfterTheBuildFreesTheLogonBuffer) {
    ScriptListedRoad();
    CCredential* tile = ListedTile(L"CORP\\jdoe");
    const std::wstring upn = L"jdoe@corp.example.com.example.invalid";
    GiveFinishedProbe(tile, true, upn);
    thread_standin::FailCall(0, ERROR_NOT_ENOUGH_MEMORY);  // inline, on this thread
    // Taken once the tile is set up, so the blocks it already holds are part of the baseline. An
    // equal count at the end means that the logon buffer was freed on the way out.
    const unsigned liveBefore = taskmem_standin::Recorded().live;
    // The size picks out the copy of the name: 37 characters and a terminator at two bytes each
    // make 76 bytes. The card has been armed by then, as the three requests below show.
    RefuseNextAllocationOf((upn.size() + 1) * sizeof(wchar_t));
    Serialization s;
    Click(tile, s);
    RefuseNextAllocationOf(0);

    EXPECT_EQ(E_OUTOFMEMORY, s.hr);
    EXPECT_EQ(CPGSR_NO_CREDENTIAL_NOT_FINISHED, s.response);
    EXPECT_TRUE(s.Zeroed());
    EXPECT_EQ(3u, ambrel_.Requests().size()) << "the card was armed and the buffer built";
    EXPECT_TRUE(Logged("ERROR", "GetSerialization: out of memory - this step ends with E_OUTOFMEMORY."));
    EXPECT_EQ(liveBefore, taskmem_standin::Recorded().live) << "no task memory left behind";
}

// --- When no thread can be created ------------------------------------------------

struct FallbackCase {
    const char* what;
    bool eventsSink;
    // Counted over both kinds of worker. With a sink the first call is the asynchronous worker's
    // and the second the blocking one's; without a sink a listed tile asks only for the blocking
    // one.
    unsigned failures;  // CreateThread calls that fail, from the click on
    std::vector<std::string> warnings;
};
// The 8 in the texts is ERROR_NOT_ENOUGH_MEMORY, the error that the test makes CreateThread fail
// with. The warnings are compared whole and in order, the single and double dashes included.
const FallbackCase kFallbacks[] = {
    {"async worker refused: blocking instead", true, 1,
     {"GetSerialization: CreateThread failed (8) -- signing in the blocking way instead."}},
    {"both refused: inline", true, 2,
     {"GetSerialization: CreateThread failed (8) -- signing in the blocking way instead.",
      "GetSerialization: CreateThread failed (8) - running inline."}},
    {"blocking worker refused: inline", false, 1,
     {"GetSerialization: CreateThread failed (8) - running inline."}},
};

class ThreadFallbackTest : public GetSerializationTest,
                           public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(ThreadFallbackTest, SignsInFromTheSameCall) {
    const FallbackCase& c = GetParam();
    ScriptListedRoad();
    CCredential* tile = ListedTile(L"CORP\\jdoe");
    if (c.eventsSink) GiveProviderEvents(tile, 3);
    for (unsigned i = 0; i < c.failures; ++i) thread_standin::FailCall(i, ERROR_NOT_ENOUGH_MEMORY);
    Serialization s;
    Click(tile, s);

    EXPECT_EQ(S_OK, s.hr);
    EXPECT_EQ(CPGSR_RETURN_CREDENTIAL_FINISHED, s.response) << c.what;
    EXPECT_EQ(SignInIdle, AsyncState(tile));
    EXPECT_FALSE(tile->blockingSignInRunning.load());
    // The credential comes back from the same call on every road here, so LogonUI must not also be
    // asked to collect one.
    EXPECT_TRUE(providerEvents_->Changes().empty());
    std::vector<std::string> warnings;
    for (const LogLine& line : NewLogLines())
        if (line.level == "WARN" && line.message.find("CreateThread failed") != std::string::npos)
            warnings.push_back(line.message);
    EXPECT_EQ(c.warnings, warnings);
    for (DWORD thread : StatusPushThreads()) EXPECT_EQ(GetCurrentThreadId(), thread);
}
INSTANTIATE_TEST_SUITE_P(Cases, ThreadFallbackTest, ::testing::ValuesIn(kFallbacks));

// --- Secrets and concurrency ---------------------------------------------------------

TEST_F(GetSerializationTest, ACredentialNeverCollectedIsZeroedWhenTheTileDies) {
    ScriptListedRoad();
    CCredential* tile = ListedTile(L"CORP\\jdoe");
    GiveProviderEvents(tile, 1);
    Serialization first;
    Click(tile, first);
    ASSERT_TRUE(Eventually([this] { return !providerEvents_->Changes().empty(); }));
    const void* stored = nullptr;
    ULONG size = 0;
    {
        // Address and size are noted while the tile still owns the buffer. Later the hook can only
        // recognise the block by its address, since the tile's fields are gone with the tile.
        StateLockGuard lock(tile->stateLock);
        stored = tile->storedSerialization.rgbSerialization;
        size = tile->storedSerialization.cbSerialization;
    }
    ASSERT_NE(nullptr, stored);
    bool freed = false;
    bool zeroed = false;
    taskmem_standin::OnFree([&](const void* block, std::size_t) {
        if (block != stored) return;
        freed = true;
        // Starts as true and is cleared by the first byte that is not zero. The hook runs while
        // the block can still be read, so it sees what the tile left in it.
        zeroed = true;
        for (ULONG i = 0; i < size; ++i) zeroed &= static_cast<const BYTE*>(block)[i] == 0;
    });
    tile->UnAdvise();
    // The list is emptied so that TearDown does not touch this tile again after the release below.
    tiles_.clear();
    tile->Release();
    taskmem_standin::OnFree({});
    EXPECT_TRUE(freed);
    EXPECT_TRUE(zeroed) << "zeroed before its memory went back";
}

// Chooses the reply from the command in the request and not from a queue, because two workers send
// their lines in an order that is not fixed. A command outside the three gets a refusal, so it
// shows up as a failed sign-in.
ambrel::Answer AnswerEachCommand(const std::string& request) {
    const std::string command = CommandOf(request);
    if (command == "provchallenge") return ambrel::Line(ChallengeReply());
    if (command == "filteraccounts") return ambrel::Line(AllEligible({kCredBText}));
    if (command == "armorprovision") return ambrel::Line(ArmReply("jdoe@corp.example.com"));
    return ambrel::Line(R"({"ok":false,"error":"unexpected"})");
}

TEST_F(GetSerializationTest, TwoTilesSigningInAtOnceBothGetTheirCredential) {
    GateOn();
    ScriptKey({CredB("jdoe@corp.example.com")});
    ambrel_.SetScript(AnswerEachCommand);
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        CCredential* a = ListedTile(L"CORP\\jdoe");
        CCredential* b = ListedTile(L"CORP\\jdoe");
        GiveProviderEvents(a, 100 + round);
        GiveProviderEvents(b, 200 + round);
        // The same lock check as in WatchLockDiscipline, made for both tiles at each call: a
        // thread that calls LogonUI for one tile may not hold the other's lock either.
        events_->OnCall([&, a, b](const EventCall&) {
            const HANDLE self = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
            for (CCredential* tile : {a, b})
                if (tile->stateLock.OwningThread == self && tile->stateLock.RecursionCount > 0)
                    ++callsUnderLock_;
        });
        Serialization clickA, clickB;
        Click(a, clickA);
        Click(b, clickB);
        EXPECT_EQ(CPGSR_NO_CREDENTIAL_NOT_FINISHED, clickA.response);
        EXPECT_EQ(CPGSR_NO_CREDENTIAL_NOT_FINISHED, clickB.response);
        // The changes add up over the rounds, two for each: 2 after round 0 and 8 after round 3.
        // Both tiles are ready once the number is reached, so each can be collected in turn.
        ASSERT_TRUE(Eventually([&] {
            return providerEvents_->Changes().size() == static_cast<size_t>(2 * (round + 1));
        })) << "round " << round;
        for (CCredential* tile : {a, b}) {
            Serialization collected;
            Click(tile, collected);
            EXPECT_EQ(CPGSR_RETURN_CREDENTIAL_FINISHED, collected.response) << "round " << round;
            ExpectLogon(collected.Credential(), {L"corp.example.com", L"jdoe", kCardName,
                                                 kReaderName, kContainer, tiletest::kCsp});
        }
        events_->OnCall({});
    }
    std::vector<UINT_PTR> contexts;
    for (const auto& change : providerEvents_->Changes()) contexts.push_back(change.adviseContext);
    // The two workers of a round may finish in either order, so the contexts are sorted. The
    // expected list is built in rising order, 100 to 103 and then 200 to 203, to match; a missing
    // or doubled request changes it.
    std::sort(contexts.begin(), contexts.end());
    std::vector<UINT_PTR> expected;
    for (int round = 0; round < kRounds; ++round) expected.push_back(100 + round);
    for (int round = 0; round < kRounds; ++round) expected.push_back(200 + round);
    EXPECT_EQ(expected, contexts) << "each tile asked once, with its own context";
    EXPECT_EQ(0, callsUnderLock_.load());
}

}  // namespace
