// Result reporting: the logon status table, the expired-arm-window rule, the
// "disarm" after every attempt, and the tile's ReportResult slot.

#include "ResultReporting.h"

#include <string>

#include "CardService.h"
#include "Credential.h"
#include "GuardedCall.h"
#include "Json.h"
#include "Log.h"
#include "SignInLog.h"

namespace {

// The same value as one row of the table below; ArmWindowExpired needs it by name to single out
// that failure.
constexpr NTSTATUS kSmartcardSubsystemFailure = static_cast<NTSTATUS>(0xC0000321);

struct LogonStatusRow {
    // Unsigned, because values such as 0xC000005E do not fit a signed NTSTATUS and would be a
    // narrowing error in the braces below.
    DWORD status;
    LogonStatusText text;
};

// Searched from the top, and the first match wins. Each status has one row, so the order carries
// no meaning; a second row for the same status would never be reached.
const LogonStatusRow kLogonStatusRows[] = {
    {0xC000005E,
     {L"STATUS_NO_LOGON_SERVERS",
      L"No domain controller could be reached. Check this PC's network connection and try again "
      L"\u2014 your security key is fine."}},
    {0xC0000064,
     {L"STATUS_NO_SUCH_USER",
      L"The domain does not recognise the account this security key is enrolled to. Its "
      L"certificate could not be mapped to a user."}},
    {0xC00000BB,
     {L"STATUS_NOT_SUPPORTED",
      L"The domain refused this sign-in. Your security key is not the problem \u2014 see the log, "
      L"and check that the domain controller has a KDC certificate."}},
    {0xC0000190,
     {L"STATUS_TRUST_FAILURE",
      L"This PC's trust relationship with the domain has failed. Ask your administrator to "
      L"rejoin it."}},
    {0xC00002FB,
     {L"STATUS_KDC_INVALID_REQUEST",
      L"The domain controller rejected the sign-in request. See the log for the status code."}},
    {0xC0000320,
     {L"STATUS_PKINIT_FAILURE",
      L"The domain controller could not complete certificate sign-in. Its own KDC certificate is "
      L"usually the cause \u2014 ask your administrator to check it."}},
    {0xC0000321,
     {L"STATUS_SMARTCARD_SUBSYSTEM_FAILURE",
      L"Your security key was verified, but this PC's smart card would not sign. The key did not "
      L"unlock it \u2014 enter your security key PIN and try again."}},
    {0xC0000322,
     {L"STATUS_NO_KERB_KEY",
      L"The domain could not find a Kerberos key for this account. Ask your administrator to "
      L"check the account's certificate mapping."}},
    {0xC0000380,
     {L"STATUS_SMARTCARD_WRONG_PIN",
      L"The card refused the PIN. Enter your security key PIN and try again."}},
    {0xC0000389,
     {L"STATUS_SMARTCARD_CERT_REVOKED",
      L"This PC's sign-in certificate has been revoked. Ask your administrator to re-enrol this "
      L"computer."}},
    {0xC000038A,
     {L"STATUS_ISSUING_CA_UNTRUSTED",
      L"The authority that issued this PC's sign-in certificate is not trusted by the domain. Ask "
      L"your administrator to publish it to the NTAuth store."}},
    {0xC000038B,
     {L"STATUS_REVOCATION_OFFLINE_C",
      L"The domain controller could not check whether this PC's sign-in certificate is revoked. "
      L"It is a network or CRL problem, not your key."}},
    {0xC000038C,
     {L"STATUS_PKINIT_CLIENT_FAILURE",
      L"The domain controller does not trust this PC's sign-in certificate. Ask your "
      L"administrator to check that its issuing CA is trusted for smart-card logon."}},
    {0xC000038D,
     {L"STATUS_SMARTCARD_CERT_EXPIRED",
      L"This PC's sign-in certificate has expired and must be renewed. Sign in another way once, "
      L"or ask your administrator."}},
};

// ReportResult recognises this row by the address of its name, not by its text, so every lookup
// without a match must return this very pointer.
const LogonStatusText kUnmappedStatus = {
    L"(unmapped)",
    L"Domain sign-in failed. See the log for the status code \u2014 it names the stage that "
    L"refused."};

}  // namespace

const wchar_t kArmWindowExpiredMessage[] =
    L"Sign-in took too long and the security key's authorisation expired before the domain "
    L"answered. Check this PC's network or VPN connection, then tap your key again.";

LogonStatusText MapLogonStatus(NTSTATUS status) {
    // Failure statuses are negative as NTSTATUS; comparing both sides as DWORD lets 0xC0000380
    // match its row. Success has no row and gets the default one.
    for (const LogonStatusRow& row : kLogonStatusRows)
        if (row.status == static_cast<DWORD>(status)) return row.text;
    return kUnmappedStatus;
}

