// The tile's LogonUI slots: the field table, every slot's result and
// out-values, task memory ownership, the PIN as a secret, the module count,
// the tile image, Advise and the selection slots.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../signin/FreedMemoryWatch.h"
#include "TileFixture.h"

namespace {

using namespace tiletest;

// Calls the tile's slots directly, as LogonUI would, and checks both the result and what each
// out-parameter holds afterwards. Out-parameters are loaded beforehand with values the slot would
// not answer, so an output left alone can be told from one that was written. AdvisedTile keeps its
// tile in the fixture, where TearDown unadvises and releases it, while a tile from MakeTile
// belongs to the test and must be released there. The ownership tests read the task memory record,
// which SetUp resets, so their counts cover a single test.
struct ExpectedField {
    // Used directly as the index into FieldDescriptorTable, InitialFieldStates and the tile's own
    // arrays, so each id must equal its row's position there.
    DWORD id;
    CREDENTIAL_PROVIDER_FIELD_TYPE type;
    const wchar_t* label;
    const GUID* guid;  // NULL: all zero
    CREDENTIAL_PROVIDER_FIELD_STATE state;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive;
    // An empty string and NULL differ: with L"" GetStringValue must succeed and hand out empty
    // text, with NULL it must fail.
    const wchar_t* initialString;  // NULL: none
};

// The expected values are spelled out here instead of being read from the tile's table, so a
// change to that table has to be repeated here before the tests pass again.
const ExpectedField kFields[] = {
    {0, CPFT_TILE_IMAGE, L"Image", &CPFG_CREDENTIAL_PROVIDER_LOGO, CPFS_DISPLAY_IN_BOTH, CPFIS_NONE,
     nullptr},
    {1, CPFT_LARGE_TEXT, L"Sign in with security key", nullptr, CPFS_DISPLAY_IN_BOTH, CPFIS_NONE,
     L"Sign in with security key"},
    {2, CPFT_PASSWORD_TEXT, L"Security Key PIN", nullptr, CPFS_DISPLAY_IN_SELECTED_TILE,
     CPFIS_FOCUSED, L""},
    {3, CPFT_COMBOBOX, L"Account", nullptr, CPFS_HIDDEN, CPFIS_NONE, L""},
    {4, CPFT_SUBMIT_BUTTON, L"Sign In", nullptr, CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE,
     L"Sign In"},
    {5, CPFT_SMALL_TEXT, L"Status", nullptr, CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE, L""},
    {6, CPFT_SMALL_TEXT, L"Finish", nullptr, CPFS_HIDDEN, CPFIS_NONE, L"Click Sign In to finish."},
};

class FieldTableTest : public TileTest {};

// Reads only the static tables and needs no tile. The test after it checks that a tile made by
// Initialize starts out with the same values.
TEST_F(FieldTableTest, TableAndInitialStatesAreTheTilesSevenFields) {
    for (const ExpectedField& e : kFields) {
        const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR& row = FieldDescriptorTable[e.id];
        SCOPED_TRACE(e.id);
        EXPECT_EQ(row.dwFieldID, e.id);
        EXPECT_EQ(row.cpft, e.type);
        EXPECT_STREQ(row.pszLabel, e.label);
        const GUID zero = {};
        EXPECT_TRUE(IsEqualGUID(row.guidFieldType, e.guid ? *e.guid : zero));
        EXPECT_EQ(InitialFieldStates[e.id].state, e.state);
        EXPECT_EQ(InitialFieldStates[e.id].interactive, e.interactive);
    }
}

TEST_F(FieldTableTest, InitializedTileAnswersTheInitialStatesAndStrings) {
    CCredential* tile = AdvisedTile();
    for (const ExpectedField& e : kFields) {
        SCOPED_TRACE(e.id);
        CREDENTIAL_PROVIDER_FIELD_STATE state{};
        CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive{};
        EXPECT_EQ(tile->GetFieldState(e.id, &state, &interactive), S_OK);
        EXPECT_EQ(state, e.state);
        EXPECT_EQ(interactive, e.interactive);

        // A pointer value that no allocation returns: for the image field it must have become
        // null, which shows that the failing call wrote its output.
        LPWSTR text = reinterpret_cast<LPWSTR>(1);
        const HRESULT hr = tile->GetStringValue(e.id, &text);
        if (e.initialString) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_STREQ(text, e.initialString);
            // LogonUI frees the string it receives, so handing out the tile's own pointer would
            // leave the tile with freed memory.
            EXPECT_NE(text, tile->fieldStrings[e.id]) << "a copy of its own for LogonUI";
        } else {
            // Only the image field comes here. The exact failure code is left open; what counts is
            // that no string comes with it.
            EXPECT_TRUE(FAILED(hr));
            EXPECT_EQ(text, nullptr);
        }
        // CoTaskMemFree accepts null, so the image field needs no branch of its own.
        CoTaskMemFree(text);

        // The tile's descriptors are copies with labels of their own.
        EXPECT_EQ(tile->fieldDescriptors[e.id].dwFieldID, e.id);
        EXPECT_STREQ(tile->fieldDescriptors[e.id].pszLabel, e.label);
        // Compares addresses, not text: each tile frees its labels when it goes, and the shared
        // table's labels must outlive it.
        EXPECT_NE(tile->fieldDescriptors[e.id].pszLabel, FieldDescriptorTable[e.id].pszLabel);
    }
}

