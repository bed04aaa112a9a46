// The two ways a Sign In click runs RunSignIn off LogonUI's thread: the
// asynchronous worker, which stores the credential and asks LogonUI to
// collect it, and the blocking path, which pumps LogonUI's messages while
// the worker runs and returns the credential from the same call.

#include <atomic>

#include "Credential.h"
#include "GuardedCall.h"
#include "Log.h"
#include "ModuleThread.h"
#include "Plixora.h"
#include "SignIn.h"
#include "SignInLog.h"
#include "TileOwnership.h"
#include "UniqueHandle.h"

namespace {

// LogonUI's GetSerialization call for the length of one blocking sign-in;
// the worker writes straight into LogonUI's out-parameters, which is safe
// because LogonUI's thread does not leave the call before the worker ends.
struct BlockingSignInCall {
    // Not counted: the blocking call joins the worker before returning, so the tile and this stack
    // record outlast the thread.
    CCredential* tile;
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response;
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization;
    PWSTR* optionalText;
    CREDENTIAL_PROVIDER_STATUS_ICON* optionalIcon;
    // Starts as E_FAIL; LogonUI's thread reads it only after the join.
    HRESULT hr;
};

bool KeyPresent() { return prov_has_fido_device() != 0; }

// Nothing to hand back: response 0 and cleared outputs.
void ClearOutputs(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization, PWSTR* optionalText,
                  CREDENTIAL_PROVIDER_STATUS_ICON* optionalIcon) {
    *response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    *serialization = {};
    *optionalText = nullptr;
    *optionalIcon = CPSI_NONE;
}

// RunSignIn as every path runs it: a C++ exception inside (memory ran out)
// ends the sign-in with the failure and nothing to hand over, and leaves
// neither a worker nor LogonUI's thread.
HRESULT RunSignInGuarded(CCredential* tile,
                         CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                         CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization,
                         PWSTR* optionalText, CREDENTIAL_PROVIDER_STATUS_ICON* optionalIcon) {
    const HRESULT hr = GuardedCall("GetSerialization", [&] {
        return RunSignIn(tile, response, serialization, optionalText, optionalIcon);
    });
    // Covers a plain failure from RunSignIn as well as a caught exception, so callers find
    // NOT_FINISHED and an empty serialization with every failing result.
    if (FAILED(hr)) ClearOutputs(response, serialization, optionalText, optionalIcon);
    return hr;
}

DWORD WINAPI SignInWorkerThread(LPVOID param) {
    auto* call = static_cast<BlockingSignInCall*>(param);
    call->hr = RunSignInGuarded(call->tile, call->response, call->serialization,
                                call->optionalText, call->optionalIcon);
    return 0;
}

// Owns one tile reference, taken by GetSerialization before the thread started. The outcome is
// stored in the tile first and announced afterwards, since the announcement leads LogonUI to call
// GetSerialization again, which must then find SignInReady.
DWORD WINAPI AsyncSubmitThread(LPVOID param) {
    auto* tile = static_cast<CCredential*>(param);
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization = {};
    PWSTR optionalText = nullptr;
    CREDENTIAL_PROVIDER_STATUS_ICON optionalIcon = CPSI_NONE;
    const HRESULT hr =
        RunSignInGuarded(tile, &response, &serialization, &optionalText, &optionalIcon);
    // No LogonUI call is open to receive this text; FillOptionalStatus supplies the status when
    // the credential is collected.
    CoTaskMemFree(optionalText);

    // Both conditions are needed: S_OK with NOT_FINISHED is a sign-in that ended without a
    // credential, and the state goes back to SignInIdle.
    const bool success = SUCCEEDED(hr) && response == CPGSR_RETURN_CREDENTIAL_FINISHED;
    if (!success) serialization = {};
    ICredentialProviderEvents* events = nullptr;
    UINT_PTR context = 0;
    {
        StateLockGuard lock(tile->stateLock);
        tile->asyncState = success ? SignInReady : SignInIdle;
        tile->storedResponse = response;
        tile->storedHr = hr;
        tile->storedSerialization = serialization;
        events = tile->providerEvents;
        // Counted under the lock so the pointer stays valid for the CredentialsChanged call, which
        // is made after the lock is released.
        if (events != nullptr) events->AddRef();
        context = tile->adviseContext;
    }

    if (success) {
        if (tile->otherUser) {
            // asyncState is already SignInReady here, so the update keeps the PIN box hidden and
            // shows the finish text with the button beside it.
            tile->ClearPin();
            tile->UpdateFieldStates(true);
            tile->SetStatus(L"Your security key is verified.", CPSI_SUCCESS);
        }
        LogWrite(kSignInLogTag, "INFO",
                 "async submit: credential ready (%lu bytes) -- asking LogonUI to collect it.",
                 serialization.cbSerialization);
        if (events != nullptr)
            events->CredentialsChanged(context);
        else if (tile->otherUser)
            LogWrite(kSignInLogTag, "INFO",
                     "async submit: no provider events -- parked for the user's next Sign In "
                     "click.");
        else
            LogWrite(kSignInLogTag, "ERROR",
                     "async submit: no provider events -- the credential cannot be collected.");
    } else {
        LogWrite(kSignInLogTag, "INFO",
                 "async submit: no credential produced (hr=0x%08lX) -- the reason is on the tile "
                 "and the user can submit again.",
                 hr);
        // ClearPin drops signInStarted and asyncState is already SignInIdle, so the update can
        // show the PIN box for another try.
        tile->ClearPin();
        tile->UpdateFieldStates(true);
    }
    if (events != nullptr) events->Release();
    tile->Release();
    return 0;
}

// Runs the sign-in on a worker while LogonUI's thread, inside this call, keeps dispatching its
// messages. The worker stores status and picker changes in the tile and signals wakeEvent; this
// thread passes them on. It returns only after the worker has ended, because the worker writes
// into this frame and LogonUI's out-parameters.
HRESULT GetSerializationBlocking(CCredential* tile,
                                 CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                                 CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization,
                                 PWSTR* optionalText,
                                 CREDENTIAL_PROVIDER_STATUS_ICON* optionalIcon) {
    // The message pump below can dispatch a call that leads back here on the same thread; a second
    // worker must not start on the same tile.
    if (tile->blockingSignInRunning.load()) {
        LogWrite(kSignInLogTag, "WARN",
                 "GetSerialization: re-entered while a sign-in is already running - ignored.");
        ClearOutputs(response, serialization, optionalText, optionalIcon);
        return S_OK;
    }

    tile->StopWatcher();
    tile->signInStarted.store(1);
    BlockingSignInCall call = {tile, response, serialization, optionalText, optionalIcon, E_FAIL};
    // Set before the worker exists, so that even its first tile update signals wakeEvent and
    // leaves LogonUI alone.
    tile->blockingSignInRunning.store(1);
    seldorn::UniqueKernelHandle worker(CreateModuleThread(SignInWorkerThread, &call));
    if (!worker) {
        LogWrite(kSignInLogTag, "WARN", "GetSerialization: CreateThread failed (%lu) - running inline.",
                 GetLastError());
        const HRESULT hr =
            RunSignInGuarded(tile, response, serialization, optionalText, optionalIcon);
        tile->blockingSignInRunning.store(0);
        if (SUCCEEDED(hr)) tile->FillOptionalStatus(response, optionalText, optionalIcon);
        return hr;
    }

    const HANDLE waitSet[2] = {worker.get(), tile->wakeEvent};
    // The message result moves with this count: with a wake event, 0 is the worker, 1 the wake and
    // 2 a message; without one, 1 is already a message. Hence the handleCount == 2 test in the
    // wake branch.
    const DWORD handleCount = tile->wakeEvent != nullptr ? 2 : 1;
    bool quitTaken = false;
    bool pumping = true;
    while (pumping) {
        // MWMO_INPUTAVAILABLE also returns for input that was seen earlier but is still queued;
        // without it such a message could wait until new input arrives.
        const DWORD result = MsgWaitForMultipleObjectsEx(handleCount, waitSet, INFINITE,
                                                         QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (result == WAIT_OBJECT_0) {
            pumping = false;
        } else if (handleCount == 2 && result == WAIT_OBJECT_0 + 1) {
            tile->PushStatus();
            tile->SyncAccountPicker();
        } else if (result == WAIT_OBJECT_0 + handleCount) {
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                if (message.message == WM_QUIT) {
                    // Pumping ends, but the quit is remembered and posted again after the join, so
                    // that LogonUI's own message loop still receives it.
                    quitTaken = true;
                    pumping = false;
                    break;
                }
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        } else {
            LogWrite(kSignInLogTag, "WARN",
                     "GetSerialization: message wait returned %lu (%lu) - no longer pumping.",
                     result, GetLastError());
            pumping = false;
        }
    }

    // Needed when the loop ended on a quit or a failed wait: the worker may still be writing
    // through the pointers in call.
    WaitForSingleObject(worker.get(), INFINITE);
    worker.reset();
    tile->blockingSignInRunning.store(0);
    // Delivers whatever the worker stored after the last wake that was handled, as the loop can
    // end on the worker's handle with a wake still pending.
    tile->PushStatus();
    tile->SyncAccountPicker();
    if (*response != CPGSR_RETURN_CREDENTIAL_FINISHED) {
        tile->ClearPin();
        tile->UpdateFieldStates(true);
    }
    if (SUCCEEDED(call.hr)) tile->FillOptionalStatus(response, optionalText, optionalIcon);
    if (quitTaken) PostQuitMessage(0);
    return call.hr;
}

}  // namespace

// Acts on asyncState. On the asynchronous path the first call moves Idle to Running and returns
// NOT_FINISHED, the worker sets Ready, and the next call hands the credential over and returns to
// Idle.
IFACEMETHODIMP CCredential::GetSerialization(
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization, LPWSTR* optionalStatusText,
    CREDENTIAL_PROVIDER_STATUS_ICON* optionalStatusIcon) {
    SignInState state;
    {
        StateLockGuard lock(stateLock);
        state = asyncState;
    }

    if (state == SignInReady) {
        *optionalStatusText = nullptr;
        *optionalStatusIcon = CPSI_NONE;
        HRESULT hr;
        {
            StateLockGuard lock(stateLock);
            *response = storedResponse;
            *serialization = storedSerialization;
            // Cleared under the same lock as the copy, so the serialization's buffer is handed out
            // once and LogonUI becomes its only holder.
            storedSerialization = {};
            asyncState = SignInIdle;
            hr = storedHr;
        }
        LogWrite(kSignInLogTag, "INFO",
                 "GetSerialization: handing over the credential the worker built (%lu bytes, AP "
                 "%lu, hr=0x%08lX).",
                 serialization->cbSerialization, serialization->ulAuthenticationPackage, hr);
        // Runs after asyncState left SignInReady, so the finish text is hidden again.
        UpdateFieldStates(KeyPresent());
        if (SUCCEEDED(hr)) FillOptionalStatus(response, optionalStatusText, optionalStatusIcon);
        return hr;
    }

    if (state == SignInRunning) {
        LogWrite(kSignInLogTag, "INFO",
                 "GetSerialization: a sign-in is already running -- nothing to hand back yet.");
        ClearOutputs(response, serialization, optionalStatusText, optionalStatusIcon);
        return S_OK;
    }

    // The asynchronous way needs someone to collect the result: LogonUI, told through
    // providerEvents, or the user's next click on the "Other user" tile. With neither, the
    // credential must return from this very call.
    if (!otherUser && providerEvents == nullptr)
        return GetSerializationBlocking(this, response, serialization, optionalStatusText,
                                        optionalStatusIcon);

    ClearOutputs(response, serialization, optionalStatusText, optionalStatusIcon);
    StopWatcher();
    {
        // Set before the thread is created; a fast worker could otherwise store SignInReady first
        // and have it overwritten with SignInRunning.
        StateLockGuard lock(stateLock);
        asyncState = SignInRunning;
    }
    signInStarted.store(1);
    UpdateFieldStates(KeyPresent());
    // The worker's reference, dropped at the end of AsyncSubmitThread, or below when no thread
    // starts.
    AddRef();
    seldorn::UniqueKernelHandle worker(CreateModuleThread(AsyncSubmitThread, this));
    if (worker) {
        LogWrite(kSignInLogTag, "INFO",
                 "GetSerialization: sign-in started on a worker; returning NOT_FINISHED so the "
                 "tile stays on screen and its progress is visible.");
        return S_OK;
    }
    // Read at once, because the calls that follow may change the thread's last error.
    const DWORD error = GetLastError();
    Release();
    {
        // No worker will ever end this run; left at SignInRunning, every later click would be
        // answered with "already running".
        StateLockGuard lock(stateLock);
        asyncState = SignInIdle;
    }
    LogWrite(kSignInLogTag, "WARN",
             "GetSerialization: CreateThread failed (%lu) -- signing in the blocking way instead.",
             error);
    return GetSerializationBlocking(this, response, serialization, optionalStatusText,
                                    optionalStatusIcon);
}