bool ArmWindowExpired(NTSTATUS status, NTSTATUS subStatus, DWORD logonBufferTick, DWORD now,
                      DWORD& elapsed) {
    // Unsigned subtraction stays right when the tick count wraps: a buffer built at 0xFFFFF000 and
    // reported at 0x00004000 gives 0x5000, or 20480 ms, which is past the 20000 ms window.
    elapsed = logonBufferTick == 0 ? 0 : now - logonBufferTick;
    return status != 0 && logonBufferTick != 0 && elapsed >= kArmWindowMs &&
           (subStatus == kSmartcardSubsystemFailure || status == kSmartcardSubsystemFailure);
}

void DisarmCardService() {
    CardServiceRequest request("disarm");
    std::string reply;
    std::wstring error;
    // Nothing is retried or returned to the caller: a service that cannot be reached, a refusal
    // and a success each end in one log line.
    if (FAILED(CardServiceTransact(request.Finish(), reply, kDisarmReadTimeoutMs, error))) {
        LogWrite(kSignInLogTag, "WARN",
                 "ambrelctl: disarm did not reach the card service (%ls) - the sign gate will "
                 "close on its own idle timeout instead.",
                 error.c_str());
        return;
    }
    if (ReplyOkTwoWay(reply)) {
        // The value is compared as raw JSON text, so only a literal true counts. A missing field
        // is tested first, because compare throws on a position past the end, and is logged as
        // "already closed".
        const size_t wasArmedAt = JsonFindValue(reply, "wasArmed");
        const bool wasArmed =
            wasArmedAt != kJsonNpos && reply.compare(wasArmedAt, 4, "true") == 0;
        LogWrite(kSignInLogTag, "INFO",
                 "ambrelctl: disarm ok - the card can no longer sign (gate was %ls).",
                 wasArmed ? L"open" : L"already closed");
        return;
    }
    const std::wstring reason = ReplyErrorText(reply, L"the card service refused to disarm");
    LogWrite(kSignInLogTag, "WARN",
             "ambrelctl: disarm refused (%ls) - an out-of-date service? The sign gate will close "
             "on its own timeout.",
             reason.c_str());
}

// Picks the sentence, logs the outcome, disarms the card and only then updates the tile. The
// disarm also runs after a successful logon, and it can hold up this call for its full wait. The
// text reaches the user through SetStatus, so LogonUI's own output stays empty.
IFACEMETHODIMP CCredential::ReportResult(NTSTATUS status, NTSTATUS subStatus,
                                         LPWSTR* optionalStatusText,
                                         CREDENTIAL_PROVIDER_STATUS_ICON* optionalStatusIcon) {
    *optionalStatusText = nullptr;
    *optionalStatusIcon = CPSI_NONE;

    // The sub-status is the more specific of the two and is looked up first. Status 0xC000006D
    // with sub-status 0xC0000380 gives the wrong-PIN row; status 0xC000005E with sub-status 0
    // falls back to the row of the status.
    LogonStatusText row = MapLogonStatus(subStatus);
    if (row.name == kUnmappedStatus.name) row = MapLogonStatus(status);

    DWORD elapsed = 0;
    // RunSignIn stores the tick when it hands over a buffer and resets it to 0 at the start of
    // each attempt.
    if (ArmWindowExpired(status, subStatus, logonBufferTick.load(), GetTickCount(), elapsed)) {
        LogWrite(kSignInLogTag, "WARN",
                 "ReportResult: the card refused %lu ms after the logon buffer was built - its arm "
                 "window had long closed, so this is a timing failure, not a key failure.",
                 elapsed);
        // Only the sentence changes; the log line below still names the status that was reported.
        row.message = kArmWindowExpiredMessage;
    }

    LogWrite(kSignInLogTag, status != 0 ? "ERROR" : "INFO",
             "ReportResult: ntsStatus=0x%08lX subStatus=0x%08lX (%ls)",
             static_cast<unsigned long>(status), static_cast<unsigned long>(subStatus),
             status != 0 ? row.name : L"success");

    // A disarm that memory ran out for is only logged, like any other; the
    // tile still shows the result, and LogonUI hears of the failure.
    const HRESULT disarm = GuardedCall("ReportResult", [] {
        DisarmCardService();
        return S_OK;
    });

    // After a failure the tile stays up for another try, so the typed PIN is cleared and the
    // fields are refreshed. After a success the tile is left as it is.
    if (status != 0) {
        SetStatus(row.message, CPSI_ERROR);
        ClearPin();
        UpdateFieldStates(true);
    }
    return disarm;
}
