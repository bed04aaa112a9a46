// The credential provider declarations against the values Windows publishes:
// interface ids, vtable slot order (called through a table whose entries know
// their own slot number), structure layout and enum values. A slot out of
// order would pass against our own stand-ins and fail against LogonUI.

#include <CredentialProvider.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

namespace {

// The text form has 38 characters and a null, so it fits easily. It uses braces and upper-case hex
// digits, and expected values must be written the same way because they are compared as strings.
std::wstring GuidText(const GUID& guid) {
    wchar_t text[64] = {};
    StringFromGUID2(guid, text, 64);
    return text;
}

struct PublishedGuid {
    const char* name;
    // Points at the constant from the header, so the test reads the value that the program itself
    // links against.
    const GUID* declared;
    const wchar_t* published;
};
// Prints the name in the test output instead of the pointers in the struct.
void PrintTo(const PublishedGuid& c, std::ostream* os) { *os << c.name; }

class PublishedGuids : public ::testing::TestWithParam<PublishedGuid> {};

TEST_P(PublishedGuids, MatchTheirPublishedValue) {
    EXPECT_EQ(GuidText(*GetParam().declared), GetParam().published) << GetParam().name;
}

// Most entries are interface ids; the last five are field type ids, a provider id and the format
// id of a property key. A property key is no plain GUID, so its number is checked separately
// below.
const PublishedGuid kGuids[] = {
    {"ICredentialProviderCredential", &IID_ICredentialProviderCredential,
     L"{63913A93-40C1-481A-818D-4072FF8C70CC}"},
    {"ICredentialProviderCredential2", &IID_ICredentialProviderCredential2,
     L"{FD672C54-40EA-4D6E-9B49-CFB1A7507BD7}"},
    {"ICredentialProviderCredentialWithFieldOptions",
     &IID_ICredentialProviderCredentialWithFieldOptions,
     L"{DBC6FB30-C843-49E3-A645-573E6F39446A}"},
    {"ICredentialProviderCredentialEvents", &IID_ICredentialProviderCredentialEvents,
     L"{FA6FA76B-66B7-4B11-95F1-86171118E816}"},
    {"ICredentialProviderCredentialEvents2", &IID_ICredentialProviderCredentialEvents2,
     L"{B53C00B6-9922-4B78-B1F4-DDFE774DC39B}"},
    {"ICredentialProvider", &IID_ICredentialProvider, L"{D27C3481-5A1C-45B2-8AAA-C20EBBE8229E}"},
    {"ICredentialProviderSetUserArray", &IID_ICredentialProviderSetUserArray,
     L"{095C1484-1C0C-4388-9C6D-500E61BF84BD}"},
    {"ICredentialProviderEvents", &IID_ICredentialProviderEvents,
     L"{34201E5A-A787-41A3-A5A4-BD6DCF2A854E}"},
    {"ICredentialProviderUser", &IID_ICredentialProviderUser,
     L"{13793285-3EA6-40FD-B420-15F47DA41FBB}"},
    {"ICredentialProviderUserArray", &IID_ICredentialProviderUserArray,
     L"{90C119AE-0F18-4520-A1F1-114366A40FE8}"},
    {"CPFG_CREDENTIAL_PROVIDER_LOGO", &CPFG_CREDENTIAL_PROVIDER_LOGO,
     L"{2D837775-F6CD-464E-A745-482FD0B47493}"},
    {"CPFG_CREDENTIAL_PROVIDER_LABEL", &CPFG_CREDENTIAL_PROVIDER_LABEL,
     L"{286BBFF3-BAD4-438F-B007-79B7267C3D48}"},
    {"Identity_LocalUserProvider", &Identity_LocalUserProvider,
     L"{A198529B-730F-4089-B646-A12557F5665E}"},
    {"PKEY_Identity_QualifiedUserName.fmtid", &PKEY_Identity_QualifiedUserName.fmtid,
     L"{DA520E51-F4E9-4739-AC82-02E0A95C9030}"},
};
INSTANTIATE_TEST_SUITE_P(Sheet, PublishedGuids, ::testing::ValuesIn(kGuids));

TEST(PublishedGuids, QualifiedUserNameKeyHasPid100) {
    // The key is the pair of format id and number. With the right format id and another number it
    // would name a different property.
    EXPECT_EQ(PKEY_Identity_QualifiedUserName.pid, 100u);
}

// __uuidof is what QueryInterface tables (QITABENT) and IID_PPV_ARGS use.
TEST(PublishedGuids, UuidofAgreesWithTheNamedIds) {
    // The id attached to the type and the named constant are separate declarations that can drift
    // apart. The constants are held to their published text above, so agreement here ties both
    // forms to it.
    EXPECT_EQ(GuidText(__uuidof(ICredentialProviderCredential)),
              GuidText(IID_ICredentialProviderCredential));
    EXPECT_EQ(GuidText(__uuidof(ICredentialProviderCredential2)),
              GuidText(IID_ICredentialProviderCredential2));
    EXPECT_EQ(GuidText(__uuidof(ICredentialProviderCredentialWithFieldOptions)),
              GuidText(IID_ICredentialProviderCredentialWithFieldOptions));
    EXPECT_EQ(GuidText(__uuidof(ICredentialProviderCredentialEvents)),
              GuidText(IID_ICredentialProviderCredentialEvents));
    EXPECT_EQ(GuidText(__uuidof(ICredentialProviderCredentialEvents2)),
              GuidText(IID_ICredentialProviderCredentialEvents2));
    EXPECT_EQ(GuidText(__uuidof(ICredentialProvider)), GuidText(IID_ICredentialProvider));
    EXPECT_EQ(GuidText(__uuidof(ICredentialProviderSetUserArray)),
              GuidText(IID_ICredentialProviderSetUserArray));
    EXPECT_EQ(GuidText(__uuidof(ICredentialProviderEvents)),
              GuidText(IID_ICredentialProviderEvents));
    EXPECT_EQ(GuidText(__uuidof(ICredentialProviderUser)), GuidText(IID_ICredentialProviderUser));
    EXPECT_EQ(GuidText(__uuidof(ICredentialProviderUserArray)),
              GuidText(IID_ICredentialProviderUserArray));
}

// ---- Slot order ----
// A hand-made table of 24 entries; entry N records N and the first two
// arguments after the interface pointer. Calling a declared method through
// it shows which slot the declaration uses.

struct SlotCall {
    // Stays -1 when no table entry was reached, a value that no real slot has.
    int slot = -1;
    // The first argument after the interface pointer, as the raw register-sized value.
    ULONG_PTR first = 0;
    ULONG_PTR second = 0;
};
// Shared by all the recorders and overwritten by each call, so a test has to read it before making
// the next one.
SlotCall g_lastCall;

// Stands in for methods with quite different parameter lists. This works on x64 because the first
// four integer or pointer arguments travel in registers and the caller cleans up the stack. For a
// method with fewer arguments the recorded values are leftovers and mean nothing.
template <int N>
ULONG_PTR STDMETHODCALLTYPE RecordSlot(void*, ULONG_PTR first, ULONG_PTR second) {
    g_lastCall = {N, first, second};
    return 0;
}

// A COM interface pointer leads to an object whose first member points to the method table. Calls
// through an interface need nothing else, so this is the whole object.
struct RawObject {
    void* const* table;
};

template <int... N>
struct SlotTable {
    // The pack expands to one entry per number, in order, so the index of an entry and the number
    // it records are always the same. The highest slot tested is 20, which leaves room in a table
    // of 24.
    static inline void* const entries[] = {reinterpret_cast<void*>(&RecordSlot<N>)...};
};
using Table24 =
    SlotTable<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23>;

// Gives a pointer of the declared type to an object that is only a table. The compiler picks the
// slot from the declaration, and the recorder in that slot tells which one it was. Only virtual
// methods may be called through it, as there is no data behind the table.
template <typename Interface>
Interface* Through() {
    // Static, so the pointer stays valid after the return and in the lambdas that copy it.
    static RawObject object{Table24::entries};
    return reinterpret_cast<Interface*>(&object);
}

struct SlotCase {
    const char* method;
    // Counted from 0, with the three IUnknown methods in slots 0 to 2.
    int slot;
    // Makes one call through the typed interface pointer; its result is ignored.
    std::function<void()> call;
};

void ExpectSlots(const std::vector<SlotCase>& cases) {
    for (const SlotCase& c : cases) {
        // Cleared before each call, so a call that reaches no recorder cannot pass on the slot of
        // the one before.
        g_lastCall = {};
        c.call();
        // EXPECT lets the loop go on, so one run lists all the methods that are out of place. A
        // single missing declaration shifts those behind it as well.
        EXPECT_EQ(g_lastCall.slot, c.slot) << c.method;
    }
}

TEST(SlotOrder, CredentialAndCredential2) {
    // The derived interface also covers its base: slots 0 to 19 come from there and GetUserSid
    // follows at 20. Null arguments do no harm, since the recorders never follow a pointer.
    auto* p = Through<ICredentialProviderCredential2>();
    ExpectSlots({
        {"QueryInterface", 0, [=] { p->QueryInterface(IID_IUnknown, nullptr); }},
        {"AddRef", 1, [=] { p->AddRef(); }},
        {"Release", 2, [=] { p->Release(); }},
        {"Advise", 3, [=] { p->Advise(nullptr); }},
        {"UnAdvise", 4, [=] { p->UnAdvise(); }},
        {"SetSelected", 5, [=] { p->SetSelected(nullptr); }},
        {"SetDeselected", 6, [=] { p->SetDeselected(); }},
        {"GetFieldState", 7, [=] { p->GetFieldState(0, nullptr, nullptr); }},
        {"GetStringValue", 8, [=] { p->GetStringValue(0, nullptr); }},
        {"GetBitmapValue", 9, [=] { p->GetBitmapValue(0, nullptr); }},
        {"GetCheckboxValue", 10, [=] { p->GetCheckboxValue(0, nullptr, nullptr); }},
        {"GetSubmitButtonValue", 11, [=] { p->GetSubmitButtonValue(0, nullptr); }},
        {"GetComboBoxValueCount", 12, [=] { p->GetComboBoxValueCount(0, nullptr, nullptr); }},
        {"GetComboBoxValueAt", 13, [=] { p->GetComboBoxValueAt(0, 0, nullptr); }},
        {"SetStringValue", 14, [=] { p->SetStringValue(0, nullptr); }},
        {"SetCheckboxValue", 15, [=] { p->SetCheckboxValue(0, FALSE); }},
        {"SetComboBoxSelectedValue", 16, [=] { p->SetComboBoxSelectedValue(0, 0); }},
        {"CommandLinkClicked", 17, [=] { p->CommandLinkClicked(0); }},
        {"GetSerialization", 18, [=] { p->GetSerialization(nullptr, nullptr, nullptr, nullptr); }},
        {"ReportResult", 19, [=] { p->ReportResult(0, 0, nullptr, nullptr); }},
        {"GetUserSid", 20, [=] { p->GetUserSid(nullptr); }},
    });
}

TEST(SlotOrder, CredentialWithFieldOptionsDerivesFromIUnknownOnly) {
    auto* p = Through<ICredentialProviderCredentialWithFieldOptions>();
    // Slot 3 is the first after IUnknown. Had the interface been derived from the credential
    // interface, its method would come after that one's last slot, at 20.
    ExpectSlots({{"GetFieldOptions", 3, [=] { p->GetFieldOptions(0, nullptr); }}});
}

TEST(SlotOrder, CredentialEventsAndEvents2) {
    // The first interface ends with OnCreatingWindow at 12, and the methods added by the second
    // begin at 13. A method missing from the base would shift these three too.
    auto* p = Through<ICredentialProviderCredentialEvents2>();
    ExpectSlots({
        {"SetFieldState", 3, [=] { p->SetFieldState(nullptr, 0, CPFS_HIDDEN); }},
        {"SetFieldInteractiveState", 4,
         [=] { p->SetFieldInteractiveState(nullptr, 0, CPFIS_NONE); }},
        {"SetFieldString", 5, [=] { p->SetFieldString(nullptr, 0, nullptr); }},
        {"SetFieldCheckbox", 6, [=] { p->SetFieldCheckbox(nullptr, 0, FALSE, nullptr); }},
        {"SetFieldBitmap", 7, [=] { p->SetFieldBitmap(nullptr, 0, nullptr); }},
        {"SetFieldComboBoxSelectedItem", 8,
         [=] { p->SetFieldComboBoxSelectedItem(nullptr, 0, 0); }},
        {"DeleteFieldComboBoxItem", 9, [=] { p->DeleteFieldComboBoxItem(nullptr, 0, 0); }},
        {"AppendFieldComboBoxItem", 10, [=] { p->AppendFieldComboBoxItem(nullptr, 0, nullptr); }},
        {"SetFieldSubmitButton", 11, [=] { p->SetFieldSubmitButton(nullptr, 0, 0); }},
        {"OnCreatingWindow", 12, [=] { p->OnCreatingWindow(nullptr); }},
        {"BeginFieldUpdates", 13, [=] { p->BeginFieldUpdates(); }},
        {"EndFieldUpdates", 14, [=] { p->EndFieldUpdates(); }},
        {"SetFieldOptions", 15, [=] { p->SetFieldOptions(nullptr, 0, CPCFO_NONE); }},
    });
}

TEST(SlotOrder, Provider) {
    // The provider's own methods fill slots 3 to 10 without a gap.
    auto* p = Through<ICredentialProvider>();
    ExpectSlots({
        {"SetUsageScenario", 3, [=] { p->SetUsageScenario(CPUS_LOGON, 0); }},
        {"SetSerialization", 4, [=] { p->SetSerialization(nullptr); }},
        {"Advise", 5, [=] { p->Advise(nullptr, 0); }},
        {"UnAdvise", 6, [=] { p->UnAdvise(); }},
        {"GetFieldDescriptorCount", 7, [=] { p->GetFieldDescriptorCount(nullptr); }},
        {"GetFieldDescriptorAt", 8, [=] { p->GetFieldDescriptorAt(0, nullptr); }},
        {"GetCredentialCount", 9, [=] { p->GetCredentialCount(nullptr, nullptr, nullptr); }},
        {"GetCredentialAt", 10, [=] { p->GetCredentialAt(0, nullptr); }},
    });
}

TEST(SlotOrder, SetUserArrayEventsUserAndUserArray) {
    // Four separate interfaces, each derived directly from IUnknown, so the numbering starts at 3
    // again for each of them.
    auto* setter = Through<ICredentialProviderSetUserArray>();
    auto* events = Through<ICredentialProviderEvents>();
    auto* user = Through<ICredentialProviderUser>();
    auto* users = Through<ICredentialProviderUserArray>();
    ExpectSlots({
        {"SetUserArray", 3, [=] { setter->SetUserArray(nullptr); }},
        {"CredentialsChanged", 3, [=] { events->CredentialsChanged(0); }},
        {"GetSid", 3, [=] { user->GetSid(nullptr); }},
        {"GetProviderID", 4, [=] { user->GetProviderID(nullptr); }},
        {"GetStringValue", 5, [=] { user->GetStringValue(PKEY_Identity_QualifiedUserName, nullptr); }},
        {"GetValue", 6, [=] { user->GetValue(PKEY_Identity_QualifiedUserName, nullptr); }},
        {"SetProviderFilter", 3, [=] { users->SetProviderFilter(Identity_LocalUserProvider); }},
        {"GetAccountOptions", 4, [=] { users->GetAccountOptions(nullptr); }},
        {"GetCount", 5, [=] { users->GetCount(nullptr); }},
        {"GetAt", 6, [=] { users->GetAt(0, nullptr); }},
    });
}

// Arguments go in the order the sheet gives: the credential first, then the
// field id, then the value.
TEST(SlotOrder, ArgumentsArriveInTheirPublishedOrder) {
    auto* events = Through<ICredentialProviderCredentialEvents2>();
    // Not a real object, only a recognisable number; it is passed on and never followed.
    auto* credential = reinterpret_cast<ICredentialProviderCredential*>(0x1234);
    // Called directly and not through ExpectSlots, as the arguments matter here and not the slot.
    // The third argument is not recorded, so null will do.
    events->SetFieldString(credential, 5, nullptr);
    EXPECT_EQ(g_lastCall.first, 0x1234u);
    EXPECT_EQ(g_lastCall.second, 5u);

    auto* tile = Through<ICredentialProviderCredential>();
    // Two different numbers, so that swapped parameters would show.
    tile->GetComboBoxValueAt(3, 7, nullptr);
    EXPECT_EQ(g_lastCall.first, 3u);
    EXPECT_EQ(g_lastCall.second, 7u);

    // REFPROPERTYKEY and REFGUID travel as pointers.
    auto* user = Through<ICredentialProviderUser>();
    user->GetStringValue(PKEY_Identity_QualifiedUserName, nullptr);
    // Must be the address of the constant itself, which shows that the key was passed by reference
    // and not copied.
    EXPECT_EQ(g_lastCall.first, reinterpret_cast<ULONG_PTR>(&PKEY_Identity_QualifiedUserName));
}

// ---- Structures and enums ----

TEST(Layout, StructuresMatchTheX64Offsets) {
    // Two 4-byte members put the pointer at 8, already aligned. Its 8 bytes lead to 16, and the
    // 16-byte GUID ends the structure at 32.
    EXPECT_EQ(offsetof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR, dwFieldID), 0u);
    EXPECT_EQ(offsetof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR, cpft), 4u);
    EXPECT_EQ(offsetof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR, pszLabel), 8u);
    EXPECT_EQ(offsetof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR, guidFieldType), 16u);
    EXPECT_EQ(sizeof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR), 32u);

    // A GUID needs only 4-byte alignment, so it follows the first member at 4 and ends at 20. The
    // byte count fills 20 to 24, and the pointer lands on an aligned offset without padding: 24 +
    // 8 = 32.
    EXPECT_EQ(offsetof(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION, ulAuthenticationPackage), 0u);
    EXPECT_EQ(offsetof(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION, clsidCredentialProvider), 4u);
    EXPECT_EQ(offsetof(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION, cbSerialization), 20u);
    EXPECT_EQ(offsetof(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION, rgbSerialization), 24u);
    EXPECT_EQ(sizeof(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION), 32u);

    // Enums are stored in these structures and written through pointers, so a different size would
    // move the members behind them or write past a variable.
    EXPECT_EQ(sizeof(CREDENTIAL_PROVIDER_FIELD_TYPE), 4u);
    EXPECT_EQ(sizeof(CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS), 4u);
    // 16 bytes of format id and 4 of number, with no padding at the end.
    EXPECT_EQ(sizeof(PROPERTYKEY), 20u);
}

