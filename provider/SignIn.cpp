// RunSignIn: which road the sign-in takes (the tile's own key touch, the
// touch inside the logon builder, or provisioning by the card service), the
// engine driven along it, the tile's status line kept current, the check of
// a listed user's tile against the account the key resolved to, and the
// serialization for LogonUI.

#include "SignIn.h"

#include <functional>

#include "AccountChecks.h"
#include "CardService.h"
#include "CertificateLogon.h"
#include "Credential.h"
#include "Json.h"
#include "KeyTouch.h"
#include "Log.h"
#include "Module.h"
#include "SecureWipe.h"
#include "Settings.h"
#include "SignInLog.h"
#include "SmartCardDiscovery.h"
#include "TileOwnership.h"

namespace {

constexpr DWORD kStatusReadTimeoutMs = 10000;

const wchar_t kSigningInWithKey[] = L"Signing in with your security key\u2026";
const wchar_t kSigningIn[] = L"Signing in\u2026";
const wchar_t kTouchKeyNow[] = L"Touch your security key now \u2014 it should be flashing.";
const wchar_t kTryAgainOrContactIt[] = L"try again; if it keeps happening, contact IT.";

// The domain probe's warning: a sign-in that starts without a reachable
// domain controller will most likely be refused by LSA.
void WarnWhenNoDomainController(CCredential* tile) {
    DomainProbe* probe = tile->AcquireDomainProbe();
    if (probe == nullptr) return;
    // The acquire load must come first: the probe's other fields may be read only once done is
    // seen as true. A probe that is still running gives no warning.
    if (probe->done.load(std::memory_order_acquire) && !probe->dcFound) {
        LogWrite(kSignInLogTag, "WARN",
                 "GetSerialization: starting a sign-in although no domain controller could be "
                 "located %lu ms ago (%ls) - expect LSA to refuse.",
                 probe->elapsedMs,
                 probe->failureReason.empty() ? L"no reason given" : probe->failureReason.c_str());
    }
    // Each acquired probe has to be released once, and its strings must not be used after that.
    ReleaseDomainProbe(probe);
}

// Whether this PC has a card profile: the card service's "status", or the
// reader probe when the card service cannot tell.
bool HasCardProfile() {
    CardServiceRequest request("status");
    std::string reply;
    std::wstring reason;
    const HRESULT hr = CardServiceTransact(request.Finish(), reply, kStatusReadTimeoutMs, reason);
    // Three cases lead on to the reader probe: no contact with the service, a refusal, and an
    // answer without "provisioned". The reason goes into the warning there.
    if (SUCCEEDED(hr)) {
        bool ok = false;
        if (JsonGetBool(reply, "ok", ok) && ok) {
            bool provisioned = false;
            if (JsonGetBool(reply, "provisioned", provisioned)) {
                // Stays false when the field is missing; it is only logged and does not affect the
                // answer.
                bool cardHidden = false;
                JsonGetBool(reply, "cardHidden", cardHidden);
                LogWrite(kSignInLogTag, "INFO", "ambrelctl: status - provisioned=%d cardHidden=%d.",
                         provisioned ? 1 : 0, cardHidden ? 1 : 0);
                LogWrite(kSignInLogTag, "INFO",
                         "GetSerialization: the card service reports provisioned=%d (card hiding "
                         "%s).",
                         provisioned ? 1 : 0, cardHidden ? "ON" : "off");
                return provisioned;
            }
            LogWrite(kSignInLogTag, "ERROR",
                     "ambrelctl: status answered without 'provisioned' - the service is out of "
                     "date.");
            reason = L"the sign-in service on this PC is out of date \u2014 contact IT to update it";
        } else {
            reason = ReplyErrorText(reply, L"the card service could not report its state");
            LogWrite(kSignInLogTag, "WARN", "ambrelctl: status refused (%ls)", reason.c_str());
        }
    }
    const bool provisioned = ProbeLogonCard();
    LogWrite(kSignInLogTag, "WARN",
             "GetSerialization: could not ask the card service whether this PC is set up (%ls) - "
             "falling back to the reader probe, which says %d.",
             reason.c_str(), provisioned ? 1 : 0);
    return provisioned;
}

// The just-in-time road: the card service takes the touch, sets up this PC's
// card profile and arms the card. False when it failed (the reason is then
// on the tile).
bool ProvisionJustInTime(CCredential* tile, const PinCopies& pins, std::wstring& provisionedUpn) {
    LogWrite(kSignInLogTag, "INFO",
             "GetSerialization: the FIDO gate is off and this PC has no card profile - asking the "
             "service to provision one (it owns the tap on this path).");
    const std::wstring server = ReadFidoServerUrl();
    // The first non-empty value wins: the configured id, then the host of the server URL, then the
    // local-machine id.
    std::wstring rpId = ReadJustInTimeRpId();
    if (rpId.empty()) rpId = HostFromUrl(server);
    if (rpId.empty()) rpId = kLocalMachineRpId;
    LogWrite(kSignInLogTag, "INFO", "GetSerialization: JIT rpId='%ls' (server base '%ls').",
             rpId.c_str(), server.c_str());

    // The service waits for the touch inside the next call, so the prompt has to be on the tile
    // before it.
    tile->SetStatus(kTouchKeyNow, CPSI_NONE);
    std::wstring reason;
    const HRESULT hr =
        CardServiceProvision(server, rpId, false, pins.wide, provisionedUpn, reason);
    if (FAILED(hr)) {
        LogWrite(kSignInLogTag, "ERROR", "GetSerialization: JIT provisioning failed hr=0x%08lX (%ls)",
                 hr, reason.c_str());
        // The service's own reason is shown when there is one, otherwise the general advice to try
        // again.
        const std::wstring text =
            L"Couldn't set up sign-in: " + (reason.empty() ? std::wstring(kTryAgainOrContactIt) : reason);
        tile->SetStatus(text.c_str(), CPSI_ERROR);
        return false;
    }
    tile->SetStatus(L"Finishing setup\u2026", CPSI_NONE);
    WaitForCardToSettle();
    // A missing container is only logged: the build that follows is tried anyway and reports its
    // own failure.
    if (!ProbeLogonCard())
        LogWrite(kSignInLogTag, "WARN",
                 "GetSerialization: card present but no logon container yet after settle - "
                 "attempting the logon build anyway.");
    tile->SetStatus(kSigningInWithKey, CPSI_NONE);
    return true;
}

enum class TouchOutcome { Ready, Stop };

// The "Other user" tile's own key touch into pendingTap, or the row picked
// from an earlier touch. Stop: the call ends here (a failure or the picker
// is on the tile).
TouchOutcome TakeTileTouch(CCredential* tile, PinCopies& pins) {
    if (tile->IsAccountPickerUp()) {
        std::uint64_t row = 0;
        {
            StateLockGuard lock(tile->stateLock);
            // The picker is up because an earlier call found several accounts, and pendingTap
            // still holds that touch. Only the index has to change. It is copied under the lock so
            // that the log call can run outside it.
            tile->pendingTap.index = tile->pickerSelection;
            row = tile->pendingTap.index;
        }
        LogWrite(kSignInLogTag, "INFO",
                 "GetSerialization: submitting account row %llu from the earlier tap (no second "
                 "touch).",
                 static_cast<unsigned long long>(row));
        return TouchOutcome::Ready;
    }
    tile->SetStatus(kTouchKeyNow, CPSI_NONE);
    std::wstring tapError;
    const HRESULT hr = FidoPinBegin(tile->pendingTap, tapError, pins.utf8);
    if (FAILED(hr)) {
        LogWrite(kSignInLogTag, "ERROR", "GetSerialization: the tap failed hr=0x%08lX (%ls)", hr,
                 tapError.c_str());
        // The destructor would wipe the copies as well; doing it here keeps the PIN in memory for
        // less time.
        pins.Wipe();
        tile->SetStatus(tapError.empty() ? L"Security-key sign-in failed; tap the key and try again."
                                         : tapError.c_str(),
                        CPSI_ERROR);
        tile->ResetPinFields();
        return TouchOutcome::Stop;
    }
    // With several accounts this call ends without a credential. pendingTap is kept, and the next
    // submit takes the picker branch above with the chosen row.
    if (tile->pendingTap.statements.size() > 1) {
        tile->ShowAccountPicker();
        pins.Wipe();
        tile->SetStatus(L"This security key is set up for more than one account. Choose which one "
                        L"to sign in as, then click Sign In.",
                        CPSI_NONE);
        return TouchOutcome::Stop;
    }
    // Without a choice to make, the first statement is used; this also replaces an index left by
    // an earlier pick.
    tile->pendingTap.index = 0;
    return TouchOutcome::Ready;
}

// DOMAIN\user split at the first backslash; without one the whole name is
// the user.
void SplitQualifiedName(const wchar_t* name, std::wstring& domain, std::wstring& user) {
    // CORP\anna gives CORP and anna; anna alone gives an empty domain and anna; NULL gives two
    // empty strings. A later backslash stays in the user part. The domain is copied out before the
    // erase removes it.
    domain.clear();
    user = name != nullptr ? name : L"";
    const size_t slash = user.find(L'\\');
    if (slash == std::wstring::npos) return;
    domain = user.substr(0, slash);
    user.erase(0, slash + 1);
}

// The listed user's tile against the account the key resolved to, by the
// directory's UPN when the domain probe has it, else by leaf name.
int CompareWithTile(CCredential* tile, const std::wstring& resolvedUpn) {
    std::wstring tileUpn;
    if (DomainProbe* probe = tile->AcquireDomainProbe()) {
        // The UPN is copied while the probe is held, because the reference is given back before
        // the comparison. The directory's answer is never waited for.
        if (probe->done.load(std::memory_order_acquire))
            tileUpn = probe->tileUpn;
        else
            LogWrite(kSignInLogTag, "INFO",
                     "GetSerialization: the directory has not answered yet - comparing the tile "
                     "by leaf name instead of waiting for it.");
        ReleaseDomainProbe(probe);
    }
    // A null UPN selects the comparison by leaf name. RunSignIn reads the result: 1 is a different
    // account, 2 could not be compared, and anything else goes ahead.
    return CompareTileToResolved(tile->qualifiedUserName, resolvedUpn,
                                 tileUpn.empty() ? nullptr : tileUpn.c_str());
}

}  // namespace

