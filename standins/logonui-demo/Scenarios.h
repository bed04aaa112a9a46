#pragma once
// The scenarios of the whole sign-in road: what each one sets up (settings,
// the key, the card service and its card, the tile the person picks) and
// how it must end (the tile's last sentence, the Kerberos status, whether
// the card service is told to disarm).

#include <windows.h>

#include <string>
#include <vector>

namespace road {

// One credential on the security key.
struct KeyAccount {
    std::vector<BYTE> credentialId;
    std::vector<BYTE> hmacSecret;
    std::string userName;     // the account's UPN
    std::string displayName;
};

enum class CardService {
    Running,        // answers every command and arms the card for the account
    Down,           // not started: the control pipe does not exist
    RefusesToArm,   // answers "armorprovision" with a refusal
};

struct Scenario {
    std::string name;
    std::string summary;

    // Settings of HKLM\SOFTWARE\Seldorn\SmartCard.
    bool fidoGate = true;
    std::wstring containerUpn;  // the "ContainerUpn" hint, empty for none

    // The person at the sign-in screen.
    bool otherUserTile = false;  // else the listed domain user's tile
    std::string pin = "246810";
    DWORD pickRow = 0;           // the account picker's row, when it comes up

    // The security key.
    bool keyPresent = true;
    bool userVerified = true;
    int keyError = 0;            // prov_assert_hmac_begin's result, 0 for success
    std::vector<KeyAccount> keyAccounts;

    // The card service and its card.
    CardService service = CardService::Running;
    bool provisioned = true;     // this PC already has a card profile
    std::string cardAccount = "jdoe";  // whose card the service puts in the reader
    std::string armRefusal;      // the refusal's sentence for RefusesToArm

    // The domain: its controller answers LogonUI's part (the road's own
    // domain functions), or none does (Wine's, which find no domain).
    bool domainReachable = true;

    // Between LogonUI's collecting and Kerberos reading the card.
    bool disarmBeforeKerberos = false;
    DWORD kerberosDelayMs = 0;

    // How it must end.
    bool expectCredential = true;    // LogonUI collects a serialization
    LONG expectedStatus = 0;         // what Kerberos answers (with a credential)
    std::wstring expectedTileText;   // the status line at the end; empty: left as the sign-in left it
    bool expectDisarm = true;        // the card service is told "disarm" after the attempt
    bool expectDomainWarning = false;  // the tile says that this PC cannot reach the domain
    // Part of the domain probe's report in the provider's log.
    std::string expectedProbeReport = "tile UPN jdoe@corp.example.com.";
};

const std::vector<Scenario>& Scenarios();
// Null for an unknown name.
const Scenario* FindScenario(const std::string& name);

// The listed users of the demo PC.
inline const wchar_t kDomainUser[] = L"CORP\\jdoe";
inline const wchar_t kDomainUserSid[] = L"S-1-5-21-3623811015-3361044348-30300820-1105";
inline const wchar_t kLocalUserName[] = L"helpdesk";
inline const wchar_t kLocalUserSid[] = L"S-1-5-21-1004336348-1177238915-682003330-1001";
inline const char kDomainUpn[] = "jdoe@corp.example.com";
inline const char kOtherUpn[] = "asmith@corp.example.com";

}  // namespace road
