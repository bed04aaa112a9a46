/*
 * Decides whether the PIN box, Sign In button and finish text are visible, and empties the PIN.
 * Each change is stored under stateLock first; then WakePumpInstead settles whether this thread
 * may call LogonUI, and the calls go out through a counted events pointer with the lock released.
 */
#include <shlwapi.h>

#include "Credential.h"
#include "TileOwnership.h"

void CCredential::UpdateFieldStates(bool keyPresent) {
    const CREDENTIAL_PROVIDER_FIELD_STATE shown = CPFS_DISPLAY_IN_SELECTED_TILE;
    const CREDENTIAL_PROVIDER_FIELD_STATE hidden = CPFS_HIDDEN;
    CREDENTIAL_PROVIDER_FIELD_STATE pinState, submitState, finishState;
    DWORD adjacent = SFI_PIN;
    {
        StateLockGuard lock(stateLock);
        const bool pickerShown = IsAccountPickerUpLocked();
        const bool ready = asyncState == SignInReady;
        const bool started = signInStarted.load(std::memory_order_acquire) != 0;
        pinState = keyPresent && !pickerShown && !started && !ready ? shown : hidden;
        // A ready credential keeps the button even with the key unplugged. With SignInReady, no
        // key and no picker, the PIN box is hidden and the button sits beside the finish text.
        submitState = keyPresent || ready ? shown : hidden;
        finishState = ready ? shown : hidden;
        adjacent = pickerShown ? SFI_ACCOUNT : ready ? SFI_FINISH_TEXT : SFI_PIN;
        fieldStates[SFI_PIN].state = pinState;
        fieldStates[SFI_SUBMIT].state = submitState;
        fieldStates[SFI_FINISH_TEXT].state = finishState;
    }
    // A worker leaves LogonUI's object alone, even its reference count.
    if (WakePumpInstead()) return;
    ICredentialProviderCredentialEvents2* taken = nullptr;
    {
        // The reference is added under the lock, so the events object outlives a concurrent
        // release of the tile's own pointer.
        StateLockGuard lock(stateLock);
        taken = TakeEventsLocked();
    }
    ComRef<ICredentialProviderCredentialEvents2> events(taken);
    if (!events) return;
    events->SetFieldState(Self(), SFI_PIN, pinState);
    events->SetFieldState(Self(), SFI_FINISH_TEXT, finishState);
    events->SetFieldState(Self(), SFI_SUBMIT, submitState);
    events->SetFieldSubmitButton(Self(), SFI_SUBMIT, adjacent);
}

void CCredential::ClearPin() {
    // UpdateFieldStates hides the PIN box while this is 1, so the flag has to drop before the box
    // can return.
    signInStarted.store(0, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    {
        StateLockGuard lock(stateLock);
        WipeAndFreeSecret(pin);
        CoTaskMemFree(fieldStrings[SFI_PIN]);
        fieldStrings[SFI_PIN] = nullptr;
        if (FAILED(SHStrDupW(L"", &fieldStrings[SFI_PIN]))) fieldStrings[SFI_PIN] = nullptr;
    }
    // The PIN is gone from the tile either way; LogonUI's PIN box is emptied
    // by LogonUI's own thread, after the join when a blocking sign-in pumps.
    if (WakePumpInstead()) return;
    ICredentialProviderCredentialEvents2* taken = nullptr;
    {
        StateLockGuard lock(stateLock);
        taken = TakeEventsLocked();
    }
    ComRef<ICredentialProviderCredentialEvents2> events(taken);
    if (events) events->SetFieldString(Self(), SFI_PIN, L"");
}

void CCredential::ResetPinFields() {
    // The order matters: updating first would still see signInStarted set and keep the PIN box
    // hidden.
    ClearPin();
    UpdateFieldStates(true);
}