// Holds the PIN in both forms the roads need: wide for the card service's provisioning, UTF-8 for
// the tile's own touch and the logon builder. A null PIN becomes two empty strings.
PinCopies::PinCopies(const wchar_t* pin) : wide(pin != nullptr ? pin : L"") {
    // Converted in place: a short PIN returned by value would be moved, and
    // the move leaves its bytes behind in the temporary's stack storage.
    try {
        Utf16ToUtf8Into(wide, utf8);
    } catch (...) {
        Wipe();  // no destructor runs for an object that was never made
        throw;
    }
}

// Covers each early return of RunSignIn, and a C++ exception that unwinds through it.
PinCopies::~PinCopies() { Wipe(); }

void PinCopies::Wipe() { WipePinCopies(&wide, &utf8); }

// Overwrites the characters in place but keeps the lengths: a six-digit PIN is 12 bytes in the
// wide copy and 6 in UTF-8. The strings are therefore not empty afterwards and must not be used as
// a PIN again. A second wipe only repeats the work.
void WipePinCopies(std::wstring* pinCopy, std::string* pinUtf8) {
    if (!pinCopy->empty()) seldorn::SecureWipe(&(*pinCopy)[0], pinCopy->size() * sizeof(wchar_t));
    if (!pinUtf8->empty()) seldorn::SecureWipe(&(*pinUtf8)[0], pinUtf8->size());
}

