/*
 * Implements one sign-in tile as LogonUI sees it: its field values, its selection and its event
 * connection. LogonUI's calls and background threads share the tile's state, which stateLock
 * guards. Initialize fills the fields first, and Advise supplies the events object. SetSelected
 * starts the domain probe and the watcher; SetDeselected stops the watcher and, unless a sign-in
 * is in progress or waiting to be collected, discards the probe, PIN and pending tap.
 */
#include "Credential.h"

#include <shlwapi.h>

#include "Log.h"
#include "Module.h"
#include "ModuleThread.h"
#include "Plixora.h"
#include "SignInLog.h"
#include "TileOwnership.h"
#include "TilePrompts.h"

namespace {

const wchar_t* UserOr(const wchar_t* user, const wchar_t* fallback) {
    return user ? user : fallback;
}

unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

HRESULT RefuseField() { return E_INVALIDARG; }

}  // namespace

CCredential::CCredential() {
    InterlockedIncrement(&g_dllRefCount);
    InitializeCriticalSection(&stateLock);
    // Auto reset: one wake-up per signal. NULL when it cannot be made; every
    // user checks.
    wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

CCredential::~CCredential() {
    // The watcher has to end before the lock, event and strings it could touch are destroyed.
    StopWatcher();
    DomainProbe* probe = nullptr;
    {
        StateLockGuard lock(stateLock);
        probe = std::exchange(domainProbe, nullptr);
    }
    if (probe) ReleaseDomainProbe(probe);
    if (wakeEvent) CloseHandle(wakeEvent);
    DeleteCriticalSection(&stateLock);
    for (DWORD field = 0; field < SFI_NUM_FIELDS; ++field) {
        CoTaskMemFree(fieldStrings[field]);
        CoTaskMemFree(fieldDescriptors[field].pszLabel);
    }
    if (storedSerialization.rgbSerialization) {
        // Wiped before it is freed, since a serialization can hold credentials and freed memory
        // may keep its contents.
        seldorn::SecureWipe(storedSerialization.rgbSerialization,
                            storedSerialization.cbSerialization);
        CoTaskMemFree(storedSerialization.rgbSerialization);
    }
    if (providerEvents) providerEvents->Release();
    CoTaskMemFree(sid);
    CoTaskMemFree(qualifiedUserName);
    WipeAndFreeSecret(pin);
    InterlockedDecrement(&g_dllRefCount);
    // pickerRows and pendingTap go with the members; the tap record wipes
    // itself.
}

// Copies the field tables and default texts into memory this tile owns. A failure returns at once
// with some fields filled; the destructor frees those copies.
HRESULT CCredential::Initialize() {
    for (DWORD field = 0; field < SFI_NUM_FIELDS; ++field) {
        fieldStates[field] = InitialFieldStates[field];
        CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR row = FieldDescriptorTable[field];
        // The destructor frees every label, so the table's own constant must not be stored: the
        // field gets a copy or null.
        row.pszLabel = nullptr;
        if (FieldDescriptorTable[field].pszLabel) {
            const HRESULT hr = SHStrDupW(FieldDescriptorTable[field].pszLabel, &row.pszLabel);
            if (FAILED(hr)) return hr;
        }
        fieldDescriptors[field] = row;
    }
    struct InitialString {
        DWORD field;
        const wchar_t* text;
    };
    static constexpr InitialString kInitialStrings[] = {
        {SFI_TITLE, L"Sign in with security key"},
        {SFI_PIN, L""},
        {SFI_ACCOUNT, L""},
        {SFI_SUBMIT, L"Sign In"},
        {SFI_STATUS_TEXT, L""},
        {SFI_FINISH_TEXT, L"Click Sign In to finish."},
    };
    HRESULT hr = S_OK;
    for (const InitialString& initial : kInitialStrings) {
        hr = SHStrDupW(initial.text, &fieldStrings[initial.field]);
        if (FAILED(hr)) return hr;
    }
    return hr;
}

// ---- IUnknown ----

IFACEMETHODIMP CCredential::QueryInterface(REFIID riid, void** object) {
    // QITABENT, with the offsets cast to the table's int.
    static const QITAB kInterfaces[] = {
        {&IID_ICredentialProviderCredential,
         static_cast<int>(OFFSETOFCLASS(ICredentialProviderCredential, CCredential))},
        {&IID_ICredentialProviderCredential2,
         static_cast<int>(OFFSETOFCLASS(ICredentialProviderCredential2, CCredential))},
        {&IID_ICredentialProviderCredentialWithFieldOptions,
         static_cast<int>(
             OFFSETOFCLASS(ICredentialProviderCredentialWithFieldOptions, CCredential))},
        {nullptr, 0},
    };
    return QISearch(this, kInterfaces, riid, object);
}

IFACEMETHODIMP_(ULONG) CCredential::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&refCount));
}

