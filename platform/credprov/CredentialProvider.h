/*
 * Declares, without implementing, both sides of the sign-in conversation. LogonUI gives an
 * ICredentialProvider the usage scenario and a callback, then reads its field descriptors and
 * fetches its credentials by index. Each credential is afterwards queried and edited by field id
 * until GetSerialization packs the input for an authentication package, and ReportResult brings
 * back the outcome of that attempt. The Events interfaces run the other way, from provider to
 * LogonUI, and are usable only between Advise and UnAdvise. Strings and buffers returned through
 * out-parameters cross a module boundary, so they come from the COM task allocator and the
 * receiver frees them.
 */
#pragma once
// The credential provider interfaces that LogonUI and a provider DLL exchange,
// which mingw-w64 does not declare: interfaces in vtable order, enums,
// structures, interface ids, the field-type GUIDs and the identity property
// key, with the values Windows publishes. LogonUI calls through these tables,
// so the order of every method is part of the ABI.

#include <windows.h>
#include <ntsecapi.h>  // NTSTATUS
#include <objbase.h>
#include <propidl.h>
#include <shlguid.h>  // CPFG_CREDENTIAL_PROVIDER_LOGO, CPFG_CREDENTIAL_PROVIDER_LABEL
#include <wtypes.h>   // PROPERTYKEY

// ---- Enums (all 32-bit) ----

typedef enum _CREDENTIAL_PROVIDER_USAGE_SCENARIO {
    CPUS_INVALID = 0,
    CPUS_LOGON = 1,
    CPUS_UNLOCK_WORKSTATION = 2,
    CPUS_CHANGE_PASSWORD = 3,
    // A credential prompt inside a running session: the serialization goes back to the application
    // that asked, not straight into a logon.
    CPUS_CREDUI = 4,
    CPUS_PLAP = 5,
} CREDENTIAL_PROVIDER_USAGE_SCENARIO;

// The type decides which accessors of the credential apply to a field: text kinds and command
// links use GetStringValue, the tile image GetBitmapValue, and the checkbox, combo box and submit
// button their own getters.
typedef enum _CREDENTIAL_PROVIDER_FIELD_TYPE {
    CPFT_INVALID = 0,
    CPFT_LARGE_TEXT = 1,
    CPFT_SMALL_TEXT = 2,
    CPFT_COMMAND_LINK = 3,
    CPFT_EDIT_TEXT = 4,
    CPFT_PASSWORD_TEXT = 5,
    CPFT_TILE_IMAGE = 6,
    CPFT_CHECKBOX = 7,
    CPFT_COMBOBOX = 8,
    CPFT_SUBMIT_BUTTON = 9,
} CREDENTIAL_PROVIDER_FIELD_TYPE;

// The values combine like two bits: selected is 1, deselected is 2, and both is 1 | 2 = 3.
typedef enum _CREDENTIAL_PROVIDER_FIELD_STATE {
    CPFS_HIDDEN = 0,
    CPFS_DISPLAY_IN_SELECTED_TILE = 1,
    CPFS_DISPLAY_IN_DESELECTED_TILE = 2,
    CPFS_DISPLAY_IN_BOTH = 3,
} CREDENTIAL_PROVIDER_FIELD_STATE;

// Independent of visibility: GetFieldState returns one value of each enum for the same field.
typedef enum _CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE {
    CPFIS_NONE = 0,
    CPFIS_READONLY = 1,
    CPFIS_DISABLED = 2,
    CPFIS_FOCUSED = 3,
} CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE;

// A successful HRESULT from GetSerialization does not by itself mean that a credential exists;
// this value does. Only CPGSR_RETURN_CREDENTIAL_FINISHED tells LogonUI to read the serialization
// structure.
typedef enum _CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE {
    CPGSR_NO_CREDENTIAL_NOT_FINISHED = 0,
    CPGSR_NO_CREDENTIAL_FINISHED = 1,
    CPGSR_RETURN_CREDENTIAL_FINISHED = 2,
    // Differs from CPGSR_NO_CREDENTIAL_FINISHED in that LogonUI is also made to return, which
    // unadvises the providers.
    CPGSR_RETURN_NO_CREDENTIAL_FINISHED = 3,
} CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE;

typedef enum _CREDENTIAL_PROVIDER_STATUS_ICON {
    CPSI_NONE = 0,
    CPSI_ERROR = 1,
    CPSI_WARNING = 2,
    CPSI_SUCCESS = 3,
} CREDENTIAL_PROVIDER_STATUS_ICON;