std::wstring HostFromUrl(std::wstring url) {
    if (url.size() >= 3) {
        const size_t scheme = url.find(L"://");
        if (scheme != std::wstring::npos) url.erase(0, scheme + 3);
    }
    const size_t cut = url.find_first_of(L":/");
    if (cut != std::wstring::npos) url.resize(cut);
    return url;
}

// Every path returns S_OK. A refusal or failure leaves the response at "not finished" and puts its
// reason on the tile's status line, so the user can try again; only the end of the function
// changes the response and fills the serialization.
HRESULT RunSignIn(CCredential* tile, CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization,
                  PWSTR* optionalText, CREDENTIAL_PROVIDER_STATUS_ICON* optionalIcon) {
    *response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    *optionalText = nullptr;
    *optionalIcon = CPSI_NONE;
    *serialization = {};
    // Cleared first, so that ReportResult cannot measure the arm window from the buffer of an
    // earlier attempt.
    tile->logonBufferTick.store(0);
    LogWrite(kSignInLogTag, "INFO", "GetSerialization: enter user='%ls' otherUser=%d",
             tile->qualifiedUserName != nullptr ? tile->qualifiedUserName : L"(none-typed)",
             tile->otherUser);

    WarnWhenNoDomainController(tile);

    // A tile without a name has nothing to check yet and passes. This test and the next come
    // before the PIN is copied or a touch is asked for.
    if (tile->qualifiedUserName != nullptr && IsNonDomainAccount(tile->qualifiedUserName)) {
        tile->SetStatus(
            L"This account type is not supported by security-key domain sign-in. It works for "
            L"Active Directory domain accounts; local Windows accounts use their own security-key "
            L"tile, and Microsoft / Entra ID (Azure AD) accounts are not supported.",
            CPSI_ERROR);
        return S_OK;
    }

    if (!IsSignInEnabled()) {
        LogWrite(kSignInLogTag, "ERROR",
                 "GetSerialization: SmartCard\\Enabled=0 - the VSC domain path is switched off.");
        tile->SetStatus(L"Domain sign-in is not enabled on this PC.", CPSI_ERROR);
        return S_OK;
    }

    tile->SetStatus(kSigningInWithKey, CPSI_NONE);
    // From here on, leaving the function by any way wipes the copies.
    PinCopies pins(tile->pin);

    std::wstring provisionedUpn;
    const std::wstring* preArmedUpn = nullptr;
    // With the gate on, "Other user" takes its own touch and a listed user's touch happens in the
    // builder. With the gate off, a PC without a card profile is provisioned first, while one with
    // a profile goes straight to the builder. The service is asked about the profile only when the
    // gate is off.
    if (!IsFidoGateOn() && !HasCardProfile()) {
        if (!ProvisionJustInTime(tile, pins, provisionedUpn)) return S_OK;
        // Being non-null is the signal: it tells the code below and the builder that the service
        // has already taken the touch and armed the card.
        preArmedUpn = &provisionedUpn;
    }

    FidoTapState* tap = nullptr;
    if (tile->otherUser && preArmedUpn == nullptr && IsFidoGateOn()) {
        if (TakeTileTouch(tile, pins) == TouchOutcome::Stop) return S_OK;
        tap = &tile->pendingTap;
    }

    std::wstring domain;
    std::wstring user;
    // A tile without a name gives two empty strings, so the builder gets no account name from the
    // tile.
    SplitQualifiedName(tile->qualifiedUserName, domain, user);

    // If the touch is already done the tile says so; otherwise the builder will ask for it, and
    // the prompt must be up before that call blocks.
    tile->SetStatus(tap != nullptr || preArmedUpn != nullptr ? kSigningIn : kTouchKeyNow, CPSI_NONE);
    // Owned here until the hand-over, so that no way out leaks it.
    TaskMem<BYTE> logonBuffer;
    ULONG logonBufferSize = 0;
    ULONG authPackage = 0;
    std::wstring buildError;
    std::wstring resolvedUpn;
    HRESULT hr = E_FAIL;
    {
        // Replaces the touch prompt while the builder is still running. The builder gets the
        // address of this local object, which is valid only until the block ends.
        const std::function<void()> onTapped = [tile] { tile->SetStatus(kSigningIn, CPSI_NONE); };
        hr = BuildCertificateLogon(domain, user, logonBuffer.put(), &logonBufferSize, &authPackage,
                                   &buildError, preArmedUpn, pins.utf8, &resolvedUpn, tap,
                                   &onTapped);
    }
    // Done before the result is tested, so the picker goes away after a failed build too.
    if (tap != nullptr) tile->HideAccountPicker();
    if (!resolvedUpn.empty())
        LogWrite(kSignInLogTag, "INFO", "GetSerialization: server resolved the tapped key to '%ls'.",
                 resolvedUpn.c_str());
    // The builder was the last user of the PIN, so the copies go now on both the success and the
    // failure path.
    pins.Wipe();
    if (FAILED(hr)) {
        LogWrite(kSignInLogTag, "ERROR", "GetSerialization: BuildCertificateLogon failed hr=0x%08lX (%ls)",
                 hr, buildError.c_str());
        const std::wstring text =
            L"Sign-in failed: " + (buildError.empty() ? std::wstring(kTryAgainOrContactIt) : buildError);
        tile->SetStatus(text.c_str(), CPSI_ERROR);
        return S_OK;
    }

    // "Other user" names no account in advance, so only a listed user's tile has something to
    // compare.
    if (!tile->otherUser) {
        const wchar_t* tileName =
            tile->qualifiedUserName != nullptr ? tile->qualifiedUserName : L"(none)";
        switch (CompareWithTile(tile, resolvedUpn)) {
        case 1:
            LogWrite(kSignInLogTag, "ERROR",
                     "GetSerialization: tile is '%ls' but the tapped key resolved to '%ls' - "
                     "refusing.",
                     tileName, resolvedUpn.c_str());
            // Nothing has been written to the serialization yet, so dropping the buffer here means
            // LogonUI receives no credential for the wrong account.
            logonBuffer.reset();
            tile->SetStatus(L"That security key is enrolled to a different account. Use the "
                            L"\"Other user\" tile, or the tile for the account the key belongs to.",
                            CPSI_ERROR);
            tile->ResetPinFields();
            return S_OK;
        case 2:
            // Names that cannot be compared do not block the sign-in; the warning is the only
            // trace of it.
            LogWrite(kSignInLogTag, "WARN",
                     "GetSerialization: could not compare tile '%ls' to resolved '%ls' - allowing.",
                     tileName, resolvedUpn.c_str());
            break;
        default:
            break;
        }
    }

    serialization->ulAuthenticationPackage = authPackage;
    serialization->clsidCredentialProvider = CLSID_CProvider;
    serialization->cbSerialization = logonBufferSize;
    // Ownership passes to LogonUI, which frees the buffer with the COM task allocator. No step
    // after this one ends the call with a refusal.
    serialization->rgbSerialization = logonBuffer.release();
    *response = CPGSR_RETURN_CREDENTIAL_FINISHED;
    // Starts the time that ArmWindowExpired measures. It is set only on this path, so an attempt
    // without a buffer keeps 0.
    tile->logonBufferTick.store(GetTickCount());
    LogWrite(kSignInLogTag, "INFO",
             "GetSerialization: returning KERB_CERTIFICATE_LOGON (%lu bytes) -> Kerberos AP %lu "
             "(primary TGT, no injection)",
             logonBufferSize, authPackage);
    tile->SetStatus(kSigningIn, CPSI_SUCCESS);
    return S_OK;
}