IFACEMETHODIMP_(ULONG) CCredential::Release() {
    const LONG count = InterlockedDecrement(&refCount);
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

// ---- Advise, selection ----

IFACEMETHODIMP CCredential::Advise(ICredentialProviderCredentialEvents* events) {
    // WakePumpInstead compares against this to tell LogonUI's thread from a worker.
    adviseThreadId = GetCurrentThreadId();
    ICredentialProviderCredentialEvents2* events2 = nullptr;
    const HRESULT hr =
        events ? events->QueryInterface(IID_ICredentialProviderCredentialEvents2,
                                        reinterpret_cast<void**>(&events2))
               : E_POINTER;
    // The tile needs the newer events interface; without it null is stored, which also ends use of
    // the previous events object.
    if (FAILED(hr)) events2 = nullptr;
    ICredentialProviderCredentialEvents2* previous = nullptr;
    {
        StateLockGuard lock(stateLock);
        // Swapped under the lock but released after it, so LogonUI's code does not run while
        // stateLock is held.
        previous = std::exchange(credentialEvents, events2);
    }
    if (previous) previous->Release();
    return hr;
}

IFACEMETHODIMP CCredential::UnAdvise() {
    // The watcher stops first so that it does not go on working while the events object is taken
    // away.
    StopWatcher();
    ICredentialProviderCredentialEvents2* previous = nullptr;
    {
        StateLockGuard lock(stateLock);
        previous = std::exchange(credentialEvents, nullptr);
    }
    if (previous) previous->Release();
    return S_OK;
}

// Prepares the tile when the user picks it, or asks for automatic submission when a finished
// sign-in waits. The status text follows a fixed precedence: an earlier error, then the account
// prompt, then the key or PIN prompt.
IFACEMETHODIMP CCredential::SetSelected(BOOL* autoLogon) {
    BOOL ready = FALSE;
    {
        StateLockGuard lock(stateLock);
        ready = asyncState == SignInReady;
    }
    if (autoLogon) *autoLogon = ready;
    LogWrite(kSignInLogTag, "INFO", "SetSelected: tile user='%ls' otherUser=%d autoLogon=%d",
             UserOr(qualifiedUserName, L"(none-typed)"), otherUser, ready);

    bool hasProbe = false;
    {
        StateLockGuard lock(stateLock);
        // SignInReady also ends here, after autoLogon has been set to TRUE; refreshing the tile
        // would disturb a result not yet collected.
        if (blockingSignInRunning.load(std::memory_order_acquire) || asyncState != SignInIdle) {
            LogWrite(kSignInLogTag, "INFO",
                     "SetSelected: a sign-in is in flight or awaiting collection - leaving the "
                     "tile as it is.");
            return S_OK;
        }
        hasProbe = domainProbe != nullptr;
    }
    if (!hasProbe) StartDomainProbe();

    const bool key = prov_has_fido_device() != 0;
    UpdateFieldStates(key);

    bool keepError = false;
    bool pickerShown = false;
    {
        StateLockGuard lock(stateLock);
        const wchar_t* status = fieldStrings[SFI_STATUS_TEXT];
        // Selecting again must not hide why the last attempt failed, so a non-empty error text is
        // kept.
        keepError = statusIcon == CPSI_ERROR && status && *status;
        pickerShown = IsAccountPickerUpLocked();
    }
    if (keepError) {
        LogWrite(kSignInLogTag, "INFO",
                 "SetSelected: keeping the previous error on screen rather than overwriting it.");
    } else if (pickerShown) {
        SetStatus(L"Choose which account to sign in as, then click Sign In.", CPSI_NONE);
    } else {
        SetStatus(key ? kPromptEnterPin : kPromptInsertKey, CPSI_NONE);
    }
    StartWatcher();
    return S_OK;
}

// Returns the tile to its unselected state and drops what the user entered. During a sign-in, or
// with a result not yet collected, only the watcher is stopped, since the tap and PIN may still be
// needed.
IFACEMETHODIMP CCredential::SetDeselected() {
    StopWatcher();
    bool tapWasPending = false;
    {
        StateLockGuard lock(stateLock);
        if (blockingSignInRunning.load(std::memory_order_acquire) || asyncState != SignInIdle)
            return S_OK;
        tapWasPending = pendingTap.valid;
        WipeTapState(pendingTap);
    }
    HideAccountPicker();
    if (tapWasPending)
        LogWrite(kSignInLogTag, "INFO",
                 "account picker: the pending tap was abandoned - scrubbed it.");
    DomainProbe* probe = nullptr;
    {
        StateLockGuard lock(stateLock);
        // Exchanging under the lock makes sure this reference is released once; a running probe
        // thread holds its own.
        probe = std::exchange(domainProbe, nullptr);
    }
    if (probe) ReleaseDomainProbe(probe);
    ClearPin();
    {
        StateLockGuard lock(stateLock);
        CoTaskMemFree(fieldStrings[SFI_STATUS_TEXT]);
        // Null first, so that a failed copy leaves no pointer to freed memory; SetSelected accepts
        // a null text.
        fieldStrings[SFI_STATUS_TEXT] = nullptr;
        SHStrDupW(L"", &fieldStrings[SFI_STATUS_TEXT]);
        statusIcon = CPSI_NONE;
    }
    if (!WakePumpInstead()) PushStatus();
    return S_OK;
}

// ---- Field values ----

IFACEMETHODIMP CCredential::GetFieldState(DWORD fieldId, CREDENTIAL_PROVIDER_FIELD_STATE* state,
                                          CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactive) {
    if (fieldId >= SFI_NUM_FIELDS) return E_INVALIDARG;
    FieldStatePair pair;
    {
        StateLockGuard lock(stateLock);
        pair = fieldStates[fieldId];
    }
    *state = pair.state;
    *interactive = pair.interactive;
    if (fieldId == SFI_STATUS_TEXT && !loggedFieldState) {
        loggedFieldState = 1;
        LogWrite(kSignInLogTag, "INFO",
                 "GetFieldState(SFI_STATUS_TEXT): LogonUI is laying the status line out (cpfs=%d).",
                 static_cast<int>(pair.state));
    }
    return S_OK;
}

IFACEMETHODIMP CCredential::GetStringValue(DWORD fieldId, LPWSTR* value) {
    *value = nullptr;
    if (fieldId >= SFI_NUM_FIELDS) return E_INVALIDARG;
    HRESULT hr;
    {
        StateLockGuard lock(stateLock);
        // Copied under the lock, because SetDeselected frees and replaces the status text. The
        // caller owns the copy.
        hr = SHStrDupW(fieldStrings[fieldId], value);
    }
    if (fieldId == SFI_STATUS_TEXT && !loggedStringValue) {
        loggedStringValue = 1;
        LogWrite(kSignInLogTag, "INFO",
                 "GetStringValue(SFI_STATUS_TEXT): LogonUI read the status line (hr=0x%08X).",
                 Hex(hr));
    }
    return hr;
}

IFACEMETHODIMP CCredential::GetBitmapValue(DWORD fieldId, HBITMAP* bitmap) {
    *bitmap = nullptr;
    if (fieldId != SFI_TILE_IMAGE) return E_INVALIDARG;
    HBITMAP image = LoadBitmapW(g_moduleInstance, MAKEINTRESOURCEW(kTileImageResourceId));
    if (!image) {
        const DWORD error = GetLastError();
        // A failure that left no error code still must not read as success.
        return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    *bitmap = image;
    return S_OK;
}

IFACEMETHODIMP CCredential::GetCheckboxValue(DWORD, BOOL* checked, LPWSTR* label) {
    *checked = FALSE;
    *label = nullptr;
    return E_INVALIDARG;
}

IFACEMETHODIMP CCredential::GetSubmitButtonValue(DWORD fieldId, DWORD* adjacentFieldId) {
    if (fieldId != SFI_SUBMIT) return E_INVALIDARG;
    *adjacentFieldId = SFI_PIN;
    return S_OK;
}

IFACEMETHODIMP CCredential::GetComboBoxValueCount(DWORD fieldId, DWORD* itemCount,
                                                  DWORD* selectedItem) {
    *itemCount = 0;
    *selectedItem = 0;
    if (fieldId != SFI_ACCOUNT) return E_INVALIDARG;
    StateLockGuard lock(stateLock);
    // The selection is used only if it lies within the rows: with 2 rows, 1 is reported as 1 and 2
    // as 0; with no rows it is 0.
    const DWORD count = static_cast<DWORD>(pickerRows.size());
    *itemCount = count;
    *selectedItem = pickerSelection < count ? pickerSelection : 0;
    return S_OK;
}

IFACEMETHODIMP CCredential::GetComboBoxValueAt(DWORD fieldId, DWORD item, LPWSTR* value) {
    *value = nullptr;
    if (fieldId != SFI_ACCOUNT) return E_INVALIDARG;
    StateLockGuard lock(stateLock);
    if (item >= pickerRows.size()) return E_INVALIDARG;
    return SHStrDupW(pickerRows[item].c_str(), value);
}

IFACEMETHODIMP CCredential::SetStringValue(DWORD fieldId, LPCWSTR value) {
    if (fieldId != SFI_PIN) return E_INVALIDARG;
    StateLockGuard lock(stateLock);
    // Typing is accepted but ignored while a sign-in runs, so the PIN does not change under it.
    if (blockingSignInRunning.load(std::memory_order_acquire) || asyncState == SignInRunning)
        return S_OK;
    // The old PIN is wiped before its pointer is overwritten, otherwise it would stay readable in
    // memory that nothing frees.
    WipeAndFreeSecret(pin);
    return SHStrDupW(value, &pin);
}

IFACEMETHODIMP CCredential::SetCheckboxValue(DWORD, BOOL) { return RefuseField(); }

IFACEMETHODIMP CCredential::SetComboBoxSelectedValue(DWORD fieldId, DWORD selectedItem) {
    if (fieldId != SFI_ACCOUNT) return E_INVALIDARG;
    bool inRange = false;
    {
        StateLockGuard lock(stateLock);
        // An index from a list that has since been shortened or emptied is refused, and the
        // earlier selection stands.
        inRange = selectedItem < pickerRows.size();
        if (inRange) pickerSelection = selectedItem;
    }
    LogWrite(kSignInLogTag, "INFO", "SetComboBoxSelectedValue: account row %lu selected (inRange=%d).",
             selectedItem, inRange ? 1 : 0);
    return inRange ? S_OK : E_INVALIDARG;
}

IFACEMETHODIMP CCredential::CommandLinkClicked(DWORD) { return RefuseField(); }

IFACEMETHODIMP CCredential::GetUserSid(LPWSTR* userSid) {
    *userSid = nullptr;
    // S_FALSE with a null SID tells LogonUI that the tile is not tied to a user, which is not an
    // error.
    if (!sid) {
        LogWrite(kSignInLogTag, "INFO", "GetUserSid: no SID (otherUser=%d) -> S_FALSE", otherUser);
        return S_FALSE;
    }
    LogWrite(kSignInLogTag, "INFO", "GetUserSid: '%ls' for user '%ls'", sid,
             UserOr(qualifiedUserName, L"(none)"));
    return SHStrDupW(sid, userSid);
}

IFACEMETHODIMP CCredential::GetFieldOptions(DWORD fieldId,
                                            CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS* options) {
    *options = fieldId == SFI_TILE_IMAGE ? CPCFO_ENABLE_TOUCH_KEYBOARD_AUTO_INVOKE : CPCFO_NONE;
    return S_OK;
}

// ---- Domain probe ----

DomainProbe* CCredential::AcquireDomainProbe() {
    // The count rises under the same lock that guards the pointer, so SetDeselected cannot release
    // the probe in between. The caller owes one ReleaseDomainProbe.
    StateLockGuard lock(stateLock);
    if (!domainProbe) return nullptr;
    InterlockedIncrement(&domainProbe->refCount);
    return domainProbe;
}

// Handles two references: the creator's, which passes to domainProbe when the probe is stored, and
// the thread's. If the thread starts and the probe is stored, both stay held. If another probe is
// already stored, the creator's is dropped. If no thread starts, both are dropped.
void CCredential::StartDomainProbe() {
    DomainProbe* probe = CreateDomainProbe(qualifiedUserName);
    if (!probe) return;
    // Counted before the thread starts, because the thread could finish and release its reference
    // at once.
    InterlockedIncrement(&probe->refCount);  // the thread's
    HANDLE thread = CreateModuleThread(DomainProbeThread, probe);
    bool stored = false;
    if (thread) {
        CloseHandle(thread);
        StateLockGuard lock(stateLock);
        if (!domainProbe) {
            domainProbe = probe;
            stored = true;
        }
    } else {
        LogWrite(kSignInLogTag, "WARN",
                 "domain probe: CreateThread failed (%lu) - the sign-in falls back to comparing "
                 "leaf names.",
                 GetLastError());
        ReleaseDomainProbe(probe);
    }
    if (!stored) ReleaseDomainProbe(probe);
}

// ---- Shared helpers of the routines ----

bool CCredential::WakePumpInstead() {
    // Only a worker's call during a blocking sign-in is handed over: true means the caller must
    // not push to LogonUI itself. With no blocking sign-in, or on the Advise thread, false tells
    // the caller to push directly.
    if (!blockingSignInRunning.load(std::memory_order_acquire)) return false;
    if (GetCurrentThreadId() == adviseThreadId) return false;
    // Without a wake event the stored state waits for the push after the join.
    if (wakeEvent) SetEvent(wakeEvent);
    return true;
}


// Needs stateLock held, so that UnAdvise cannot release the object between the read and AddRef.
// The caller owns the reference and may get null.
ICredentialProviderCredentialEvents2* CCredential::TakeEventsLocked() {
    if (credentialEvents) credentialEvents->AddRef();
    return credentialEvents;
}