// ---- QueryInterface ----

class InterfacesTest : public TileTest {};

TEST_F(InterfacesTest, AnswersItsThreeInterfacesAndIUnknown) {
    CCredential* tile = AdvisedTile();
    // The two bases have separate method tables, so the casts yield different addresses within one
    // object. COM identity also requires that IUnknown always be answered with the same pointer,
    // here the primary one.
    void* primary = static_cast<ICredentialProviderCredential2*>(tile);
    void* second = static_cast<ICredentialProviderCredentialWithFieldOptions*>(tile);
    ASSERT_NE(primary, second);
    struct Case {
        const IID* iid;
        void* expected;
    } cases[] = {
        {&IID_IUnknown, primary},
        {&IID_ICredentialProviderCredential, primary},
        {&IID_ICredentialProviderCredential2, primary},
        {&IID_ICredentialProviderCredentialWithFieldOptions, second},
    };
    for (const Case& c : cases) {
        void* object = nullptr;
        EXPECT_EQ(tile->QueryInterface(*c.iid, &object), S_OK);
        EXPECT_EQ(object, c.expected);
        // One reference is from creation and one from this QueryInterface. The Release below
        // brings the count back to 1, so each round starts alike.
        EXPECT_EQ(tile->refCount, 2);
        // Every COM interface starts with the IUnknown methods, so the untyped pointer can be
        // released this way whichever of the two tables it points to.
        static_cast<IUnknown*>(object)->Release();
    }
    void* object = reinterpret_cast<void*>(1);
    // COM asks for a null output when an interface is refused, hence the non-null value loaded
    // above.
    EXPECT_EQ(tile->QueryInterface(IID_ICredentialProvider, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(tile->QueryInterface(IID_ICredentialProviderCredentialEvents, &object),
              E_NOINTERFACE);
}

TEST_F(InterfacesTest, SecondTableCountsOnTheSameObject) {
    CCredential* tile = AdvisedTile();
    auto* options = static_cast<ICredentialProviderCredentialWithFieldOptions*>(tile);
    // The count runs 1, 2 with this AddRef, 3 with the QueryInterface below, then 2 and 1 with the
    // two releases. A separate count for the second table would break this sequence.
    EXPECT_EQ(options->AddRef(), 2u);
    EXPECT_EQ(tile->refCount, 2);
    ICredentialProviderCredential2* back = nullptr;
    ASSERT_EQ(options->QueryInterface(IID_ICredentialProviderCredential2,
                                      reinterpret_cast<void**>(&back)),
              S_OK);
    EXPECT_EQ(back, static_cast<ICredentialProviderCredential2*>(tile));
    EXPECT_EQ(back->Release(), 2u);
    EXPECT_EQ(options->Release(), 1u);
    // Loaded with an option other than the expected one, so the check below shows that the call
    // through the second table wrote it.
    CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS got = CPCFO_NUMBERS_ONLY;
    EXPECT_EQ(options->GetFieldOptions(SFI_TILE_IMAGE, &got), S_OK);
    EXPECT_EQ(got, CPCFO_ENABLE_TOUCH_KEYBOARD_AUTO_INVOKE);
}

// ---- Mechanical slots ----

class SlotsTest : public TileTest {
protected:
    // The base set-up has to run first, as it resets the recorders the tile is then built under.
    // The rows go straight into the tile without ShowAccountPicker, so LogonUI receives no combo
    // box calls and the picker does not count as up.
    void SetUp() override {
        TileTest::SetUp();
        AdvisedTile();
        StateLockGuard lock(tile_->stateLock);
        tile_->pickerRows = {L"Alice Display", L"bob"};
    }
};

// Ids run from 0 to 6, so 7 is the first one out of range. Neither loaded value occurs in kFields,
// so a slot that wrote some field's state before refusing would show.
TEST_F(SlotsTest, GetFieldStateRefusesIdSevenAndLeavesOutputs) {
    CREDENTIAL_PROVIDER_FIELD_STATE state = CPFS_DISPLAY_IN_DESELECTED_TILE;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive = CPFIS_READONLY;
    EXPECT_EQ(tile_->GetFieldState(7, &state, &interactive), E_INVALIDARG);
    EXPECT_EQ(state, CPFS_DISPLAY_IN_DESELECTED_TILE);
    EXPECT_EQ(interactive, CPFIS_READONLY);
}

// Three rounds of both reads must leave one line each. The cpfs=1 in the message is
// CPFS_DISPLAY_IN_SELECTED_TILE, the status field's initial state.
TEST_F(SlotsTest, StatusFieldReadsAreLoggedOncePerTile) {
    CREDENTIAL_PROVIDER_FIELD_STATE state;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive;
    LPWSTR text = nullptr;
    for (int i = 0; i < 3; ++i) {
        tile_->GetFieldState(SFI_STATUS_TEXT, &state, &interactive);
        tile_->GetStringValue(SFI_STATUS_TEXT, &text);
        CoTaskMemFree(text);
    }
    EXPECT_EQ(LoggedCount("INFO", "GetFieldState(SFI_STATUS_TEXT): LogonUI is laying the status "
                                  "line out (cpfs=1)."),
              1u);
    EXPECT_EQ(LoggedCount("INFO", "GetStringValue(SFI_STATUS_TEXT): LogonUI read the status line "
                                  "(hr=0x00000000)."),
              1u);
}

TEST_F(SlotsTest, GetStringValueRefusesIdSevenAndGivesNoPin) {
    LPWSTR text = reinterpret_cast<LPWSTR>(1);
    // Unlike GetFieldState, this slot clears its output when it refuses an id.
    EXPECT_EQ(tile_->GetStringValue(7, &text), E_INVALIDARG);
    EXPECT_EQ(text, nullptr);
    // Asserted because the empty answer below says something only if a PIN is really stored. The
    // tile keeps it in pin, apart from the field strings that GetStringValue copies from.
    ASSERT_EQ(tile_->SetStringValue(SFI_PIN, L"2468"), S_OK);
    EXPECT_EQ(tile_->GetStringValue(SFI_PIN, &text), S_OK);
    EXPECT_STREQ(text, L"");
    CoTaskMemFree(text);
}

// Covers the seven fields and one id past them. The getter must reset both outputs even though it
// refuses, so a caller that ignores the result sees an unchecked box without a label.
TEST_F(SlotsTest, CheckboxAndCommandLinkSlotsRefuseEveryField) {
    for (DWORD field = 0; field < 8; ++field) {
        BOOL checked = TRUE;
        LPWSTR label = reinterpret_cast<LPWSTR>(1);
        EXPECT_EQ(tile_->GetCheckboxValue(field, &checked, &label), E_INVALIDARG);
        EXPECT_EQ(checked, FALSE);
        EXPECT_EQ(label, nullptr);
        EXPECT_EQ(tile_->SetCheckboxValue(field, TRUE), E_INVALIDARG);
        EXPECT_EQ(tile_->CommandLinkClicked(field), E_INVALIDARG);
    }
}

TEST_F(SlotsTest, SubmitButtonSitsNextToThePinBox) {
    DWORD adjacent = 99;
    EXPECT_EQ(tile_->GetSubmitButtonValue(SFI_PIN, &adjacent), E_INVALIDARG);
    // A refusal leaves this output as it was, whereas the combo box count below zeroes its
    // outputs.
    EXPECT_EQ(adjacent, 99u);
    EXPECT_EQ(tile_->GetSubmitButtonValue(SFI_SUBMIT, &adjacent), S_OK);
    EXPECT_EQ(adjacent, static_cast<DWORD>(SFI_PIN));
}

struct ComboCountCase {
    const char* label;
    DWORD field;
    // Stored in the tile as it is, so it may lie outside the rows.
    DWORD selection;
    HRESULT hr;
    DWORD count, selected;
};
// GoogleTest finds this overload by argument type and prints the label where it would otherwise
// dump the structure's bytes.
void PrintTo(const ComboCountCase& c, std::ostream* os) { *os << c.label; }

class ComboCount : public SlotsTest, public ::testing::WithParamInterface<ComboCountCase> {};

TEST_P(ComboCount, AnswersRowsAndSelection) {
    const ComboCountCase& c = GetParam();
    // Written past SetComboBoxSelectedValue, which would refuse the out-of-range selections that
    // two of the cases need.
    tile_->pickerSelection = c.selection;
    DWORD count = 77, selected = 77;
    EXPECT_EQ(tile_->GetComboBoxValueCount(c.field, &count, &selected), c.hr);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(selected, c.selected);
}
// The fixture has two rows, so valid selections are 0 and 1. A stored 2 or 5 is answered as row 0,
// so LogonUI is not given an index without a row; 2 is the boundary where a comparison off by one
// would show.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComboCount,
    ::testing::Values(ComboCountCase{"second row", SFI_ACCOUNT, 1, S_OK, 2, 1},
                      ComboCountCase{"selection beyond the rows", SFI_ACCOUNT, 5, S_OK, 2, 0},
                      ComboCountCase{"selection equal to the count", SFI_ACCOUNT, 2, S_OK, 2, 0},
                      ComboCountCase{"other field, outputs zeroed", SFI_PIN, 1, E_INVALIDARG, 0,
                                     0}));

TEST_F(SlotsTest, ComboValueAtCopiesOneRow) {
    LPWSTR text = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(tile_->GetComboBoxValueAt(SFI_PIN, 0, &text), E_INVALIDARG);
    EXPECT_EQ(text, nullptr);
    // Row 2 is one past the last of the two rows and must be refused with a null output.
    EXPECT_EQ(tile_->GetComboBoxValueAt(SFI_ACCOUNT, 2, &text), E_INVALIDARG);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(tile_->GetComboBoxValueAt(SFI_ACCOUNT, 1, &text), S_OK);
    EXPECT_STREQ(text, L"bob");
    CoTaskMemFree(text);
}

TEST_F(SlotsTest, ComboSelectionTakesRowsInRangeOnly) {
    EXPECT_EQ(tile_->SetComboBoxSelectedValue(SFI_ACCOUNT, 1), S_OK);
    EXPECT_EQ(tile_->pickerSelection, 1u);
    // A refused row or field must leave the earlier choice, row 1, in place instead of falling
    // back to row 0.
    EXPECT_EQ(tile_->SetComboBoxSelectedValue(SFI_ACCOUNT, 2), E_INVALIDARG);
    EXPECT_EQ(tile_->pickerSelection, 1u);
    EXPECT_EQ(tile_->SetComboBoxSelectedValue(SFI_PIN, 0), E_INVALIDARG);
    EXPECT_EQ(tile_->pickerSelection, 1u);
    EXPECT_TRUE(Logged("INFO", "SetComboBoxSelectedValue: account row 1 selected (inRange=1)."));
    // The refused row is logged with the same wording, so only inRange tells the two outcomes
    // apart in a log.
    EXPECT_TRUE(Logged("INFO", "SetComboBoxSelectedValue: account row 2 selected (inRange=0)."));
}

TEST_F(SlotsTest, UserSidOfAListedUserAndOfTheOtherUserTile) {
    LPWSTR sid = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(tile_->GetUserSid(&sid), S_OK);
    EXPECT_STREQ(sid, kSid);
    EXPECT_NE(sid, tile_->sid);
    CoTaskMemFree(sid);
    EXPECT_TRUE(Logged("INFO", "GetUserSid: '" + Utf8(kSid) + "' for user '" + Utf8(kUser) + "'"));

    // This second tile is not held by the fixture, so the test releases it itself. With a null
    // user, MakeTile sets no SID at all.
    CCredential* other = MakeTile(nullptr);
    sid = reinterpret_cast<LPWSTR>(1);
    // S_FALSE counts as success for SUCCEEDED, so a caller has to look at the null SID or the
    // exact code to notice that there is none.
    EXPECT_EQ(other->GetUserSid(&sid), S_FALSE);
    EXPECT_EQ(sid, nullptr);
    EXPECT_TRUE(Logged("INFO", "GetUserSid: no SID (otherUser=1) -> S_FALSE"));
    other->Release();
}

// Runs past the last field on purpose: ids 7 to 9 are not refused here but answered with S_OK and
// no options, unlike in the other slots.
TEST_F(SlotsTest, FieldOptionsAskForTheTouchKeyboardOnTheImageOnly) {
    for (DWORD field = 0; field < 10; ++field) {
        CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS options = CPCFO_IS_EMAIL_ADDRESS;
        EXPECT_EQ(tile_->GetFieldOptions(field, &options), S_OK);
        EXPECT_EQ(options, field == SFI_TILE_IMAGE ? CPCFO_ENABLE_TOUCH_KEYBOARD_AUTO_INVOKE
                                                   : CPCFO_NONE)
            << field;
    }
}

// ---- The PIN box ----

struct PinCase {
    const char* label;
    bool blocking;
    SignInState state;
    // Whether the second PIN takes the first one's place. The slot's result cannot tell, as it is
    // S_OK either way.
    bool replaced;
};
void PrintTo(const PinCase& c, std::ostream* os) { *os << c.label; }

class PinEntry : public SlotsTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinEntry, IsTakenUnlessASignInRuns) {
    const PinCase& c = GetParam();
    // The first PIN has to go in before the sign-in state is set, because a running sign-in would
    // ignore it too.
    ASSERT_EQ(tile_->SetStringValue(SFI_PIN, L"1111"), S_OK);
    tile_->blockingSignInRunning = c.blocking ? 1 : 0;
    tile_->asyncState = c.state;
    EXPECT_EQ(tile_->SetStringValue(SFI_PIN, L"2222"), S_OK);
    EXPECT_STREQ(tile_->pin, c.replaced ? L"2222" : L"1111");
    LPWSTR box = nullptr;
    tile_->GetStringValue(SFI_PIN, &box);
    EXPECT_STREQ(box, L"") << "the PIN box text stays empty";
    CoTaskMemFree(box);
    // Back to idle before TearDown unadvises and releases the tile.
    tile_->blockingSignInRunning = 0;
    tile_->asyncState = SignInIdle;
}
// A finished credential that waits for collection does not block typing; only the two running
// kinds of sign-in keep the old PIN.
INSTANTIATE_TEST_SUITE_P(Cases, PinEntry,
                         ::testing::Values(PinCase{"idle", false, SignInIdle, true},
                                           PinCase{"blocking sign-in pumps", true, SignInIdle, false},
                                           PinCase{"asynchronous sign-in runs", false, SignInRunning,
                                                   false},
                                           PinCase{"finished credential waits", false, SignInReady,
                                                   true}));

