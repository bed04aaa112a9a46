#include "Scenarios.h"

namespace road {

namespace {

// Gives count consecutive byte values: Run(0x10, 16) is 0x10 to 0x1F. The cast makes values past
// 0xFF wrap to 0x00.
std::vector<BYTE> Run(BYTE first, size_t count) {
    std::vector<BYTE> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<BYTE>(first + i);
    return bytes;
}

// The runs of the two accounts do not overlap (0x10 to 0x1F and 0xA0 to 0xBF here, 0x30 to 0x3F
// and 0xC0 to 0xDF below), so a mix-up between them shows in the bytes.
KeyAccount Jdoe() { return {Run(0x10, 16), Run(0xA0, 32), kDomainUpn, "John Doe"}; }
KeyAccount Asmith() { return {Run(0x30, 16), Run(0xC0, 32), kOtherUpn, "Alice Smith"}; }

const wchar_t kSigningIn[] = L"Signing in\u2026";

std::vector<Scenario> MakeScenarios() {
    std::vector<Scenario> all;

    Scenario success;
    success.name = "success";
    success.summary = "the listed domain user, the key verifies the PIN, the card is armed, Kerberos verifies "
                      "the card's signature, the card is disarmed after";
    success.keyAccounts = {Jdoe()};
    success.expectedTileText = kSigningIn;
    all.push_back(success);

    Scenario unreachable = success;
    unreachable.name = "domain-unreachable";
    unreachable.summary = "no domain controller answers (Wine's own domain functions): the tile warns that "
                          "this PC cannot reach the domain, the sign-in still goes on to Kerberos, which "
                          "locates no KDC either, and the tile ends with the no-logon-servers sentence";
    unreachable.domainReachable = false;
    unreachable.expectDomainWarning = true;
    unreachable.expectedStatus = static_cast<LONG>(0xC000005E);  // STATUS_NO_LOGON_SERVERS
    unreachable.expectedTileText =
        L"No domain controller could be reached. Check this PC's network connection and try again "
        L"\u2014 your security key is fine.";
    unreachable.expectedProbeReport = "no domain controller could be located";
    all.push_back(unreachable);

    Scenario other = success;
    other.name = "other-user";
    other.summary = "the \"Other user\" tile with two accounts on the key; the person picks one in the "
                    "account picker";
    other.otherUserTile = true;
    other.keyAccounts = {Jdoe(), Asmith()};
    other.pickRow = 0;
    other.expectedTileText = L"Your security key is verified.";
    other.expectedProbeReport = "tile UPN unresolved.";  // the "Other user" tile has no name to translate
    all.push_back(other);

    Scenario noUv = success;
    noUv.name = "no-verification";
    noUv.summary = "the key answers without verifying the person (no PIN check)";
    noUv.userVerified = false;
    noUv.expectCredential = false;
    noUv.expectDisarm = false;
    noUv.expectedTileText =
        L"Sign-in failed: enter your security key's PIN \u2014 the key has to verify you before it can "
        L"sign you in";
    all.push_back(noUv);

    Scenario noKey = success;
    noKey.name = "no-key";
    noKey.summary = "no security key is present";
    noKey.keyPresent = false;
    noKey.keyError = 0x30;
    noKey.keyAccounts = {};
    noKey.expectCredential = false;
    noKey.expectDisarm = false;
    noKey.expectedTileText = L"Sign-in failed: no security key found \u2014 insert or tap your key and try again";
    all.push_back(noKey);

    Scenario down = success;
    down.name = "service-down";
    down.summary = "the card service is not running";
    down.service = CardService::Down;
    down.expectCredential = false;
    down.expectDisarm = false;
    down.expectedTileText = L"Sign-in failed: the card service is not running";
    all.push_back(down);

    Scenario refuses = success;
    refuses.name = "arm-refused";
    refuses.summary = "the card service refuses to arm the card";
    refuses.service = CardService::RefusesToArm;
    refuses.armRefusal = "this security key is not allowed to sign in on this PC";
    refuses.expectCredential = false;
    refuses.expectDisarm = false;
    refuses.expectedTileText = L"Sign-in failed: this security key is not allowed to sign in on this PC";
    all.push_back(refuses);

    Scenario expired = success;
    expired.name = "window-expired";
    expired.summary = "the card is disarmed before Kerberos reads it, and the domain answers late: the "
                      "armed window ran out";
    expired.disarmBeforeKerberos = true;
    expired.kerberosDelayMs = 21000;
    expired.expectedStatus = static_cast<LONG>(0xC0000321);
    expired.expectedTileText =
        L"Sign-in took too long and the security key's authorisation expired before the domain "
        L"answered. Check this PC's network or VPN connection, then tap your key again.";
    all.push_back(expired);

    Scenario wrongCard = success;
    wrongCard.name = "wrong-card";
    wrongCard.summary = "the card service loads another account's card; the identity check refuses it "
                        "before Kerberos";
    wrongCard.cardAccount = "asmith";
    wrongCard.containerUpn = L"asmith@corp.example.com";
    wrongCard.expectCredential = false;
    wrongCard.expectDisarm = false;
    wrongCard.expectedTileText =
        L"Sign-in failed: the wrong card is loaded for your account \u2014 sign out and try again";
    all.push_back(wrongCard);

    Scenario firstSignIn = success;
    firstSignIn.name = "first-sign-in";
    firstSignIn.summary = "just-in-time provisioning: the gate is off and this PC has no card profile; the "
                          "card service sets one up and arms the card";
    firstSignIn.fidoGate = false;
    firstSignIn.provisioned = false;
    all.push_back(firstSignIn);

    return all;
}

}  // namespace

const std::vector<Scenario>& Scenarios() {
    // The static vector is never altered after it is built, so references and pointers into it
    // stay valid until the program exits.
    static const std::vector<Scenario> all = MakeScenarios();
    return all;
}

const Scenario* FindScenario(const std::string& name) {
    // The match is exact and case-sensitive; an unknown name gives a null pointer, which the
    // caller has to check.
    for (const Scenario& s : Scenarios())
        if (s.name == name) return &s;
    return nullptr;
}

}  // namespace road
