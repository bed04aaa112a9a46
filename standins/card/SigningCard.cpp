/*
 * Emulates a signing smart card: Process takes a command APDU and returns response data followed
 * by a two-byte status word. A SELECT naming the application must come first, then the container
 * name and certificate can be read. Signing also needs the gate that Arm opens and that Disarm or
 * an idle timeout closes. Selection and gate state are guarded by lock_, which Process holds
 * through the signature.
 */
#include "SigningCard.h"

#include <UniqueHandle.h>

#include <algorithm>
#include <iterator>

namespace card {
namespace {

#include "CardKeys.inc"

// Appends the status word high byte first, as ISO 7816 orders it: 0x9000 adds 0x90, then 0x00.
Bytes Status(Bytes data, WORD sw) {
    data.push_back(static_cast<BYTE>(sw >> 8));
    data.push_back(static_cast<BYTE>(sw & 0xFF));
    return data;
}

// The data field of a short command: Lc and the bytes it announces.
bool CommandData(const BYTE* command, size_t length, const BYTE*& data, size_t& dataLength) {
    // Four header bytes and Lc are the minimum. With Lc 2 the command needs at least 7 bytes and
    // data starts at offset 5; further bytes, such as an Le, are tolerated. An Lc of 0 is refused.
    if (length < 5) return false;
    dataLength = command[4];
    if (dataLength == 0 || length < 5 + dataLength) return false;
    data = command + 5;
    return true;
}

}  // namespace

// Names match exactly, including case; identity is left untouched when the name is unknown.
bool FindCard(const std::string& name, CardIdentity& identity) {
    if (name == "jdoe") {
        identity = {name, "jdoe@corp.example.com", "SeldornLogon-jdoe", Bytes(std::begin(kJdoeDer), std::end(kJdoeDer)),
                    Bytes(std::begin(kJdoeKey), std::end(kJdoeKey))};
        return true;
    }
    if (name == "asmith") {
        identity = {name, "asmith@corp.example.com", "SeldornLogon-asmith",
                    Bytes(std::begin(kAsmithDer), std::end(kAsmithDer)),
                    Bytes(std::begin(kAsmithKey), std::end(kAsmithKey))};
        return true;
    }
    return false;
}

// TCK is the XOR of the bytes from T0 up to it, so changing one of those bytes means computing it
// again.
const Bytes& CardAtr() {
    // TS, T0 (TD1, ten historical bytes), TD1 (T=0, TD2), TD2 (T=1),
    // "SeldornSig", TCK.
    static const Bytes atr = {0x3B, 0x8A, 0x80, 0x01, 0x53, 0x65, 0x6C, 0x64,
                              0x6F, 0x72, 0x6E, 0x53, 0x69, 0x67, 0x1B};
    return atr;
}

SigningCard::SigningCard(CardIdentity identity, DWORD idleTimeoutMs)
    : identity_(std::move(identity)), idleTimeoutMs_(idleTimeoutMs) {}

// Call with lock_ held. Expiry has no timer: the gate shuts when somebody looks. With a timeout of
// 5000 and last use at 1000, it is open at 5999 and shut at 6000. A timeout of 0 shuts it at the
// first look.
bool SigningCard::GateOpenLocked(ULONGLONG now) {
    if (armed_ && now - lastUse_ >= idleTimeoutMs_) armed_ = false;
    return armed_;
}

bool SigningCard::Arm() {
    std::lock_guard<std::mutex> guard(lock_);
    // Without a private key there is nothing to sign with, so the gate stays as it was. Arming an
    // open gate restarts its idle time.
    if (identity_.privateKeyBlob.empty()) return false;
    armed_ = true;
    lastUse_ = GetTickCount64();
    return true;
}

bool SigningCard::Disarm() {
    std::lock_guard<std::mutex> guard(lock_);
    // Evaluated before clearing, so a gate that had already timed out is reported as not open.
    const bool wasOpen = GateOpenLocked(GetTickCount64());
    armed_ = false;
    return wasOpen;
}

bool SigningCard::Armed() {
    std::lock_guard<std::mutex> guard(lock_);
    // Does not renew lastUse_, so polling cannot keep the gate open.
    return GateOpenLocked(GetTickCount64());
}

void SigningCard::Reset() {
    std::lock_guard<std::mutex> guard(lock_);
    // Only the selection is lost; an armed gate survives the reset.
    selected_ = false;
}

Bytes SigningCard::Process(const BYTE* command, size_t length) {
    if (length < 4) return Status({}, kSwWrongLength);
    const BYTE cla = command[0], ins = command[1], p1 = command[2], p2 = command[3];
    if (cla != 0x00 && cla != 0x80) return Status({}, kSwUnknownClass);

    std::lock_guard<std::mutex> guard(lock_);
    const ULONGLONG now = GetTickCount64();
    // Checked before the idle time is renewed, so a command arriving too late cannot revive the
    // gate. Any command past the class check renews an open gate, even one that is then refused.
    const bool gateOpen = GateOpenLocked(now);
    if (gateOpen) lastUse_ = now;  // a card in use is not idle

    const BYTE* data = nullptr;
    size_t dataLength = 0;
    if (cla == 0x00 && ins == kInsSelect) {
        if (p1 != 0x04 || !CommandData(command, length, data, dataLength))
            return Status({}, kSwWrongData);
        // Selecting another application drops the current selection, while a malformed SELECT
        // returned above leaves it alone.
        selected_ = dataLength == sizeof(kApplicationId) &&
                    std::equal(data, data + dataLength, kApplicationId);
        return Status({}, selected_ ? kSwOk : kSwNotFound);
    }
    if (cla == 0x80 && ins == kInsGetData) {
        if (!selected_) return Status({}, kSwNotSelected);
        return Status(Bytes(identity_.container.begin(), identity_.container.end()), kSwOk);
    }
    if (cla == 0x00 && ins == kInsReadBinary) {
        if (!selected_) return Status({}, kSwNotSelected);
        const size_t offset = (static_cast<size_t>(p1) << 8) | p2;
        const Bytes& cert = identity_.certificate;
        // An offset equal to the size is allowed and returns no data with kSwOk, so a reader can
        // detect the end.
        if (offset > cert.size()) return Status({}, kSwWrongOffset);
        size_t want = length >= 5 ? command[4] : 0;
        // An absent or zero Le asks for 256 bytes. For a 1000-byte certificate, offset 768 then
        // yields the last 232.
        if (want == 0) want = 256;
        const size_t count = std::min(want, cert.size() - offset);
        return Status(Bytes(cert.begin() + offset, cert.begin() + offset + count), kSwOk);
    }
    if (cla == 0x80 && ins == kInsSign) {
        if (!selected_) return Status({}, kSwNotSelected);
        if (!gateOpen) return Status({}, kSwGateClosed);
        if (!CommandData(command, length, data, dataLength)) return Status({}, kSwWrongLength);
        WORD sw = kSwOk;
        Bytes signature = Sign(p1, data, dataLength, sw);
        return Status(std::move(signature), sw);
    }
    return Status({}, kSwUnknownIns);
}

Bytes SigningCard::Sign(BYTE hashCode, const BYTE* hash, size_t length, WORD& sw) {
    const ALG_ID algorithm = HashAlgorithm(hashCode);
    if (algorithm == 0) {
        sw = kSwWrongData;
        return {};
    }
    // CryptSetHashParam takes no length and reads as many bytes as the algorithm's digest has, so
    // a shorter hash would be read past its end.
    if (length != HashSize(hashCode)) {
        sw = kSwWrongLength;
        return {};
    }
    // Preset so that each early return below reports a card fault; success replaces it at the very
    // end.
    sw = kSwCardFault;
    seldorn::UniqueCryptProv prov;
    // CRYPT_VERIFYCONTEXT gives a temporary container, so the imported key is not stored on the
    // machine, and CRYPT_SILENT rules out dialogs.
    if (!CryptAcquireContextW(prov.put(), nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                              CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
        return {};
    seldorn::UniqueCryptKey key;
    if (!CryptImportKey(prov.get(), identity_.privateKeyBlob.data(),
                        static_cast<DWORD>(identity_.privateKeyBlob.size()), 0, 0, key.put()))
        return {};
    seldorn::UniqueCryptHash hashObject;
    if (!CryptCreateHash(prov.get(), algorithm, 0, 0, hashObject.put()) ||
        !CryptSetHashParam(hashObject.get(), HP_HASHVAL, hash, 0))
        return {};
    DWORD size = 0;
    // The first call only asks for the signature's size; the second one signs.
    if (!CryptSignHashW(hashObject.get(), AT_KEYEXCHANGE, nullptr, 0, nullptr, &size)) return {};
    Bytes signature(size);
    if (!CryptSignHashW(hashObject.get(), AT_KEYEXCHANGE, nullptr, 0, signature.data(), &size))
        return {};
    signature.resize(size);
    std::reverse(signature.begin(), signature.end());  // CryptoAPI writes it backwards
    sw = kSwOk;
    return signature;
}

}  // namespace card
