/*
 * Keeps the account list on the tile in step with the accounts found on a tapped key. Showing and
 * hiding change the stored rows, selection and field state under stateLock; SyncAccountPicker then
 * copies that state and sends it to LogonUI outside the lock. When WakePumpInstead returns true,
 * the caller skips the sync and leaves it to the woken thread.
 */
#include "Credential.h"
#include "GuardedCall.h"
#include "Log.h"
#include "Plixora.h"
#include "SignInLog.h"
#include "TileOwnership.h"

void CCredential::SyncAccountPicker() {
    std::vector<std::wstring> rows;
    DWORD selection = 0;
    CREDENTIAL_PROVIDER_FIELD_STATE state = CPFS_HIDDEN;
    DWORD itemsShown = 0;
    ICredentialProviderCredentialEvents2* taken = nullptr;
    bool copied = false;
    {
        StateLockGuard lock(stateLock);
        // LogonUI's pumping thread calls this while a worker runs: nothing
        // may be thrown out of it.
        copied = SUCCEEDED(GuardedCall("account picker", [&] {
            rows = pickerRows;
            return S_OK;
        }));
        // Takes a counted reference, so the object stays valid after the lock is released even if
        // UnAdvise runs meanwhile.
        if (copied) taken = TakeEventsLocked();
        selection = pickerSelection;
        state = fieldStates[SFI_ACCOUNT].state;
        itemsShown = comboItemsShown;
    }
    if (!copied) return;  // LogonUI keeps what it shows; the next sync sends it all
    ComRef<ICredentialProviderCredentialEvents2> events(taken);
    if (!events) {
        LogWrite(kSignInLogTag, "WARN",
                 "account picker: visibility change DROPPED: no credential-events object.");
        return;
    }
    // Deletes from the last row down so that the remaining indexes stay valid: three rows go as 2,
    // 1, 0.
    for (DWORD item = itemsShown; item-- > 0;)
        events->DeleteFieldComboBoxItem(Self(), SFI_ACCOUNT, item);
    // Counts only the rows that LogonUI accepted, because the next sync must delete exactly that
    // many.
    itemsShown = 0;
    for (const std::wstring& row : rows)
        if (SUCCEEDED(events->AppendFieldComboBoxItem(Self(), SFI_ACCOUNT, row.c_str())))
            ++itemsShown;
    {
        StateLockGuard lock(stateLock);
        comboItemsShown = itemsShown;
    }
    if (itemsShown != 0)
        events->SetFieldComboBoxSelectedItem(Self(), SFI_ACCOUNT,
                                             selection < itemsShown ? selection : 0);
    const HRESULT hr = events->SetFieldState(Self(), SFI_ACCOUNT, state);
    LogWrite(kSignInLogTag, "INFO",
             "account picker: combo state -> %d with %lu row(s) (SetFieldState hr=0x%08X)",
             static_cast<int>(state), itemsShown, static_cast<unsigned>(hr));
    UpdateFieldStates(prov_has_fido_device() != 0);
}

void CCredential::ShowAccountPicker() {
    size_t rowCount = 0;
    {
        StateLockGuard lock(stateLock);
        // Built aside, so that memory running out leaves the picker as it was.
        std::vector<std::wstring> rows;
        // Each statement gives one row, named or not, so a row's index is also its statement's
        // index.
        for (const FidoStatement& statement : pendingTap.statements) {
            if (!statement.displayName.empty())
                rows.push_back(statement.displayName);
            else if (!statement.userName.empty())
                rows.push_back(statement.userName);
            else
                rows.push_back(L"(unnamed account on this key)");
        }
        pickerRows.swap(rows);
        pickerSelection = 0;
        pickerUp = 1;
        fieldStates[SFI_ACCOUNT].state = CPFS_DISPLAY_IN_SELECTED_TILE;
        rowCount = pickerRows.size();
    }
    // Called with the lock released, because the sync calls into LogonUI.
    if (!WakePumpInstead()) SyncAccountPicker();
    ClearPin();
    LogWrite(kSignInLogTag, "INFO",
             "account picker: the tapped key holds %llu accounts - asking the user which one.",
             Count(rowCount));
}

void CCredential::HideAccountPicker() {
    {
        StateLockGuard lock(stateLock);
        // An empty row list and a hidden field make the next sync delete the shown rows and append
        // none.
        pickerRows.clear();
        pickerSelection = 0;
        pickerUp = 0;
        fieldStates[SFI_ACCOUNT].state = CPFS_HIDDEN;
    }
    if (!WakePumpInstead()) SyncAccountPicker();
}

bool CCredential::IsAccountPickerUp() {
    StateLockGuard lock(stateLock);
    return IsAccountPickerUpLocked();
}
