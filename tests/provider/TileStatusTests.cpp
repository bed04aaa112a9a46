// What LogonUI sees, call by call, from the status line, the account picker,
// the field-state routines and the selection slots, and the delivery rule:
// LogonUI is called from its own thread, or woken while a blocking sign-in
// pumps.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "TileFixture.h"
#include "../signin/FreedMemoryWatch.h"

namespace {

using namespace tiletest;

// A compact rendering of a call for order checks.
std::string Show(const EventCall& call) {
    std::string s = logonui_standin::MethodName(call.method);
    s += "(" + std::to_string(call.fieldId);
    // Calls that carry text show it in quotes, the others show their number:
    // "SetFieldString(2,'')" empties the PIN box, "SetFieldState(6,0)" hides the finish text.
    switch (call.method) {
        case EventMethod::SetFieldString:
        case EventMethod::AppendFieldComboBoxItem:
            s += ",'" + Utf8(call.text) + "'";
            break;
        default:
            s += "," + std::to_string(call.value);
    }
    return s + ")";
}

// Keeps the order of the calls, so one comparison covers which calls came, their arguments and
// their sequence.
std::vector<std::string> Shown(const std::vector<EventCall>& calls) {
    std::vector<std::string> out;
    for (const EventCall& call : calls) out.push_back(Show(call));
    return out;
}

FidoStatement Statement(const wchar_t* userName, const wchar_t* displayName) {
    FidoStatement s;
    s.userName = userName;
    s.displayName = displayName;
    return s;
}

class StatusLineTest : public TileTest {
protected:
    void SetUp() override {
        TileTest::SetUp();
        AdvisedTile();
    }
    // Puts accounts into the pending tap as if a key had been read. It appends, so a second call
    // adds to the first, and it does not raise the picker: tests set pickerUp or call
    // ShowAccountPicker for that.
    void PutTap(std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> names) {
        StateLockGuard lock(tile_->stateLock);
        for (const auto& [user, display] : names)
            tile_->pendingTap.statements.push_back(Statement(user, display));
        tile_->pendingTap.valid = true;
    }
    // The interface pointer that LogonUI should see as the sender of each call, reached through
    // the tile's primary base.
    ICredentialProviderCredential* Primary() const {
        return static_cast<ICredentialProviderCredential2*>(tile_);
    }
};

TEST_F(StatusLineTest, SetStatusReachesLogonUIAtOnceWithoutTheIcon) {
    tile_->SetStatus(L"Checking your key…", CPSI_WARNING);
    const std::vector<EventCall> calls = events_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, EventMethod::SetFieldString);
    EXPECT_EQ(calls[0].fieldId, static_cast<DWORD>(SFI_STATUS_TEXT));
    EXPECT_EQ(calls[0].text, L"Checking your key…");
    EXPECT_EQ(calls[0].credential, Primary());
    EXPECT_EQ(calls[0].threadId, GetCurrentThreadId());
    // SetFieldString has no place for an icon, so the tile only stores it. FillOptionalStatus
    // hands it out later, together with the text.
    EXPECT_EQ(tile_->statusIcon, CPSI_WARNING);
    EXPECT_EQ(StatusText(), L"Checking your key…");
    EXPECT_TRUE(Logged("INFO", "status -> 'Checking your key…' (SetFieldString hr=0x00000000)"));
}

TEST_F(StatusLineTest, PushOfNoStatusSendsTheEmptyText) {
    {
        StateLockGuard lock(tile_->stateLock);
        // Freed before it is overwritten, as the tile owns this string. A null entry is the state
        // of a tile that has no status text.
        CoTaskMemFree(tile_->fieldStrings[SFI_STATUS_TEXT]);
        tile_->fieldStrings[SFI_STATUS_TEXT] = nullptr;
    }
    tile_->PushStatus();
    ASSERT_EQ(StatusPushes().size(), 1u);
    EXPECT_EQ(StatusPushes()[0], L"");
    // The text check alone leaves open whether LogonUI was given an empty string or a null
    // pointer, so the pointer is checked separately.
    EXPECT_FALSE(events_->Calls()[0].textWasNull);
}

TEST_F(StatusLineTest, LogonUIsRefusalIsOnlyLogged) {
    // The scripted E_FAIL is the 0x80004005 in the log line. The text stays stored, so a later
    // push or GetStringValue can still deliver it.
    events_->Fail(EventMethod::SetFieldString, E_FAIL);
    tile_->SetStatus(L"refused", CPSI_NONE);
    EXPECT_TRUE(Logged("INFO", "status -> 'refused' (SetFieldString hr=0x80004005)"));
    EXPECT_EQ(StatusText(), L"refused");
}

TEST_F(StatusLineTest, WithoutEventsTheLineIsKeptAndTheDropLogged) {
    tile_->UnAdvise();
    tile_->SetStatus(L"kept for later", CPSI_ERROR);
    EXPECT_TRUE(events_->Calls().empty());
    EXPECT_TRUE(Logged("WARN",
                       "status -> 'kept for later' DROPPED: no credential-events object (not "
                       "advised)."));
    LPWSTR text = nullptr;
    // With no sink to push to, this slot is the way the kept text still reaches LogonUI when it
    // reads the fields.
    EXPECT_EQ(tile_->GetStringValue(SFI_STATUS_TEXT, &text), S_OK);
    EXPECT_STREQ(text, L"kept for later");
    CoTaskMemFree(text);
}

