/*
 * Stores the tile's status sentence and icon under stateLock and brings them to the screen by one
 * of two routes. SetStatus replaces the stored text and, unless WakePumpInstead takes over the
 * showing, has PushStatus copy it out and hand it to the events object. FillOptionalStatus offers
 * the same stored text and icon as the optional output of a serialization call.
 */
#include <shlwapi.h>

#include "Credential.h"
#include "Log.h"
#include "SignInLog.h"
#include "TileOwnership.h"

void CCredential::SetStatus(const wchar_t* text, CREDENTIAL_PROVIDER_STATUS_ICON icon) {
    {
        StateLockGuard lock(stateLock);
        CoTaskMemFree(fieldStrings[SFI_STATUS_TEXT]);
        fieldStrings[SFI_STATUS_TEXT] = nullptr;
        if (FAILED(SHStrDupW(text, &fieldStrings[SFI_STATUS_TEXT])))
            fieldStrings[SFI_STATUS_TEXT] = nullptr;
        statusIcon = icon;
    }
    // Runs after the guard's scope: PushStatus takes the lock again itself, and an outer hold
    // would otherwise last through its call to SetFieldString.
    if (!WakePumpInstead()) PushStatus();
}

void CCredential::PushStatus() {
    TaskMemString copy;
    ICredentialProviderCredentialEvents2* taken = nullptr;
    {
        StateLockGuard lock(stateLock);
        taken = TakeEventsLocked();
        const wchar_t* status = fieldStrings[SFI_STATUS_TEXT];
        // The second put() leaves the copy NULL after a failed duplication, and NULL is shown as
        // empty text.
        if (FAILED(SHStrDupW(status ? status : L"", copy.put()))) copy.put();
    }
    ComRef<ICredentialProviderCredentialEvents2> events(taken);
    const wchar_t* text = copy.get() ? copy.get() : L"";
    if (events) {
        const HRESULT hr = events->SetFieldString(Self(), SFI_STATUS_TEXT, text);
        LogWrite(kSignInLogTag, "INFO", "status -> '%ls' (SetFieldString hr=0x%08X)", text,
                 static_cast<unsigned>(hr));
    } else {
        LogWrite(kSignInLogTag, "WARN",
                 "status -> '%ls' DROPPED: no credential-events object (not advised).", text);
    }
}

void CCredential::FillOptionalStatus(const CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                                     PWSTR* optionalText,
                                     CREDENTIAL_PROVIDER_STATUS_ICON* optionalIcon) {
    if (!optionalText || !optionalIcon) return;
    // A text the caller already holds is kept, so its buffer is not overwritten and leaked.
    if ((response && *response == CPGSR_RETURN_CREDENTIAL_FINISHED) || *optionalText) return;
    bool pickerShown = false;
    {
        StateLockGuard lock(stateLock);
        pickerShown = IsAccountPickerUpLocked();
        const wchar_t* status = fieldStrings[SFI_STATUS_TEXT];
        if (!pickerShown && status && *status) {
            if (FAILED(SHStrDupW(status, optionalText))) *optionalText = nullptr;
            *optionalIcon = statusIcon;
        }
    }
    if (pickerShown)
        LogWrite(kSignInLogTag, "INFO",
                 "optional status text withheld: the picker is up, so the prompt stays on the "
                 "tile.");
}