TEST_F(SlotsTest, PinIsRefusedForOtherFields) {
    EXPECT_EQ(tile_->SetStringValue(SFI_TITLE, L"x"), E_INVALIDARG);
    EXPECT_EQ(tile_->SetStringValue(SFI_STATUS_TEXT, L"x"), E_INVALIDARG);
    EXPECT_EQ(tile_->pin, nullptr);
}

// The PIN's characters are zeroed before its memory goes back: on a new PIN,
// on ClearPin and in the destructor.
TEST_F(SlotsTest, PinIsZeroedBeforeEveryRelease) {
    // Long, distinctive texts keep the byte search from matching unrelated freed memory by chance.
    const std::wstring first = L"PIN-first-739182";
    const std::wstring second = L"PIN-second-46271";
    // A wchar_t has two bytes on Windows, hence the doubled length. Passing a length also keeps
    // the zero bytes inside the text, at which a plain C string would end.
    const std::string firstBytes(reinterpret_cast<const char*>(first.c_str()), first.size() * 2);
    const std::string secondBytes(reinterpret_cast<const char*>(second.c_str()), second.size() * 2);
    FreedMemoryWatch watch({firstBytes, secondBytes});
    taskmem_standin::OnFree([&](const void* block, size_t size) { watch.Scan(block, size); });

    // A tile of the test's own, so that its destructor runs while the watch is still listening.
    CCredential* tile = MakeTile();
    tile->SetStringValue(SFI_PIN, first.c_str());
    tile->SetStringValue(SFI_PIN, second.c_str());  // frees the first
    tile->ClearPin();                               // frees the second
    EXPECT_EQ(tile->pin, nullptr);
    tile->SetStringValue(SFI_PIN, first.c_str());
    tile->Release();  // frees it again, in the destructor
    // The callback holds the watch by reference, so it is taken off before the watch goes out of
    // scope.
    taskmem_standin::OnFree(nullptr);
    EXPECT_TRUE(watch.Stop().empty());
}