struct OptionalCase {
    const char* label;
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response;
    bool textAlreadySet;
    bool pickerUp;
    const wchar_t* status;
    // True when the call must hand out both the text and the icon; in the other cases both outputs
    // must stay as they were.
    bool filled;
};
void PrintTo(const OptionalCase& c, std::ostream* os) { *os << c.label; }

class OptionalStatus : public StatusLineTest, public ::testing::WithParamInterface<OptionalCase> {};

TEST_P(OptionalStatus, FillsOnlyWhenItShould) {
    const OptionalCase& c = GetParam();
    tile_->SetStatus(c.status, CPSI_ERROR);
    // Both parts are needed: the flag alone does not count as a picker that is up unless a valid
    // tap stands behind it.
    if (c.pickerUp) {
        PutTap({{L"a", L"A"}});
        tile_->pickerUp = 1;
    }
    // A local array, not task memory, so it must be neither freed nor replaced by the call. The
    // pointer comparison below checks that it is still the same one.
    wchar_t preset[] = L"already";
    LPWSTR text = c.textAlreadySet ? preset : nullptr;
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_SUCCESS;
    tile_->FillOptionalStatus(&c.response, &text, &icon);
    if (c.filled) {
        EXPECT_STREQ(text, c.status);
        // The caller frees this text with CoTaskMemFree, so it has to be a copy and not the tile's
        // own string.
        EXPECT_NE(text, tile_->fieldStrings[SFI_STATUS_TEXT]);
        EXPECT_EQ(icon, CPSI_ERROR);
        CoTaskMemFree(text);
    } else {
        EXPECT_EQ(text, c.textAlreadySet ? preset : nullptr);
        EXPECT_EQ(icon, CPSI_SUCCESS);
    }
    // The withheld line is expected only if the picker is the reason. A returned credential or a
    // text that is already set decides the matter without it.
    EXPECT_EQ(Logged("INFO",
                     "optional status text withheld: the picker is up, so the prompt stays on the "
                     "tile."),
              c.pickerUp && c.response != CPGSR_RETURN_CREDENTIAL_FINISHED && !c.textAlreadySet);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionalStatus,
    ::testing::Values(
        OptionalCase{"status with its icon", CPGSR_NO_CREDENTIAL_NOT_FINISHED, false, false,
                     L"Wrong PIN.", true},
        OptionalCase{"credential returned", CPGSR_RETURN_CREDENTIAL_FINISHED, false, false,
                     L"Wrong PIN.", false},
        OptionalCase{"text already set", CPGSR_NO_CREDENTIAL_FINISHED, true, false, L"Wrong PIN.",
                     false},
        OptionalCase{"picker up", CPGSR_NO_CREDENTIAL_NOT_FINISHED, false, true, L"Wrong PIN.",
                     false},
        OptionalCase{"empty status", CPGSR_NO_CREDENTIAL_NOT_FINISHED, false, false, L"", false}));

// ---- Field states ----

struct FieldStateCase {
    const char* label;
    bool key;
    bool picker;
    bool started;
    SignInState state;
    // Expected field states, and as adjacent the id of the field that the submit button sits next
    // to: 2 the PIN box, 3 the account list, 6 the finish text.
    DWORD pin, finish, submit, adjacent;
};
void PrintTo(const FieldStateCase& c, std::ostream* os) { *os << c.label; }

// CPFS values as DWORD, to match the columns of the cases: shown is 1, hidden is 0.
constexpr DWORD kShown = CPFS_DISPLAY_IN_SELECTED_TILE;
constexpr DWORD kHidden = CPFS_HIDDEN;

class FieldStates : public StatusLineTest, public ::testing::WithParamInterface<FieldStateCase> {};