typedef enum CREDENTIAL_PROVIDER_ACCOUNT_OPTIONS {
    CPAO_NONE = 0,
    CPAO_EMPTY_LOCAL = 0x1,
    CPAO_EMPTY_CONNECTED = 0x2,
} CREDENTIAL_PROVIDER_ACCOUNT_OPTIONS;
// Without these operators, combining two enumerators in C++ yields an int that does not convert
// back to the enum. With them 0x1 | 0x2 stays a CREDENTIAL_PROVIDER_ACCOUNT_OPTIONS of value 0x3.
DEFINE_ENUM_FLAG_OPERATORS(CREDENTIAL_PROVIDER_ACCOUNT_OPTIONS)

typedef enum CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS {
    // Each option is a separate bit, so several can hold for one field: numbers only with the
    // English keyboard is 0x8 | 0x10 = 0x18.
    CPCFO_NONE = 0,
    CPCFO_ENABLE_PASSWORD_REVEAL = 0x1,
    CPCFO_IS_EMAIL_ADDRESS = 0x2,
    CPCFO_ENABLE_TOUCH_KEYBOARD_AUTO_INVOKE = 0x4,
    CPCFO_NUMBERS_ONLY = 0x8,
    CPCFO_SHOW_ENGLISH_KEYBOARD = 0x10,
} CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS;
DEFINE_ENUM_FLAG_OPERATORS(CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS)

#define CREDENTIAL_PROVIDER_NO_DEFAULT ((DWORD)-1)

// ---- Structures ----

typedef struct _CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR {
    // The key that later calls pass as fieldId. It is not the index given to GetFieldDescriptorAt,
    // although a provider may number both alike.
    DWORD dwFieldID;
    CREDENTIAL_PROVIDER_FIELD_TYPE cpft;
    // Allocated separately from the descriptor, so the receiver has two blocks to free.
    LPWSTR pszLabel;
    // Marks a field with a special role, such as the provider's logo or label from shlguid.h;
    // GUID_NULL marks an ordinary field.
    GUID guidFieldType;
} CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR;

typedef struct _CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION {
    // The number LSA assigned to the package on this system, obtained by looking the package up by
    // name; it is not a constant to hard-code.
    ULONG ulAuthenticationPackage;
    GUID clsidCredentialProvider;
    ULONG cbSerialization;
    // Holds cbSerialization bytes in the layout the chosen package expects. The block is passed on
    // to another process, so it must not depend on addresses in this one.
    byte* rgbSerialization;
} CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION;

// ---- Interfaces, methods in vtable order ----

struct ICredentialProviderCredential;
// The interfaces mention one another in their parameters before they are defined, so the names
// must be known first.
struct ICredentialProviderCredentialEvents;
struct ICredentialProviderEvents;
struct ICredentialProviderUser;
struct ICredentialProviderUserArray;

