#pragma once
// Stand-in for what the Kerberos package and the domain controller need of
// the card in a certificate logon, and no more: unpack the credential that
// LogonUI hands over (a packed KERB_CERTIFICATE_LOGON with a
// KERB_SMARTCARD_CSP_INFO block as its CSP data), locate a KDC of its domain
// through the domain controller locator (DsGetDcNameW), open the smart card CSP it
// names with its reader and container, read the card's certificate, check
// that the certificate names the account, have the card sign a fresh random
// challenge and verify that signature with the certificate's public key
// through Wine's real RSA provider. The answer is the NTSTATUS that LogonUI
// would pass to ReportResult.
//
// No Kerberos ticket, no exchange with the domain controller, no certificate
// chain or revocation check: this only proves that a KDC is located and that
// the card in the reader holds the key of a certificate for the named account
// and signs while armed.

#include <windows.h>
#include <wincrypt.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kerberos_standin {

// Statuses of the logon, each one that the tile turns into its own sentence.
inline constexpr LONG kLogonSuccess = 0;
inline constexpr LONG kNoLogonServers = static_cast<LONG>(0xC000005E);    // STATUS_NO_LOGON_SERVERS
inline constexpr LONG kMalformedRequest = static_cast<LONG>(0xC00002FB);  // STATUS_KDC_INVALID_REQUEST
inline constexpr LONG kNoSuchUser = static_cast<LONG>(0xC0000064);        // STATUS_NO_SUCH_USER
inline constexpr LONG kCardFailure = static_cast<LONG>(0xC0000321);  // STATUS_SMARTCARD_SUBSYSTEM_FAILURE
inline constexpr LONG kSignatureRefused = static_cast<LONG>(0xC000038C);  // STATUS_PKINIT_CLIENT_FAILURE
inline constexpr LONG kKdcFailure = static_cast<LONG>(0xC0000320);        // STATUS_PKINIT_FAILURE

inline constexpr ULONG kCertificateLogonMessage = 13;  // KerbCertificateLogon
inline constexpr ULONG kCspInfoMessage = 1;

// The credential as read from its offsets.
struct CertificateLogon {
    std::wstring domain;
    std::wstring user;
    bool pinGiven = false;  // the armed card needs none; a PIN is never copied out
    ULONG flags = 0;
    DWORD keySpec = 0;
    std::wstring card;
    std::wstring reader;
    std::wstring container;
    std::wstring csp;
};

// Reads the credential. Every offset, count and name is checked against
// size before a byte is read; false with a reason when any of them does not
// fit, when a name has no NUL inside its pool, or when a message type is not
// the certificate logon's.
bool UnpackCertificateLogon(const BYTE* buffer, size_t size, CertificateLogon& logon,
                            std::string& reason);

// The account the credential names: the user name when it already holds an
// at sign, else user@domain, else the user name alone.
std::wstring AccountOf(const CertificateLogon& logon);

// The container name in the form the smart card CSP takes it: \\.\reader\container.
std::wstring FullContainerName(const CertificateLogon& logon);

// One step of the logon as a person following it would read it.
struct Step {
    std::string text;
    double milliseconds = 0;
};

struct LogonReport {
    LONG status = kKdcFailure;
    std::vector<Step> steps;
    std::string failure;  // empty on success
    // Called with each step as it is done, when set.
    std::function<void(const Step&)> onStep;
};

// The whole logon for one credential; report (when given) gets each step.
LONG CertificateLogonStatus(const BYTE* buffer, size_t size, LogonReport* report = nullptr);

// The principal name of a certificate's subject alternative name, empty
// when it has none (read from the extension's bytes: Wine's crypt32 gives
// no UPN name and cannot decode the extension).
std::wstring CertificateUpn(PCCERT_CONTEXT cert);

}  // namespace kerberos_standin