TEST_P(FieldStates, FollowKeyPickerAndSignIn) {
    const FieldStateCase& c = GetParam();
    if (c.picker) {
        PutTap({{L"a", L"A"}});
        tile_->pickerUp = 1;
    }
    tile_->signInStarted = c.started ? 1 : 0;
    tile_->asyncState = c.state;
    // Drops whatever was recorded earlier, so that the comparison below sees only the calls of
    // UpdateFieldStates.
    events_->Clear();
    tile_->UpdateFieldStates(c.key);
    // The order is part of the expectation: PIN box, finish text, submit button, and last the
    // button's place, by which time the field it moves next to has its new state.
    const std::vector<std::string> expected = {
        "SetFieldState(2," + std::to_string(c.pin) + ")",
        "SetFieldState(6," + std::to_string(c.finish) + ")",
        "SetFieldState(4," + std::to_string(c.submit) + ")",
        "SetFieldSubmitButton(4," + std::to_string(c.adjacent) + ")",
    };
    EXPECT_EQ(Shown(events_->Calls()), expected);
    EXPECT_EQ(tile_->fieldStates[SFI_PIN].state, static_cast<int>(c.pin));
    EXPECT_EQ(tile_->fieldStates[SFI_FINISH_TEXT].state, static_cast<int>(c.finish));
    EXPECT_EQ(tile_->fieldStates[SFI_SUBMIT].state, static_cast<int>(c.submit));
    EXPECT_EQ(tile_->fieldStates[SFI_PIN].interactive, CPFIS_FOCUSED) << "never changed";
    tile_->asyncState = SignInIdle;
}
// The PIN box shows only with a key present and no picker, started sign-in or finished credential.
// The finish text shows only for a finished credential. The button's place goes to the picker
// first, then to the finish text, else to the PIN box, so the last case gives 3 although the
// credential is ready.
INSTANTIATE_TEST_SUITE_P(
    Cases, FieldStates,
    ::testing::Values(
        FieldStateCase{"key present", true, false, false, SignInIdle, kShown, kHidden, kShown, 2},
        FieldStateCase{"no key", false, false, false, SignInIdle, kHidden, kHidden, kHidden, 2},
        FieldStateCase{"picker up", true, true, false, SignInIdle, kHidden, kHidden, kShown, 3},
        FieldStateCase{"sign-in started", true, false, true, SignInIdle, kHidden, kHidden, kShown,
                       2},
        FieldStateCase{"ready without key", false, false, false, SignInReady, kHidden, kShown,
                       kShown, 6},
        FieldStateCase{"ready with key", true, false, false, SignInReady, kHidden, kShown, kShown,
                       6},
        FieldStateCase{"running", true, false, false, SignInRunning, kShown, kHidden, kShown, 2},
        FieldStateCase{"picker beats ready for the button", false, true, false, SignInReady,
                       kHidden, kShown, kShown, 3}));

TEST_F(StatusLineTest, WithoutEventsFieldStatesAreOnlyStored) {
    tile_->UnAdvise();
    // The stored state must change even though nobody can be told, because GetFieldState answers
    // from the tile.
    tile_->UpdateFieldStates(false);
    EXPECT_TRUE(events_->Calls().empty());
    EXPECT_EQ(tile_->fieldStates[SFI_PIN].state, CPFS_HIDDEN);
}

TEST_F(StatusLineTest, ClearPinWipesThePinAndEmptiesTheBox) {
    tile_->SetStringValue(SFI_PIN, L"8642");
    tile_->signInStarted = 1;
    events_->Clear();
    tile_->ClearPin();
    EXPECT_EQ(tile_->pin, nullptr);
    // Clearing the PIN also ends the started mark, which would otherwise keep the PIN box hidden
    // at the next field update.
    EXPECT_EQ(tile_->signInStarted.load(), 0);
    EXPECT_STREQ(tile_->fieldStrings[SFI_PIN], L"");
    EXPECT_EQ(Shown(events_->Calls()), std::vector<std::string>{"SetFieldString(2,'')"});
}

TEST_F(StatusLineTest, ResetPinFieldsShowsThePinBoxAgain) {
    tile_->SetStringValue(SFI_PIN, L"8642");
    tile_->signInStarted = 1;
    tile_->UpdateFieldStates(true);
    // Makes sure that the box is really hidden first, so the reset has something to undo.
    ASSERT_EQ(tile_->fieldStates[SFI_PIN].state, CPFS_HIDDEN);
    events_->Clear();
    tile_->ResetPinFields();
    EXPECT_EQ(tile_->pin, nullptr);
    // The PIN is cleared before the states are worked out. The other way round, signInStarted
    // would still be 1 and the PIN box would be sent as hidden.
    EXPECT_EQ(Shown(events_->Calls()),
              (std::vector<std::string>{"SetFieldString(2,'')", "SetFieldState(2,1)",
                                        "SetFieldState(6,0)", "SetFieldState(4,1)",
                                        "SetFieldSubmitButton(4,2)"}));
}

// ---- Account picker ----

TEST_F(StatusLineTest, PickerShowsOneRowPerAccountInOrder) {
    PlixoraStandinSetKeyPresent(true);
    // One account for each way to label a row: the display name if there is one, else the user
    // name, else a fixed text, so that no row is blank.
    PutTap({{L"alice@corp", L"Alice Example"}, {L"bob@corp", L""}, {L"", L""}});
    tile_->SetStringValue(SFI_PIN, L"1357");
    events_->Clear();
    tile_->ShowAccountPicker();
    EXPECT_EQ(tile_->pickerRows,
              (std::vector<std::wstring>{L"Alice Example", L"bob@corp",
                                         L"(unnamed account on this key)"}));
    EXPECT_EQ(tile_->pickerSelection, 0u);
    EXPECT_TRUE(tile_->IsAccountPickerUp());
    EXPECT_EQ(tile_->pin, nullptr) << "the PIN is wiped";
    // The rows and the selection are sent while the list is still hidden, and only then is it
    // shown, so the user does not watch it fill. Emptying the PIN box comes last.
    EXPECT_EQ(Shown(events_->Calls()),
              (std::vector<std::string>{
                  "AppendFieldComboBoxItem(3,'Alice Example')", "AppendFieldComboBoxItem(3,'bob@corp')",
                  "AppendFieldComboBoxItem(3,'(unnamed account on this key)')",
                  "SetFieldComboBoxSelectedItem(3,0)", "SetFieldState(3,1)",
                  // key present, picker up: PIN box hidden, button next to the accounts
                  "SetFieldState(2,0)", "SetFieldState(6,0)", "SetFieldState(4,1)",
                  "SetFieldSubmitButton(4,3)", "SetFieldString(2,'')"}));
    // The tile's record of how many items LogonUI holds, which the next sync uses to delete them.
    EXPECT_EQ(tile_->comboItemsShown, 3u);
    EXPECT_TRUE(Logged("INFO",
                       "account picker: the tapped key holds 3 accounts - asking the user which "
                       "one."));
    EXPECT_TRUE(Logged("INFO",
                       "account picker: combo state -> 1 with 3 row(s) (SetFieldState hr=0x00000000)"));
}