// The counterpart of the test above: a copy freed without wiping must be found exactly once.
// Without this proof, an empty result there could also mean that the watch sees nothing.
TEST_F(SlotsTest, FreedMemoryWatchSeesAnUnwipedCopyThroughTaskMemory) {
    const std::wstring secret = L"PIN-control-55123";
    const std::string bytes(reinterpret_cast<const char*>(secret.c_str()), secret.size() * 2);
    FreedMemoryWatch watch({bytes});
    taskmem_standin::OnFree([&](const void* block, size_t size) { watch.Scan(block, size); });
    LPWSTR copy = nullptr;
    SHStrDupW(secret.c_str(), &copy);
    CoTaskMemFree(copy);
    taskmem_standin::OnFree(nullptr);
    EXPECT_EQ(watch.Stop().size(), 1u);
}

// ---- Ownership ----

class OwnershipTest : public TileTest {};

TEST_F(OwnershipTest, EveryTaskMemoryBlockIsFreed) {
    {
        CCredential* tile = MakeTile();
        RecordingCredentialEvents* events = new RecordingCredentialEvents();
        tile->Advise(events);
        {
            StateLockGuard lock(tile->stateLock);
            tile->pickerRows = {L"row one", L"row two"};
        }
        LPWSTR text = nullptr;
        // Includes the image field, for which the slot fails and leaves null, so six strings are
        // handed out here.
        for (DWORD field = 0; field < SFI_NUM_FIELDS; ++field) {
            tile->GetStringValue(field, &text);
            CoTaskMemFree(text);
        }
        tile->GetComboBoxValueAt(SFI_ACCOUNT, 1, &text);
        CoTaskMemFree(text);
        tile->GetUserSid(&text);
        CoTaskMemFree(text);
        tile->SetStringValue(SFI_PIN, L"13579");
        tile->SetStatus(L"a status", CPSI_WARNING);
        LPWSTR optional = nullptr;
        CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
        const CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response =
            CPGSR_NO_CREDENTIAL_NOT_FINISHED;
        tile->FillOptionalStatus(&response, &optional, &icon);
        EXPECT_STREQ(optional, L"a status");
        CoTaskMemFree(optional);
        tile->ClearPin();
        // Left in place so that the destructor has a PIN to free; the one before it was freed by
        // ClearPin.
        tile->SetStringValue(SFI_PIN, L"24680");
        // Shows that blocks are being recorded at all, without which the zero expected at the end
        // would prove nothing.
        EXPECT_GT(taskmem_standin::Recorded().live, 0u);
        tile->UnAdvise();
        tile->Release();
        events->Release();
    }
    const taskmem_standin::Counts counts = taskmem_standin::Recorded();
    EXPECT_EQ(counts.live, 0u) << ::testing::PrintToString(taskmem_standin::LiveStrings());
    EXPECT_EQ(counts.foreignFrees, 0u);
    // Thirteen duplications in Initialize, the user name and SID from MakeTile and six strings
    // from the field loop already make 21, before the picker row, PINs and status texts are added.
    EXPECT_GT(counts.allocations, 20u);
}