struct EnumValue {
    const char* name;
    // Holds the enumerator as this program compiles it, next to the number it must have.
    long declared;
    long published;
};
void PrintTo(const EnumValue& c, std::ostream* os) { *os << c.name; }

class EnumValues : public ::testing::TestWithParam<EnumValue> {};

TEST_P(EnumValues, MatchTheSheet) {
    EXPECT_EQ(GetParam().declared, GetParam().published) << GetParam().name;
}

// An enumerator without a value of its own counts on from the one before, so a missing or
// misplaced entry changes the numbers after it. Checking later members such as CPFT_SUBMIT_BUTTON
// therefore covers the order before them as well. The last entry is an unsigned constant with all
// bits set, which becomes -1 in the 32-bit long of Windows.
const EnumValue kEnums[] = {
    {"CPUS_LOGON", CPUS_LOGON, 1},
    {"CPUS_UNLOCK_WORKSTATION", CPUS_UNLOCK_WORKSTATION, 2},
    {"CPUS_CREDUI", CPUS_CREDUI, 4},
    {"CPFT_LARGE_TEXT", CPFT_LARGE_TEXT, 1},
    {"CPFT_SMALL_TEXT", CPFT_SMALL_TEXT, 2},
    {"CPFT_PASSWORD_TEXT", CPFT_PASSWORD_TEXT, 5},
    {"CPFT_TILE_IMAGE", CPFT_TILE_IMAGE, 6},
    {"CPFT_COMBOBOX", CPFT_COMBOBOX, 8},
    {"CPFT_SUBMIT_BUTTON", CPFT_SUBMIT_BUTTON, 9},
    {"CPFS_DISPLAY_IN_SELECTED_TILE", CPFS_DISPLAY_IN_SELECTED_TILE, 1},
    {"CPFS_DISPLAY_IN_BOTH", CPFS_DISPLAY_IN_BOTH, 3},
    {"CPFIS_FOCUSED", CPFIS_FOCUSED, 3},
    {"CPGSR_RETURN_CREDENTIAL_FINISHED", CPGSR_RETURN_CREDENTIAL_FINISHED, 2},
    {"CPGSR_RETURN_NO_CREDENTIAL_FINISHED", CPGSR_RETURN_NO_CREDENTIAL_FINISHED, 3},
    {"CPSI_ERROR", CPSI_ERROR, 1},
    {"CPSI_WARNING", CPSI_WARNING, 2},
    {"CPSI_SUCCESS", CPSI_SUCCESS, 3},
    {"CPAO_EMPTY_CONNECTED", CPAO_EMPTY_CONNECTED, 2},
    {"CPCFO_ENABLE_TOUCH_KEYBOARD_AUTO_INVOKE", CPCFO_ENABLE_TOUCH_KEYBOARD_AUTO_INVOKE, 4},
    {"CPCFO_SHOW_ENGLISH_KEYBOARD", CPCFO_SHOW_ENGLISH_KEYBOARD, 0x10},
    {"CREDENTIAL_PROVIDER_NO_DEFAULT", static_cast<long>(CREDENTIAL_PROVIDER_NO_DEFAULT), -1},
};
// Each row becomes a test of its own, so one wrong value does not hide another.
INSTANTIATE_TEST_SUITE_P(Sheet, EnumValues, ::testing::ValuesIn(kEnums));

}  // namespace