TEST_F(StatusLineTest, SyncDeletesWhatLogonUIHoldsFromTheLastItemDown) {
    PutTap({{L"a", L"A"}, {L"b", L"B"}});
    tile_->ShowAccountPicker();
    tile_->pickerSelection = 1;
    events_->Clear();
    tile_->SyncAccountPicker();
    std::vector<std::string> shown = Shown(events_->Calls());
    // Keeps the two deletes, two appends, the selection and the list's own state. The field-state
    // calls that follow are covered by other tests.
    shown.resize(6);
    // Deleting from the end keeps the remaining indexes valid: if item 0 went first, old item 1
    // would become item 0 and the next delete would miss it.
    EXPECT_EQ(shown, (std::vector<std::string>{
                         "DeleteFieldComboBoxItem(3,1)", "DeleteFieldComboBoxItem(3,0)",
                         "AppendFieldComboBoxItem(3,'A')", "AppendFieldComboBoxItem(3,'B')",
                         "SetFieldComboBoxSelectedItem(3,1)", "SetFieldState(3,1)"}));
}

TEST_F(StatusLineTest, FailedAppendIsNotCountedAndTheRestGoOn) {
    PutTap({{L"a", L"A"}, {L"b", L"B"}, {L"c", L"C"}});
    // One of the three appends is made to fail; the sync must go on with the remaining rows
    // instead of stopping there.
    events_->FailCall(EventMethod::AppendFieldComboBoxItem, 1, E_FAIL);
    {
        StateLockGuard lock(tile_->stateLock);
        tile_->pickerRows = {L"A", L"B", L"C"};
        tile_->pickerSelection = 2;
        tile_->pickerUp = 1;
    }
    tile_->SyncAccountPicker();
    EXPECT_EQ(events_->CallsOf(EventMethod::AppendFieldComboBoxItem).size(), 3u);
    EXPECT_EQ(tile_->comboItemsShown, 2u);
    const auto selected = events_->CallsOf(EventMethod::SetFieldComboBoxSelectedItem);
    ASSERT_EQ(selected.size(), 1u);
    // Three appends with one failure leave 2 items, so the valid indexes are 0 and 1. The stored
    // selection 2 would point past them, and the sync sends 0 instead.
    EXPECT_EQ(selected[0].value, 0u) << "selection 2 is not among the 2 items shown";
}

TEST_F(StatusLineTest, SyncWithoutEventsSaysSoAndStops) {
    tile_->UnAdvise();
    PutTap({{L"a", L"A"}});
    tile_->ShowAccountPicker();
    EXPECT_TRUE(events_->Calls().empty());
    EXPECT_TRUE(Logged("WARN",
                       "account picker: visibility change DROPPED: no credential-events object."));
    // The PIN box still has its initial state, although a picker that was synced would have hidden
    // it.
    EXPECT_EQ(tile_->fieldStates[SFI_PIN].state, CPFS_DISPLAY_IN_SELECTED_TILE)
        << "no field states were updated";
}

TEST_F(StatusLineTest, HidingThePickerEmptiesTheCombo) {
    PutTap({{L"a", L"A"}, {L"b", L"B"}});
    tile_->ShowAccountPicker();
    events_->Clear();
    tile_->HideAccountPicker();
    EXPECT_FALSE(tile_->IsAccountPickerUp());
    EXPECT_TRUE(tile_->pickerRows.empty());
    EXPECT_EQ(tile_->fieldStates[SFI_ACCOUNT].state, CPFS_HIDDEN);
    std::vector<std::string> shown = Shown(events_->Calls());
    // Keeps the two deletes and the hiding of the list, and drops the field-state updates that
    // follow.
    shown.resize(3);
    EXPECT_EQ(shown, (std::vector<std::string>{"DeleteFieldComboBoxItem(3,1)",
                                               "DeleteFieldComboBoxItem(3,0)",
                                               "SetFieldState(3,0)"}));
    // Back to zero, so a later sync does not try to delete items that LogonUI no longer holds.
    EXPECT_EQ(tile_->comboItemsShown, 0u);
}