class InitializeFailure : public TileTest, public ::testing::WithParamInterface<unsigned> {};

// Seven labels, then six strings: each duplication may be the one refused.
TEST_P(InitializeFailure, EndsTheSetUpAndLeaksNothing) {
    taskmem_standin::FailDup(GetParam(), E_OUTOFMEMORY);
    CCredential* tile = new CCredential();
    EXPECT_EQ(tile->Initialize(), E_OUTOFMEMORY);
    // With parameter 4, labels 0 to 3 exist and 4 to 6 must be null. With parameter 9, all seven
    // labels exist, a string is refused, and the loop below has nothing to check.
    const unsigned labels = GetParam() < 7 ? GetParam() : 7;
    for (unsigned field = labels; field < SFI_NUM_FIELDS; ++field)
        EXPECT_EQ(tile->fieldDescriptors[field].pszLabel, nullptr) << field;
    // The destructor runs on a half-built tile, so it must free what was made and cope with the
    // pointers that are still null.
    tile->Release();
    EXPECT_EQ(taskmem_standin::Recorded().live, 0u);
}
// The end of Range is exclusive, so this gives 0 to 12, one case for each of the thirteen
// duplications.
INSTANTIATE_TEST_SUITE_P(EachDuplication, InitializeFailure, ::testing::Range(0u, 13u));

