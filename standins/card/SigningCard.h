#pragma once
// The card service's card: a small card application of our own with one key
// pair and its logon certificate, behind a sign gate.
//
// Commands (short APDUs; every answer ends with its status word):
//   00 A4 04 00 Lc AID      select the application (kApplicationId)
//   80 CA 00 00             the key container's name (ASCII)
//   00 B0 P1 P2 Le          read the certificate from offset P1P2 (Le 00 = 256)
//   80 2A P1 00 Lc hash     sign the hash; P1 is the hash algorithm (kHash*);
//                           the signature comes back most significant byte first
// Everything but select needs the application selected (else 69 85); signing
// needs the gate open (else 69 82). The gate opens on Arm() and closes on
// Disarm() or once no command has come for the idle time-out.

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace card {

using Bytes = std::vector<BYTE>;

inline constexpr BYTE kApplicationId[] = {0xF0, 0x53, 0x4C, 0x44, 0x4E, 0x01};
inline constexpr BYTE kInsSelect = 0xA4, kInsGetData = 0xCA, kInsReadBinary = 0xB0,
                      kInsSign = 0x2A;
inline constexpr BYTE kHashSha1 = 1, kHashSha256 = 2, kHashSha384 = 3, kHashSha512 = 4,
                      kHashMd5 = 5, kHashSslShaMd5 = 6;

inline constexpr WORD kSwOk = 0x9000, kSwWrongLength = 0x6700, kSwGateClosed = 0x6982,
                      kSwNotSelected = 0x6985, kSwWrongData = 0x6A80, kSwNotFound = 0x6A82,
                      kSwWrongOffset = 0x6B00, kSwUnknownIns = 0x6D00, kSwUnknownClass = 0x6E00,
                      kSwCardFault = 0x6F00;

// The CryptoAPI algorithm of a card hash code, 0 when there is none; and back.
ALG_ID HashAlgorithm(BYTE code);
BYTE HashCode(ALG_ID algorithm);
DWORD HashSize(BYTE code);

// One card as made by keys/make-keys.sh.
struct CardIdentity {
    std::string name;       // "jdoe", "asmith"
    std::string upn;        // the account the certificate names
    std::string container;  // the key container's name
    Bytes certificate;      // DER
    Bytes privateKeyBlob;   // CryptoAPI PRIVATEKEYBLOB
};
// The built-in cards by name; false for an unknown name.
bool FindCard(const std::string& name, CardIdentity& identity);

// The card's ATR (T=0 and T=1 offered).
const Bytes& CardAtr();

class SigningCard {
public:
    SigningCard(CardIdentity identity, DWORD idleTimeoutMs);
    SigningCard(const SigningCard&) = delete;
    SigningCard& operator=(const SigningCard&) = delete;

    // Runs one command; the answer always ends with a status word.
    Bytes Process(const BYTE* command, size_t length);
    // Power-down or reset: the application is no longer selected.
    void Reset();

    // Opens the sign gate. False when the card cannot sign at all.
    bool Arm();
    // Closes the sign gate; says whether it was open.
    bool Disarm();
    bool Armed();

    const CardIdentity& Identity() const { return identity_; }

private:
    bool GateOpenLocked(ULONGLONG now);
    Bytes Sign(BYTE hashCode, const BYTE* hash, size_t length, WORD& sw);

    const CardIdentity identity_;
    const DWORD idleTimeoutMs_;
    std::mutex lock_;
    bool selected_ = false;
    bool armed_ = false;
    ULONGLONG lastUse_ = 0;
};

}  // namespace card