// LogonUI's pumping thread syncs the picker while a worker runs, so nothing
// may be thrown out of a sync: a row copy that memory runs out for is logged,
// LogonUI keeps what it shows, and the next sync sends it all.
TEST_F(StatusLineTest, ASyncThatMemoryRunsOutForIsLoggedAndTheNextSendsEveryRow) {
    PutTap({{L"a", L"A"}, {L"b", L"B"}, {L"c", L"C"}});
    {
        StateLockGuard lock(tile_->stateLock);
        tile_->pickerRows = {L"A", L"B", L"C"};
        tile_->pickerUp = 1;
    }
    // Copying a list of three rows takes one block of exactly this size. It is armed right before
    // the sync so that no other allocation uses it up, and the call with 0 afterwards disarms it.
    RefuseNextAllocationOf(3 * sizeof(std::wstring));
    tile_->SyncAccountPicker();
    RefuseNextAllocationOf(0);
    EXPECT_TRUE(events_->Calls().empty());
    EXPECT_TRUE(Logged("ERROR", "account picker: out of memory - this step ends with E_OUTOFMEMORY."));

    // Nothing was sent the first time, so the tile must not count any row as shown. This sync
    // therefore appends all three and deletes none.
    tile_->SyncAccountPicker();
    EXPECT_EQ(3u, events_->CallsOf(EventMethod::AppendFieldComboBoxItem).size());
}

// The rows are built aside: memory running out on the way leaves the picker
// as it was (the sign-in that showed it ends on its own guard).
TEST_F(StatusLineTest, RowsThatMemoryRunsOutForLeaveThePickerAsItWas) {
    PutTap({{L"a", L"A"}, {L"b", L"B"}, {L"c", L"C"}});
    {
        StateLockGuard lock(tile_->stateLock);
        tile_->pickerRows = {L"earlier"};
    }
    // The third row grows the list to room for four.
    RefuseNextAllocationOf(4 * sizeof(std::wstring));
    // Here the exception does leave the call, unlike in SyncAccountPicker. The earlier row, the
    // lowered flag and the hidden list show that nothing was changed before the new rows were
    // complete.
    EXPECT_THROW(tile_->ShowAccountPicker(), std::bad_alloc);
    RefuseNextAllocationOf(0);
    EXPECT_EQ(std::vector<std::wstring>{L"earlier"}, tile_->pickerRows);
    EXPECT_EQ(0, tile_->pickerUp);
    EXPECT_EQ(CPFS_HIDDEN, tile_->fieldStates[SFI_ACCOUNT].state);
    EXPECT_TRUE(events_->Calls().empty());
}

TEST_F(StatusLineTest, PickerWhoseTapWasWipedCountsAsDown) {
    PutTap({{L"a", L"A"}});
    tile_->ShowAccountPicker();
    ASSERT_TRUE(tile_->IsAccountPickerUp());
    {
        StateLockGuard lock(tile_->stateLock);
        // Only the tap is wiped; pickerUp keeps its value. The picker counts as up only while a
        // valid tap backs it, so a stale flag cannot ask for an account that is gone.
        WipeTapState(tile_->pendingTap);
    }
    EXPECT_FALSE(tile_->IsAccountPickerUp());
}

// ---- Delivery rule ----

class DeliveryRule : public StatusLineTest {
protected:
    // Does not wait. The wake event resets itself when a wait succeeds, so asking uses the signal
    // up and a second call returns false.
    static bool Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }
    // Joins before it returns, so everything the worker did is finished and visible to the checks.
    // The worker's thread id differs from the one stored by Advise, and the delivery rule depends
    // on that.
    void OnAnotherThread(const std::function<void()>& work) {
        std::thread other([&] { work(); });
        other.join();
    }
};

// While a sign-in blocks LogonUI's thread, a worker may only store the text and set the wake
// event. The push then comes from the thread that called Advise, a part the test plays itself.
TEST_F(DeliveryRule, WorkerDuringABlockingSignInWakesTheTileInsteadOfCallingLogonUI) {
    tile_->blockingSignInRunning = 1;
    DWORD workerId = 0;
    OnAnotherThread([&] {
        workerId = GetCurrentThreadId();
        tile_->SetStatus(L"Touch your key.", CPSI_NONE);
    });
    EXPECT_TRUE(events_->Calls().empty()) << "nothing reached LogonUI from the worker";
    EXPECT_EQ(StatusText(), L"Touch your key.");
    EXPECT_TRUE(Signalled(tile_->wakeEvent));
    // The check before this one used the signal up, so a single status change must not wake the
    // pump twice.
    EXPECT_FALSE(Signalled(tile_->wakeEvent)) << "auto reset";

    // LogonUI's pumping thread pushes.
    tile_->PushStatus();
    const std::vector<EventCall> calls = events_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, L"Touch your key.");
    EXPECT_EQ(calls[0].threadId, tile_->adviseThreadId);
    EXPECT_NE(calls[0].threadId, workerId);
    tile_->blockingSignInRunning = 0;
}