TEST_F(OwnershipTest, EachTileCountsOnceInTheModule) {
    // The count is shared by the whole module, so the test looks at differences from its starting
    // value. Extra references on a tile must not move it; only creation and destruction do.
    const LONG before = g_dllRefCount;
    CCredential* a = MakeTile();
    EXPECT_EQ(g_dllRefCount, before + 1);
    CCredential* b = MakeTile(nullptr);
    EXPECT_EQ(g_dllRefCount, before + 2);
    a->AddRef();
    a->Release();
    EXPECT_EQ(g_dllRefCount, before + 2);
    a->Release();
    EXPECT_EQ(g_dllRefCount, before + 1);
    b->Release();
    EXPECT_EQ(g_dllRefCount, before);
}

TEST_F(OwnershipTest, AdviseHoldsOneReferenceOnTheNewestEvents) {
    CCredential* tile = MakeTile();
    RecordingCredentialEvents* first = new RecordingCredentialEvents();
    RecordingCredentialEvents* second = new RecordingCredentialEvents();
    EXPECT_EQ(tile->Advise(first), S_OK);
    // One reference is the test's and one the tile's. The second Advise must give the first sink's
    // reference back, or that sink would leak.
    EXPECT_EQ(first->References(), 2u);
    EXPECT_EQ(tile->adviseThreadId, GetCurrentThreadId());
    EXPECT_EQ(tile->Advise(second), S_OK);
    EXPECT_EQ(first->References(), 1u);
    EXPECT_EQ(second->References(), 2u);
    EXPECT_EQ(tile->UnAdvise(), S_OK);
    EXPECT_EQ(second->References(), 1u);
    EXPECT_EQ(tile->credentialEvents, nullptr);
    tile->Release();
    // UnAdvise already gave the reference back, so releasing the tile must not take another one
    // away.
    EXPECT_EQ(second->References(), 1u) << "the destructor does not release events";
    first->Release();
    second->Release();
}

