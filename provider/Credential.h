#pragma once
// One security-key tile on the sign-in screen: the COM object LogonUI drives
// through ICredentialProviderCredential2 and
// ICredentialProviderCredentialWithFieldOptions. The slots only translate
// between LogonUI and the tile's state; the status line, picker, field-state
// and watcher routines (TileStatus.cpp, AccountPicker.cpp, FieldStates.cpp,
// Watcher.cpp) change what LogonUI shows.
//
// Locking: stateLock guards the tile's state; LogonUI's events object is never
// called, and no thread is waited for, while it is held. No code holds two
// tiles' locks at once.

#include <windows.h>

#include <CredentialProvider.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "DomainProbe.h"
#include "FidoRecords.h"
#include "FieldTable.h"

enum SignInState : std::int32_t {
    SignInIdle = 0,
    SignInRunning = 1,
    SignInReady = 2,
};

class CCredential : public ICredentialProviderCredential2,
                    public ICredentialProviderCredentialWithFieldOptions {
public:
    CCredential();
    CCredential(const CCredential&) = delete;
    CCredential& operator=(const CCredential&) = delete;

    // Field states, descriptors and strings from the field table.
    HRESULT Initialize();

    // IUnknown
    IFACEMETHODIMP QueryInterface(REFIID riid, void** object) override;
    IFACEMETHODIMP_(ULONG) AddRef() override;
    IFACEMETHODIMP_(ULONG) Release() override;

    // ICredentialProviderCredential
    IFACEMETHODIMP Advise(ICredentialProviderCredentialEvents* events) override;
    IFACEMETHODIMP UnAdvise() override;
    IFACEMETHODIMP SetSelected(BOOL* autoLogon) override;
    IFACEMETHODIMP SetDeselected() override;
    IFACEMETHODIMP GetFieldState(DWORD fieldId, CREDENTIAL_PROVIDER_FIELD_STATE* state,
                                 CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactive) override;
    IFACEMETHODIMP GetStringValue(DWORD fieldId, LPWSTR* value) override;
    IFACEMETHODIMP GetBitmapValue(DWORD fieldId, HBITMAP* bitmap) override;
    IFACEMETHODIMP GetCheckboxValue(DWORD fieldId, BOOL* checked, LPWSTR* label) override;
    IFACEMETHODIMP GetSubmitButtonValue(DWORD fieldId, DWORD* adjacentFieldId) override;
    IFACEMETHODIMP GetComboBoxValueCount(DWORD fieldId, DWORD* itemCount,
                                         DWORD* selectedItem) override;
    IFACEMETHODIMP GetComboBoxValueAt(DWORD fieldId, DWORD item, LPWSTR* value) override;
    IFACEMETHODIMP SetStringValue(DWORD fieldId, LPCWSTR value) override;
    IFACEMETHODIMP SetCheckboxValue(DWORD fieldId, BOOL checked) override;
    IFACEMETHODIMP SetComboBoxSelectedValue(DWORD fieldId, DWORD selectedItem) override;
    IFACEMETHODIMP CommandLinkClicked(DWORD fieldId) override;
    // GetSerialization.cpp and ResultReporting.cpp.
    IFACEMETHODIMP GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                                    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization,
                                    LPWSTR* optionalStatusText,
                                    CREDENTIAL_PROVIDER_STATUS_ICON* optionalStatusIcon) override;
    IFACEMETHODIMP ReportResult(NTSTATUS status, NTSTATUS subStatus, LPWSTR* optionalStatusText,
                                CREDENTIAL_PROVIDER_STATUS_ICON* optionalStatusIcon) override;

    // ICredentialProviderCredential2
    IFACEMETHODIMP GetUserSid(LPWSTR* sid) override;

    // ICredentialProviderCredentialWithFieldOptions
    IFACEMETHODIMP GetFieldOptions(DWORD fieldId,
                                   CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS* options) override;

    // Status line (TileStatus.cpp). SetStatus stores the text and its icon and
    // delivers it; PushStatus sends the stored line to LogonUI;
    // FillOptionalStatus fills GetSerialization's optional outputs.
    void SetStatus(const wchar_t* text, CREDENTIAL_PROVIDER_STATUS_ICON icon);
    void PushStatus();
    void FillOptionalStatus(const CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                            PWSTR* optionalText, CREDENTIAL_PROVIDER_STATUS_ICON* optionalIcon);

    // Account picker (AccountPicker.cpp).
    void SyncAccountPicker();
    void ShowAccountPicker();
    void HideAccountPicker();
    bool IsAccountPickerUp();
    // The same, for a caller that already holds stateLock.
    bool IsAccountPickerUpLocked() const { return pickerUp && pendingTap.valid; }

    // PIN box, Sign In button and finish text (FieldStates.cpp).
    void UpdateFieldStates(bool keyPresent);
    void ClearPin();
    void ResetPinFields();

    // Watcher (Watcher.cpp).
    void StartWatcher();
    void StopWatcher();
    static DWORD WINAPI WatcherThread(LPVOID tile);

    // Domain probe (DomainProbe.cpp): the tile's probe with one added
    // reference, or NULL; the caller drops it with ReleaseDomainProbe.
    DomainProbe* AcquireDomainProbe();
    // Starts a probe for this tile; SetSelected calls it when there is none.
    void StartDomainProbe();

    // ---- The tile's state, in this order ----
    FidoTapState pendingTap;
    std::vector<std::wstring> pickerRows;
    std::uint32_t pickerSelection = 0;
    std::uint32_t comboItemsShown = 0;
    std::uint8_t pickerUp = 0;
    std::atomic<std::uint8_t> signInStarted{0};
    volatile LONG refCount = 1;
    CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR fieldDescriptors[SFI_NUM_FIELDS] = {};
    FieldStatePair fieldStates[SFI_NUM_FIELDS] = {};
    LPWSTR fieldStrings[SFI_NUM_FIELDS] = {};
    LPWSTR sid = nullptr;
    LPWSTR qualifiedUserName = nullptr;
    LPWSTR pin = nullptr;
    ICredentialProviderCredentialEvents2* credentialEvents = nullptr;
    std::uint8_t otherUser = 0;
    CRITICAL_SECTION stateLock;
    HANDLE watcherThread = nullptr;
    HANDLE watcherStop = nullptr;
    DomainProbe* domainProbe = nullptr;
    std::atomic<std::uint32_t> logonBufferTick{0};
    DWORD adviseThreadId = 0;
    HANDLE wakeEvent = nullptr;
    CREDENTIAL_PROVIDER_STATUS_ICON statusIcon = CPSI_NONE;
    std::uint8_t loggedFieldState = 0;
    std::uint8_t loggedStringValue = 0;
    std::atomic<std::uint8_t> blockingSignInRunning{0};
    SignInState asyncState = SignInIdle;
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION storedSerialization = {};
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE storedResponse =
        CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    HRESULT storedHr = E_FAIL;
    ICredentialProviderEvents* providerEvents = nullptr;
    UINT_PTR adviseContext = 0;

protected:
    // Release calls it at the last reference.
    virtual ~CCredential();

private:
    // The delivery rule: true when a blocking sign-in pumps on LogonUI's
    // thread and this is another thread, which must then leave LogonUI alone:
    // wakeEvent (when the tile has one) was signalled instead, and the pumping
    // thread passes the stored state on.
    bool WakePumpInstead();
    // credentialEvents with one added reference, or NULL; under stateLock.
    ICredentialProviderCredentialEvents2* TakeEventsLocked();
    // The primary interface pointer, the credential argument of every call
    // into LogonUI.
    ICredentialProviderCredential* Self() { return static_cast<ICredentialProviderCredential2*>(this); }
};