TEST_F(DeliveryRule, PickerChangesFromTheWorkerWaitForThePump) {
    tile_->blockingSignInRunning = 1;
    PutTap({{L"a", L"A"}, {L"b", L"B"}});
    OnAnotherThread([&] { tile_->ShowAccountPicker(); });
    EXPECT_TRUE(events_->CallsOf(EventMethod::AppendFieldComboBoxItem).empty());
    EXPECT_TRUE(Signalled(tile_->wakeEvent));
    // The test's thread was the one to call Advise, so it acts as the pump here. Both rows arrive
    // now, exactly once each, although the picker was raised on the worker.
    tile_->SyncAccountPicker();
    for (const EventCall& call : events_->CallsOf(EventMethod::AppendFieldComboBoxItem))
        EXPECT_EQ(call.threadId, GetCurrentThreadId());
    EXPECT_EQ(events_->CallsOf(EventMethod::AppendFieldComboBoxItem).size(), 2u);

    OnAnotherThread([&] { tile_->HideAccountPicker(); });
    // The deletes have to wait for the pump just as the appends did.
    EXPECT_TRUE(events_->CallsOf(EventMethod::DeleteFieldComboBoxItem).empty());
    EXPECT_TRUE(Signalled(tile_->wakeEvent));
    tile_->blockingSignInRunning = 0;
}

TEST_F(DeliveryRule, LogonUIsOwnThreadIsCalledDirectlyEvenWhileBlocking) {
    tile_->blockingSignInRunning = 1;
    tile_->SetStatus(L"from LogonUI's thread", CPSI_NONE);
    EXPECT_EQ(StatusPushes(), std::vector<std::wstring>{L"from LogonUI's thread"});
    // The call was already delivered directly, so waking the pump would only send the same text
    // again.
    EXPECT_FALSE(Signalled(tile_->wakeEvent));
    tile_->blockingSignInRunning = 0;
}

// The wake path needs a pump at the other end, and only a blocking sign-in has one. Without it, a
// text left for the pump would stay unsent, so the worker calls LogonUI itself.
TEST_F(DeliveryRule, WithoutABlockingSignInAnyThreadCallsLogonUI) {
    DWORD workerId = 0;
    OnAnotherThread([&] {
        workerId = GetCurrentThreadId();
        tile_->SetStatus(L"from the async worker", CPSI_NONE);
    });
    const std::vector<EventCall> calls = events_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].threadId, workerId);
    EXPECT_FALSE(Signalled(tile_->wakeEvent));
}

TEST_F(DeliveryRule, WithoutAWakeEventTheWorkerStillLeavesLogonUIToItsOwnThread) {
    // Takes the handle away but keeps it, so that it can be put back before TearDown.
    HANDLE wake = std::exchange(tile_->wakeEvent, nullptr);
    tile_->blockingSignInRunning = 1;
    OnAnotherThread([&] {
        tile_->SetStatus(L"no way to wake", CPSI_NONE);
        // Covers the second route to LogonUI, the PIN box and field states, which must hold back
        // just as the status text does.
        tile_->ResetPinFields();
    });
    EXPECT_TRUE(events_->Calls().empty()) << "nothing reached LogonUI from the worker";
    EXPECT_EQ(StatusText(), L"no way to wake");
    tile_->blockingSignInRunning = 0;
    tile_->wakeEvent = wake;
    // The push after the join delivers it.
    tile_->PushStatus();
    // PushStatus sends only the status line, so the PIN reset done on the worker adds nothing to
    // this list.
    EXPECT_EQ(StatusPushes(), std::vector<std::wstring>{L"no way to wake"});
}

TEST_F(DeliveryRule, APinResetOnTheWorkerChangesTheTileAndWaitsForThePump) {
    // Set before the sign-in is marked as running, since a PIN typed during one is ignored.
    ASSERT_EQ(S_OK, tile_->SetStringValue(SFI_PIN, L"4711"));
    tile_->signInStarted = 1;
    tile_->blockingSignInRunning = 1;
    OnAnotherThread([&] { tile_->ResetPinFields(); });
    EXPECT_TRUE(events_->Calls().empty()) << "nothing reached LogonUI from the worker";
    EXPECT_TRUE(Signalled(tile_->wakeEvent));
    {
        // The tile itself must be up to date at once, even though LogonUI has heard nothing yet;
        // only the delivery is put off.
        StateLockGuard lock(tile_->stateLock);
        EXPECT_EQ(nullptr, tile_->pin) << "the PIN leaves the tile at once";
        EXPECT_STREQ(L"", tile_->fieldStrings[SFI_PIN]);
        EXPECT_EQ(CPFS_DISPLAY_IN_SELECTED_TILE, tile_->fieldStates[SFI_PIN].state);
        EXPECT_EQ(CPFS_DISPLAY_IN_SELECTED_TILE, tile_->fieldStates[SFI_SUBMIT].state);
        EXPECT_EQ(CPFS_HIDDEN, tile_->fieldStates[SFI_FINISH_TEXT].state);
    }
    EXPECT_EQ(0, tile_->signInStarted.load());

    // LogonUI's own thread is still called at once.
    tile_->ResetPinFields();
    const std::vector<EventCall> calls = events_->Calls();
    // One call empties the PIN box, three set the field states and one places the submit button.
    ASSERT_EQ(5u, calls.size());
    for (const EventCall& call : calls) EXPECT_EQ(GetCurrentThreadId(), call.threadId);
    EXPECT_EQ(EventMethod::SetFieldString, calls[0].method);
    EXPECT_EQ(static_cast<DWORD>(SFI_PIN), calls[0].fieldId);
    EXPECT_EQ(L"", calls[0].text);
    tile_->blockingSignInRunning = 0;
}