TEST_F(OwnershipTest, EventsWithoutTheSecondVersionAreNotKept) {
    CCredential* tile = MakeTile();
    RecordingCredentialEvents* events = new RecordingCredentialEvents();
    events->RefuseEvents2();
    EXPECT_EQ(tile->Advise(events), E_NOINTERFACE);
    EXPECT_EQ(tile->credentialEvents, nullptr);
    EXPECT_EQ(events->References(), 1u);
    // After the refused Advise, the tile must behave as if it had not been advised at all: the
    // text is logged as dropped and the sink hears nothing.
    tile->SetStatus(L"nobody hears this", CPSI_NONE);
    EXPECT_TRUE(Logged("WARN",
                       "status -> 'nobody hears this' DROPPED: no credential-events object (not "
                       "advised)."));
    EXPECT_TRUE(events->Calls().empty());
    tile->Release();
    events->Release();
}

// ---- The tile image ----

class TileImageTest : public TileTest {};

TEST_F(TileImageTest, ResourceIsTheDescribedBitmap) {
    HRSRC found = FindResourceExW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(2) /* RT_BITMAP */,
                                  MAKEINTRESOURCEW(101), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    ASSERT_NE(found, nullptr);
    // A 40-byte header plus 128 x 128 pixels of 3 bytes, 49152, gives 49192. A row has 384 bytes,
    // a multiple of four, so there is no padding, and a bitmap resource carries no file header.
    EXPECT_EQ(SizeofResource(GetModuleHandleW(nullptr), found), 49192u);
    const auto* header = static_cast<const BITMAPINFOHEADER*>(
        LockResource(LoadResource(GetModuleHandleW(nullptr), found)));
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->biSize, 40u);
    EXPECT_EQ(header->biWidth, 128);
    EXPECT_EQ(header->biHeight, 128) << "positive: bottom-up";
    EXPECT_EQ(header->biPlanes, 1);
    EXPECT_EQ(header->biBitCount, 24);
    EXPECT_EQ(header->biCompression, static_cast<DWORD>(BI_RGB));
    EXPECT_EQ(header->biXPelsPerMeter, 3779);
    EXPECT_EQ(header->biYPelsPerMeter, 3779);
}