// One tile. Its 17 methods follow the three of IUnknown, filling vtable slots 3 to 19.
struct ICredentialProviderCredential : public IUnknown {
    // An implementation that keeps the pointer for later updates must AddRef it here and release
    // it in UnAdvise; otherwise the two objects can keep each other alive.
    virtual HRESULT STDMETHODCALLTYPE Advise(ICredentialProviderCredentialEvents* events) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnAdvise() = 0;
    // Setting autoLogon to TRUE makes LogonUI go on to GetSerialization without waiting for the
    // user to submit.
    virtual HRESULT STDMETHODCALLTYPE SetSelected(BOOL* autoLogon) = 0;
    // The user has left the tile, which makes this the natural point to wipe a typed password or
    // PIN.
    virtual HRESULT STDMETHODCALLTYPE SetDeselected() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFieldState(
        DWORD fieldId, CREDENTIAL_PROVIDER_FIELD_STATE* state,
        CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactiveState) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStringValue(DWORD fieldId, LPWSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBitmapValue(DWORD fieldId, HBITMAP* bitmap) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCheckboxValue(DWORD fieldId, BOOL* checked,
                                                       LPWSTR* label) = 0;
    // The answer is the id of the field beside which the button is drawn, not a state of the
    // button.
    virtual HRESULT STDMETHODCALLTYPE GetSubmitButtonValue(DWORD fieldId,
                                                           DWORD* adjacentFieldId) = 0;
    // Gives the range for GetComboBoxValueAt: a count of 3 means items 0, 1 and 2.
    virtual HRESULT STDMETHODCALLTYPE GetComboBoxValueCount(DWORD fieldId, DWORD* itemCount,
                                                            DWORD* selectedItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetComboBoxValueAt(DWORD fieldId, DWORD item,
                                                         LPWSTR* value) = 0;
    // Reports the user's edits as they happen. The credential has to copy the text, because
    // GetSerialization is given no field values.
    virtual HRESULT STDMETHODCALLTYPE SetStringValue(DWORD fieldId, LPCWSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetCheckboxValue(DWORD fieldId, BOOL checked) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetComboBoxSelectedValue(DWORD fieldId,
                                                               DWORD selectedItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE CommandLinkClicked(DWORD fieldId) = 0;
    // Runs on submit or automatic logon. The response, the serialization and the optional status
    // are separate outputs, so a refusal can still carry a message and an icon.
    virtual HRESULT STDMETHODCALLTYPE GetSerialization(
        CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization, LPWSTR* optionalStatusText,
        CREDENTIAL_PROVIDER_STATUS_ICON* optionalStatusIcon) = 0;
    // Follows the logon attempt made with the serialization. The status gives the general result
    // and subStatus can narrow it, as when an account restriction is really an expired password. A
    // provider may replace the system's text here.
    virtual HRESULT STDMETHODCALLTYPE ReportResult(
        NTSTATUS status, NTSTATUS subStatus, LPWSTR* optionalStatusText,
        CREDENTIAL_PROVIDER_STATUS_ICON* optionalStatusIcon) = 0;
};

// Extends the base table, so GetUserSid lands in slot 20 and the earlier slots keep their places
// for callers that know only the base interface.
struct ICredentialProviderCredential2 : public ICredentialProviderCredential {
    // The SID, in string form, ties the tile to that user on the sign-in screen.
    virtual HRESULT STDMETHODCALLTYPE GetUserSid(LPWSTR* sid) = 0;
};

// Derives from IUnknown, not from the credential, so LogonUI finds it through QueryInterface. A
// class implementing both has two IUnknown bases and must always return the same one for
// IID_IUnknown.
struct ICredentialProviderCredentialWithFieldOptions : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetFieldOptions(
        DWORD fieldId, CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS* options) = 0;
};

// Implemented by LogonUI and called by the credential. The first argument names the tile to
// change, so a credential passes itself.
struct ICredentialProviderCredentialEvents : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetFieldState(ICredentialProviderCredential* credential,
                                                    DWORD fieldId,
                                                    CREDENTIAL_PROVIDER_FIELD_STATE state) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFieldInteractiveState(
        ICredentialProviderCredential* credential, DWORD fieldId,
        CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactiveState) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFieldString(ICredentialProviderCredential* credential,
                                                     DWORD fieldId, LPCWSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFieldCheckbox(ICredentialProviderCredential* credential,
                                                       DWORD fieldId, BOOL checked,
                                                       LPCWSTR label) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFieldBitmap(ICredentialProviderCredential* credential,
                                                     DWORD fieldId, HBITMAP bitmap) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFieldComboBoxSelectedItem(
        ICredentialProviderCredential* credential, DWORD fieldId, DWORD selectedItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteFieldComboBoxItem(
        ICredentialProviderCredential* credential, DWORD fieldId, DWORD item) = 0;
    virtual HRESULT STDMETHODCALLTYPE AppendFieldComboBoxItem(
        ICredentialProviderCredential* credential, DWORD fieldId, LPCWSTR item) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFieldSubmitButton(
        ICredentialProviderCredential* credential, DWORD fieldId, DWORD adjacentFieldId) = 0;
    // Supplies the parent window for a dialog the credential wants to show; ask for it before
    // creating the dialog.
    virtual HRESULT STDMETHODCALLTYPE OnCreatingWindow(HWND* ownerWindow) = 0;
};

// Advise passes the base type, so a credential must query for this one and cope when it is not
// supported.
struct ICredentialProviderCredentialEvents2 : public ICredentialProviderCredentialEvents {
    // Opens a batch of field changes that are shown together; each call needs its matching
    // EndFieldUpdates, on error paths too.
    virtual HRESULT STDMETHODCALLTYPE BeginFieldUpdates() = 0;
    virtual HRESULT STDMETHODCALLTYPE EndFieldUpdates() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFieldOptions(
        ICredentialProviderCredential* credential, DWORD fieldId,
        CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS options) = 0;
};

struct ICredentialProvider : public IUnknown {
    // Comes before the fields and credentials are read, since both may depend on the scenario. A
    // failure code here keeps the provider out of an unsupported scenario.
    virtual HRESULT STDMETHODCALLTYPE SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                                                       DWORD flags) = 0;
    // Brings in credentials collected elsewhere, for example by a remote desktop client. The
    // structure belongs to the caller, so whatever is needed later must be copied.
    virtual HRESULT STDMETHODCALLTYPE SetSerialization(
        const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization) = 0;
    // The context is opaque to the provider, which stores it and hands it back unchanged in
    // CredentialsChanged.
    virtual HRESULT STDMETHODCALLTYPE Advise(ICredentialProviderEvents* events,
                                             UINT_PTR adviseContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnAdvise() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFieldDescriptorCount(DWORD* count) = 0;
    // Valid indexes run from 0 to the count minus one. Each call returns a fresh descriptor that
    // the caller frees, never a pointer into a static table.
    virtual HRESULT STDMETHODCALLTYPE GetFieldDescriptorAt(
        DWORD index, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** descriptor) = 0;
    // defaultIndex takes CREDENTIAL_PROVIDER_NO_DEFAULT, 0xFFFFFFFF as a DWORD, when no tile is to
    // be preselected. autoLogonWithDefault makes sense only with a real default.
    virtual HRESULT STDMETHODCALLTYPE GetCredentialCount(DWORD* count, DWORD* defaultIndex,
                                                         BOOL* autoLogonWithDefault) = 0;
    // The returned pointer carries a reference that the caller releases.
    virtual HRESULT STDMETHODCALLTYPE GetCredentialAt(
        DWORD index, ICredentialProviderCredential** credential) = 0;
};

// Optional, found through QueryInterface; a provider that reads the users after the call returns
// must hold its own reference to the array.
struct ICredentialProviderSetUserArray : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetUserArray(ICredentialProviderUserArray* users) = 0;
};

struct ICredentialProviderEvents : public IUnknown {
    // Makes LogonUI ask for the count and the credentials again, so the provider's new state must
    // be in place before the call.
    virtual HRESULT STDMETHODCALLTYPE CredentialsChanged(UINT_PTR adviseContext) = 0;
};

struct ICredentialProviderUser : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetSid(LPWSTR* sid) = 0;
    // Comparing the result with Identity_LocalUserProvider tells a local account from one of
    // another identity provider.
    virtual HRESULT STDMETHODCALLTYPE GetProviderID(GUID* providerId) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStringValue(const PROPERTYKEY& key, LPWSTR* value) = 0;
    // The caller clears the PROPVARIANT with PropVariantClear, which frees whatever its type
    // holds.
    virtual HRESULT STDMETHODCALLTYPE GetValue(const PROPERTYKEY& key, PROPVARIANT* value) = 0;
};

struct ICredentialProviderUserArray : public IUnknown {
    // Narrows what GetCount and GetAt report, so it has to be set before either is used.
    virtual HRESULT STDMETHODCALLTYPE SetProviderFilter(const GUID& identityProvider) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAccountOptions(
        CREDENTIAL_PROVIDER_ACCOUNT_OPTIONS* options) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) = 0;
    // Indexes are positions in the filtered list, and the user comes back with a reference to
    // release.
    virtual HRESULT STDMETHODCALLTYPE GetAt(DWORD index, ICredentialProviderUser** user) = 0;
};

// ---- Interface ids ----
// C++ constants (no C symbols), so they never clash with a system library
// that happens to define one of the names.

inline constexpr IID IID_ICredentialProviderCredential = {
    0x63913A93, 0x40C1, 0x481A, {0x81, 0x8D, 0x40, 0x72, 0xFF, 0x8C, 0x70, 0xCC}};
// Every id is written twice, here and in its __CRT_UUID_DECL below, and the two must agree;
// otherwise code using the constant and code using __uuidof would ask for different interfaces.
// Answering this id does not replace answering the base interface's id.
inline constexpr IID IID_ICredentialProviderCredential2 = {
    0xFD672C54, 0x40EA, 0x4D6E, {0x9B, 0x49, 0xCF, 0xB1, 0xA7, 0x50, 0x7B, 0xD7}};
inline constexpr IID IID_ICredentialProviderCredentialWithFieldOptions = {
    0xDBC6FB30, 0xC843, 0x49E3, {0xA6, 0x45, 0x57, 0x3E, 0x6F, 0x39, 0x44, 0x6A}};
inline constexpr IID IID_ICredentialProviderCredentialEvents = {
    0xFA6FA76B, 0x66B7, 0x4B11, {0x95, 0xF1, 0x86, 0x17, 0x11, 0x18, 0xE8, 0x16}};
inline constexpr IID IID_ICredentialProviderCredentialEvents2 = {
    0xB53C00B6, 0x9922, 0x4B78, {0xB1, 0xF4, 0xDD, 0xFE, 0x77, 0x4D, 0xC3, 0x9B}};
inline constexpr IID IID_ICredentialProvider = {
    0xD27C3481, 0x5A1C, 0x45B2, {0x8A, 0xAA, 0xC2, 0x0E, 0xBB, 0xE8, 0x22, 0x9E}};
inline constexpr IID IID_ICredentialProviderSetUserArray = {
    0x095C1484, 0x1C0C, 0x4388, {0x9C, 0x6D, 0x50, 0x0E, 0x61, 0xBF, 0x84, 0xBD}};
inline constexpr IID IID_ICredentialProviderEvents = {
    0x34201E5A, 0xA787, 0x41A3, {0xA5, 0xA4, 0xBD, 0x6D, 0xCF, 0x2A, 0x85, 0x4E}};
inline constexpr IID IID_ICredentialProviderUser = {
    0x13793285, 0x3EA6, 0x40FD, {0xB4, 0x20, 0x15, 0xF4, 0x7D, 0xA4, 0x1F, 0xBB}};
inline constexpr IID IID_ICredentialProviderUserArray = {
    0x90C119AE, 0x0F18, 0x4520, {0xA1, 0xF1, 0x11, 0x43, 0x66, 0xA4, 0x0F, 0xE8}};

// __uuidof (and with it QITABENT and IID_PPV_ARGS) for each interface.
__CRT_UUID_DECL(ICredentialProviderCredential, 0x63913A93, 0x40C1, 0x481A, 0x81, 0x8D, 0x40,
                0x72, 0xFF, 0x8C, 0x70, 0xCC)
__CRT_UUID_DECL(ICredentialProviderCredential2, 0xFD672C54, 0x40EA, 0x4D6E, 0x9B, 0x49, 0xCF,
                0xB1, 0xA7, 0x50, 0x7B, 0xD7)
__CRT_UUID_DECL(ICredentialProviderCredentialWithFieldOptions, 0xDBC6FB30, 0xC843, 0x49E3, 0xA6,
                0x45, 0x57, 0x3E, 0x6F, 0x39, 0x44, 0x6A)
__CRT_UUID_DECL(ICredentialProviderCredentialEvents, 0xFA6FA76B, 0x66B7, 0x4B11, 0x95, 0xF1,
                0x86, 0x17, 0x11, 0x18, 0xE8, 0x16)
__CRT_UUID_DECL(ICredentialProviderCredentialEvents2, 0xB53C00B6, 0x9922, 0x4B78, 0xB1, 0xF4,
                0xDD, 0xFE, 0x77, 0x4D, 0xC3, 0x9B)
__CRT_UUID_DECL(ICredentialProvider, 0xD27C3481, 0x5A1C, 0x45B2, 0x8A, 0xAA, 0xC2, 0x0E, 0xBB,
                0xE8, 0x22, 0x9E)
__CRT_UUID_DECL(ICredentialProviderSetUserArray, 0x095C1484, 0x1C0C, 0x4388, 0x9C, 0x6D, 0x50,
                0x0E, 0x61, 0xBF, 0x84, 0xBD)
__CRT_UUID_DECL(ICredentialProviderEvents, 0x34201E5A, 0xA787, 0x41A3, 0xA5, 0xA4, 0xBD, 0x6D,
                0xCF, 0x2A, 0x85, 0x4E)
__CRT_UUID_DECL(ICredentialProviderUser, 0x13793285, 0x3EA6, 0x40FD, 0xB4, 0x20, 0x15, 0xF4,
                0x7D, 0xA4, 0x1F, 0xBB)
__CRT_UUID_DECL(ICredentialProviderUserArray, 0x90C119AE, 0x0F18, 0x4520, 0xA1, 0xF1, 0x11,
                0x43, 0x66, 0xA4, 0x0F, 0xE8)

// ---- Identity provider and property key ----

inline constexpr GUID Identity_LocalUserProvider = {
    0xA198529B, 0x730F, 0x4089, {0xB6, 0x46, 0xA1, 0x25, 0x57, 0xF5, 0x66, 0x5E}};

// System.Identity.QualifiedUserName (VT_LPWSTR): DOMAIN\user of a listed user.
inline constexpr PROPERTYKEY PKEY_Identity_QualifiedUserName = {
    {0xDA520E51, 0xF4E9, 0x4739, {0xAC, 0x82, 0x02, 0xE0, 0xA9, 0x5C, 0x90, 0x30}}, 100};