// ---- Selection ----

// The probe stays unanswered, so no report of the watcher's joins the
// prompts these tests look at.
class Selection : public StatusLineTest {
protected:
    void SetUp() override {
        StatusLineTest::SetUp();
        // Has to follow the base set-up, which resets the domain script and makes lookups fail at
        // once. TearDown releases the held calls and waits until none is left.
        domain_standin::HoldDc();
    }
};

TEST_F(Selection, PromptsFollowTheKey) {
    struct Case {
        bool key;
        const wchar_t* prompt;
        DWORD pinState;
    } cases[] = {{false, kPromptInsert, kHidden}, {true, kPromptPin, kShown}};
    for (const Case& c : cases) {
        PlixoraStandinSetKeyPresent(c.key);
        events_->Clear();
        // Loaded with TRUE so that the FALSE below must come from the slot; LogonUI would
        // otherwise try to submit the tile by itself.
        BOOL autoLogon = TRUE;
        EXPECT_EQ(tile_->SetSelected(&autoLogon), S_OK);
        EXPECT_EQ(autoLogon, FALSE);
        EXPECT_EQ(StatusPushes(), std::vector<std::wstring>{c.prompt});
        EXPECT_EQ(tile_->statusIcon, CPSI_NONE);
        EXPECT_EQ(tile_->fieldStates[SFI_PIN].state, static_cast<int>(c.pinState));
        EXPECT_NE(tile_->watcherThread, nullptr);
        // Acquiring takes a reference on the probe, which has to be given back even though the
        // tile keeps its own.
        DomainProbe* probe = tile_->AcquireDomainProbe();
        ASSERT_NE(probe, nullptr) << "the selection starts a probe";
        ReleaseDomainProbe(probe);
        // Ends the watcher and clears the probe and status, so the second round starts from an
        // unselected tile.
        EXPECT_EQ(tile_->SetDeselected(), S_OK);
        EXPECT_EQ(tile_->watcherThread, nullptr);
    }
    EXPECT_TRUE(Logged("INFO", "SetSelected: tile user='" + Utf8(kUser) +
                                   "' otherUser=0 autoLogon=0"));
}

TEST_F(Selection, AShownErrorIsKeptAndTheWatcherStillStarts) {
    tile_->SetStatus(L"Your PIN was wrong.", CPSI_ERROR);
    events_->Clear();
    BOOL autoLogon = TRUE;
    tile_->SetSelected(&autoLogon);
    // The error text survives because no prompt is pushed over it, while the checks below show
    // that the rest of the selection still takes place.
    EXPECT_TRUE(StatusPushes().empty());
    EXPECT_EQ(StatusText(), L"Your PIN was wrong.");
    EXPECT_NE(tile_->watcherThread, nullptr);
    EXPECT_TRUE(Logged("INFO",
                       "SetSelected: keeping the previous error on screen rather than overwriting "
                       "it."));
}

TEST_F(Selection, APickerAsksForTheAccount) {
    PutTap({{L"a", L"A"}, {L"b", L"B"}});
    // Set directly instead of through ShowAccountPicker, so the tile is only marked as having a
    // picker. That mark alone must choose this prompt over the two that depend on the key.
    tile_->pickerUp = 1;
    events_->Clear();
    BOOL autoLogon = TRUE;
    tile_->SetSelected(&autoLogon);
    EXPECT_EQ(StatusPushes(), std::vector<std::wstring>{kPromptChoose});
}

// A sign-in that runs (blocking or asynchronous) or waits for collection.
struct InFlightCase {
    const char* label;
    bool blocking;
    SignInState state;
};
void PrintTo(const InFlightCase& c, std::ostream* os) { *os << c.label; }
// GoogleTest makes these part of the test name and accepts only letters, digits and underscores
// there, so each label must stay a single word and be unique.
std::string InFlightName(const ::testing::TestParamInfo<InFlightCase>& info) {
    return info.param.label;
}

const InFlightCase kInFlight[] = {
    {"blocking", true, SignInIdle},
    {"running", false, SignInRunning},
    {"ready", false, SignInReady},
};

// Puts the tile in the case's sign-in state for one scope, and back to idle
// after it, also when a fatal check ends the test early.
class InFlightScope {
public:
    // The asynchronous state is written under the tile's lock, as other threads may be looking at
    // it.
    InFlightScope(CCredential* tile, const InFlightCase& c) : tile_(tile) {
        tile_->blockingSignInRunning = c.blocking ? 1 : 0;
        StateLockGuard lock(tile_->stateLock);
        tile_->asyncState = c.state;
    }
    // Runs when the test body ends, and so before TearDown unadvises and releases the tile.
    ~InFlightScope() {
        tile_->blockingSignInRunning = 0;
        StateLockGuard lock(tile_->stateLock);
        tile_->asyncState = SignInIdle;
    }
    // A copy would set the tile back to idle when it went out of scope, in the middle of the test.
    InFlightScope(const InFlightScope&) = delete;
    InFlightScope& operator=(const InFlightScope&) = delete;

private:
    CCredential* tile_;
};