TEST_F(TileImageTest, BitmapSlotLoadsItFromTheModule) {
    CCredential* tile = AdvisedTile();
    HBITMAP bitmap = reinterpret_cast<HBITMAP>(1);
    EXPECT_EQ(tile->GetBitmapValue(SFI_TITLE, &bitmap), E_INVALIDARG);
    EXPECT_EQ(bitmap, nullptr);
    // Success hands the bitmap over to the caller, which is why the test deletes it at the end.
    ASSERT_EQ(tile->GetBitmapValue(SFI_TILE_IMAGE, &bitmap), S_OK);
    ASSERT_NE(bitmap, nullptr);
    BITMAP info = {};
    ASSERT_EQ(GetObjectW(bitmap, sizeof info, &info), static_cast<int>(sizeof info));
    EXPECT_EQ(info.bmWidth, 128);
    EXPECT_EQ(info.bmHeight, 128);
    DeleteObject(bitmap);
}

TEST_F(TileImageTest, ModuleWithoutTheImageGivesAFailureAndNoBitmap) {
    CCredential* tile = AdvisedTile();
    // A module that is loaded in every Windows process and does not hold the tile's image. The
    // handle is global, so it is put back right after the call, before any check.
    g_moduleInstance = GetModuleHandleW(L"kernel32.dll");
    HBITMAP bitmap = reinterpret_cast<HBITMAP>(1);
    const HRESULT hr = tile->GetBitmapValue(SFI_TILE_IMAGE, &bitmap);
    g_moduleInstance = GetModuleHandleW(nullptr);
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_EQ(bitmap, nullptr);
}

}  // namespace