class SelectionInFlight : public Selection, public ::testing::WithParamInterface<InFlightCase> {};

// Only a finished sign-in asks for auto-logon; none of them gets a probe, a
// watcher or a prompt.
TEST_P(SelectionInFlight, LeavesTheTileAsItIs) {
    const bool ready = GetParam().state == SignInReady;
    InFlightScope inFlight(tile_, GetParam());
    events_->Clear();
    // Loaded with the opposite of the expected answer, so the check holds only if the slot wrote
    // the value in both directions.
    BOOL autoLogon = ready ? FALSE : TRUE;
    EXPECT_EQ(tile_->SetSelected(&autoLogon), S_OK);
    EXPECT_EQ(autoLogon, ready ? TRUE : FALSE);
    EXPECT_TRUE(events_->Calls().empty());
    EXPECT_EQ(tile_->watcherThread, nullptr);
    DomainProbe* probe = tile_->AcquireDomainProbe();
    // The tile has not been selected before, so there can be no older probe: null shows that this
    // selection started none.
    EXPECT_EQ(probe, nullptr);
    if (probe) ReleaseDomainProbe(probe);
    EXPECT_TRUE(Logged("INFO",
                       "SetSelected: a sign-in is in flight or awaiting collection - leaving the "
                       "tile as it is."));
}
INSTANTIATE_TEST_SUITE_P(Cases, SelectionInFlight, ::testing::ValuesIn(kInFlight), InFlightName);

TEST_F(Selection, DeselectionForgetsTapPickerProbePinAndStatus) {
    PlixoraStandinSetKeyPresent(true);
    BOOL autoLogon = FALSE;
    // An idle selection comes first, so there is a running watcher and a probe for the deselection
    // to drop.
    tile_->SetSelected(&autoLogon);
    PutTap({{L"a", L"A"}, {L"b", L"B"}});
    tile_->ShowAccountPicker();
    tile_->SetStringValue(SFI_PIN, L"9753");
    events_->Clear();
    EXPECT_EQ(tile_->SetDeselected(), S_OK);
    EXPECT_FALSE(tile_->pendingTap.valid);
    EXPECT_TRUE(tile_->pendingTap.statements.empty());
    EXPECT_FALSE(tile_->IsAccountPickerUp());
    EXPECT_EQ(tile_->AcquireDomainProbe(), nullptr);
    EXPECT_EQ(tile_->pin, nullptr);
    EXPECT_EQ(tile_->statusIcon, CPSI_NONE);
    EXPECT_EQ(StatusText(), L"");
    EXPECT_EQ(tile_->watcherThread, nullptr);
    ASSERT_FALSE(events_->Calls().empty());
    // Emptying the status line must be the last call. Any text sent after it would still be on the
    // tile when the user comes back.
    EXPECT_EQ(Show(events_->Calls().back()), "SetFieldString(5,'')");
    EXPECT_TRUE(Logged("INFO", "account picker: the pending tap was abandoned - scrubbed it."));
}

class DeselectionInFlight : public StatusLineTest,
                            public ::testing::WithParamInterface<InFlightCase> {};

TEST_P(DeselectionInFlight, OnlyStopsTheWatcher) {
    BOOL autoLogon = FALSE;
    // Selected while still idle, because a selection during a sign-in starts neither the watcher
    // nor the probe that this test needs.
    tile_->SetSelected(&autoLogon);
    ASSERT_NE(tile_->watcherThread, nullptr);
    PutTap({{L"a", L"A"}});
    tile_->SetStringValue(SFI_PIN, L"1212");
    tile_->SetStatus(L"Signing you in…", CPSI_NONE);
    // Comes after the PIN, tap and status are in place: with a sign-in already running, the PIN
    // above would have been ignored.
    InFlightScope inFlight(tile_, GetParam());
    events_->Clear();
    EXPECT_EQ(tile_->SetDeselected(), S_OK);
    EXPECT_EQ(tile_->watcherThread, nullptr);
    EXPECT_TRUE(tile_->pendingTap.valid);
    // The sign-in still needs the PIN, the tap and the probe, so a deselection in the middle of it
    // must leave all of them alone.
    EXPECT_STREQ(tile_->pin, L"1212");
    EXPECT_EQ(StatusText(), L"Signing you in…");
    DomainProbe* probe = tile_->AcquireDomainProbe();
    ASSERT_NE(probe, nullptr) << "the probe was dropped";
    ReleaseDomainProbe(probe);
    EXPECT_TRUE(events_->Calls().empty());
}
INSTANTIATE_TEST_SUITE_P(Cases, DeselectionInFlight, ::testing::ValuesIn(kInFlight), InFlightName);

}  // namespace
