/*
 * Builds the packed certificate credential that Kerberos takes for a smart-card logon.
 * BuildCertificateLogon runs the steps in order: the card is armed, by earlier provisioning or by
 * a key touch, then found in the reader, compared with the account the key named and described in
 * a CSP block; finally the names and that block are packed into one allocation. The card is read
 * after arming because a touch may swap it. What is learnt travels in CardFacts, LogonAccount and
 * PackedLayout, and a failing step returns its code and sentence while the credential outputs stay
 * empty.
 */
#include "CertificateLogon.h"

#include <objbase.h>
#include <ntsecapi.h>
#include <wincrypt.h>

#include <cstddef>
#include <cstring>

#include "Arming.h"
#include "FidoRecords.h"
#include "Log.h"
#include "SignInLog.h"
#include "Settings.h"
#include "SmartCardDiscovery.h"
#include "UniqueHandle.h"

// The packed credential is the platform's own structures with byte offsets
// in their pointer fields; Kerberos reads exactly this layout.
static_assert(offsetof(KERB_CERTIFICATE_LOGON, DomainName) == 8, "credential layout");
// A UNICODE_STRING takes 16 bytes in a 64-bit build, which gives the steps 8, 24, 40 and 56. A
// 32-bit build has smaller ones and stops at these checks.
static_assert(offsetof(KERB_CERTIFICATE_LOGON, UserName) == 24, "credential layout");
static_assert(offsetof(KERB_CERTIFICATE_LOGON, Pin) == 40, "credential layout");
static_assert(offsetof(KERB_CERTIFICATE_LOGON, Flags) == 56, "credential layout");
static_assert(offsetof(KERB_CERTIFICATE_LOGON, CspDataLength) == 60, "credential layout");
static_assert(offsetof(KERB_CERTIFICATE_LOGON, CspData) == 64, "credential layout");
static_assert(sizeof(KERB_CERTIFICATE_LOGON) == 72, "credential layout");
static_assert(offsetof(KERB_SMARTCARD_CSP_INFO, ContextInformation) == 8, "CSP block layout");
static_assert(offsetof(KERB_SMARTCARD_CSP_INFO, nCSPNameOffset) == 36, "CSP block layout");
// BuildCspInfo copies the header up to this offset and puts the names right there. The size of the
// structure would be wrong for both, as it also counts bBuffer and the padding after it.
static_assert(offsetof(KERB_SMARTCARD_CSP_INFO, bBuffer) == 40, "CSP block layout");
static_assert(sizeof(wchar_t) == 2, "UTF-16 names");

namespace {

// These sentences go out through err in plain words, while names, codes and container details stay
// in the log.
constexpr wchar_t kGateOffText[] = L"this PC is not set up for security-key sign-in — contact IT";
constexpr wchar_t kArmFailedText[] = L"the security key did not finish the sign-in";
constexpr wchar_t kNoReaderText[] =
    L"the sign-in card is not ready — wait a moment and try again; if it keeps happening, "
    L"restart this PC";
constexpr wchar_t kNoContainerText[] =
    L"this PC is not set up for your account yet — sign in with your password once, or "
    L"contact IT";
constexpr wchar_t kWrongCardText[] =
    L"the wrong card is loaded for your account — sign out and try again";
constexpr wchar_t kLsaFailedText[] =
    L"Windows could not start a domain sign-in on this PC — try again, or contact IT";
constexpr wchar_t kNoAccountText[] = L"the security key did not identify an account for this PC";
constexpr wchar_t kNameTooLongText[] =
    L"the account name is too long for a Windows sign-in — contact IT";
constexpr wchar_t kOutOfMemoryText[] = L"this PC is low on memory — restart it and try again";

// Longest domain or user name that the credential's 16-bit counts can
// describe: MaximumLength = 2 * characters + 2 must stay within 0xFFFF.
constexpr size_t kMaxLogonNameChars = 32766;

const HRESULT kNoReaderHr = HRESULT_FROM_WIN32(ERROR_NO_MEDIA_IN_DRIVE);
const HRESULT kNoContainerHr = HRESULT_FROM_WIN32(ERROR_NO_SUCH_LOGON_SESSION);
// Shared by a wrong card, a missing account name and an over-long one, so a caller can tell these
// apart by the sentence but not by the code.
const HRESULT kBadUserNameHr = HRESULT_FROM_WIN32(ERROR_BAD_USERNAME);

// What discovery and the identity check learn about the card in the reader.
struct CardFacts {
    std::wstring reader;
    std::wstring card;
    std::wstring container;
    std::wstring upn;          // from the logon certificate, else the "ContainerUpn" hint
    // Set as soon as the setting has been consulted, even if it was empty. It affects the wording
    // of the log and not the outcome.
    bool upnFromHint = false;
    // The container came from the settings, so the certificate search was skipped and upn starts
    // out empty.
    bool pinnedContainer = false;
};

// The names that go into the credential.
struct LogonAccount {
    std::wstring domain;
    std::wstring user;
};

// Byte offsets of the credential's parts, counted from its start.
struct PackedLayout {
    size_t domain = 0;
    size_t user = 0;
    size_t pin = 0;
    size_t csp = 0;
    size_t total = 0;
};

unsigned HrBits(HRESULT hr) { return static_cast<unsigned>(hr); }

// Hands hr back so that a failing step can set the sentence and return in one statement; err may
// be null.
HRESULT Fail(std::wstring* err, HRESULT hr, const std::wstring& sentence) {
    if (err) *err = sentence;
    return hr;
}

// err may be null, the other three may not. Clearing them before the first step means that an
// early return leaves the caller no stale pointer to free.
void ClearOutputs(BYTE** buf, ULONG* size, ULONG* authPackage, std::wstring* err) {
    *buf = nullptr;
    *size = 0;
    *authPackage = 0;
    if (err) err->clear();
}

// The tile's account as the fresh key touch matches it.
std::wstring TileUserName(const std::wstring& domain, const std::wstring& user) {
    // A domain without a user names nobody, so the result is empty and there is no account to
    // match. "CORP" and "alice" give "CORP\alice"; without a domain it is just "alice".
    if (user.empty()) return std::wstring();
    if (domain.empty()) return user;
    return domain + L'\\' + user;
}

// Puts the provisioned UPN where a key touch would have put it, so that the identity check and the
// choice of names work the same way on both paths.
void AcceptPreArmedCard(const std::wstring& preArmedUpn, std::wstring* resolvedUpn) {
    if (resolvedUpn) *resolvedUpn = preArmedUpn;
    LogWrite(kSignInLogTag, "INFO",
             "sclogon: first-login -- card already armed by provisioning for '%ls' (no second "
             "tap).",
             preArmedUpn.c_str());
}

HRESULT ArmByKeyTouch(const std::wstring& domain, const std::wstring& user,
                      const std::string& pinUtf8, FidoTapState* tap,
                      const std::function<void()>* onTapped, std::wstring* resolvedUpn,
                      std::wstring* err) {
    // Comes before the tap or the key is used, so with the gate off nothing is submitted and the
    // user is not asked for a touch.
    if (!IsFidoGateOn()) {
        LogWrite(kSignInLogTag, "ERROR",
                 "sclogon: FIDO gate is off in a Release build - refusing to use a static card "
                 "PIN.");
        return Fail(err, E_FAIL, kGateOffText);
    }

    FidoArmResult armed;
    std::wstring message;
    const std::wstring tileUser = TileUserName(domain, user);
    HRESULT hr;
    // A touch already taken is submitted with the credential it points to, which spares the user a
    // second one. Otherwise FidoPinArm takes a new touch, and tileUser helps it choose when the
    // key holds several accounts.
    if (tap && tap->valid) {
        hr = FidoPinComplete(*tap, tap->index, &armed, message);
    } else {
        hr = FidoPinArm(message, pinUtf8, &armed, tileUser, *onTapped);
    }
    // Also after a refusal, so the caller can name the account in its log.
    if (resolvedUpn) *resolvedUpn = armed.upn;
    if (FAILED(hr)) {
        LogWrite(kSignInLogTag, "ERROR", "sclogon: FIDO arm gate failed hr=0x%08X (%ls)", HrBits(hr),
                 message.c_str());
        // The message from the arming step says more than the general sentence, which stands in
        // only when there is none.
        return Fail(err, hr, message.empty() ? std::wstring(kArmFailedText) : message);
    }

    // Right after a swap the reader may not show the new card yet, and DiscoverCard could then
    // describe the old one or find none.
    if (armed.cardSwapped) {
        LogWrite(kSignInLogTag, "INFO",
                 "sclogon: the service put '%ls' card in the reader%ls - waiting for it to "
                 "settle before reading it.",
                 armed.upn.c_str(), armed.didProvision ? L" (newly set up)" : L"");
        WaitForCardToSettle();
    }
    LogWrite(kSignInLogTag, "INFO",
             "sclogon: card ARMED by live FIDO assertion (gate on); logon buffer uses an empty "
             "PIN.");
    return S_OK;
}

HRESULT DiscoverCard(const std::wstring& readerHint, const std::wstring& csp, CardFacts& facts,
                     std::wstring* err) {
    // A container set here takes the place of the certificate search. It is read during discovery,
    // after arming, whereas the CSP and reader names are read before it.
    facts.container = ReadSmartCardSetting(kContainerValue, std::wstring());
    facts.pinnedContainer = !facts.container.empty();

    // A reader without a name counts as no reader, because its name has to go into the CSP block.
    if (!FindReaderAndCard(readerHint, facts.reader, facts.card) || facts.reader.empty()) {
        LogWrite(kSignInLogTag, "ERROR", "sclogon: no smart-card reader found (hint='%ls')",
                 readerHint.c_str());
        return Fail(err, kNoReaderHr, kNoReaderText);
    }
    // The order of the tests matters: with a pinned container the search does not run, facts.upn
    // stays empty and CheckCardIdentity turns to the hint.
    if (!facts.pinnedContainer && !FindLogonCertificate(csp, facts.container, &facts.upn)) {
        LogWrite(kSignInLogTag, "ERROR", "sclogon: no Smart-Card-Logon cert/container on the card (csp='%ls')",
                 csp.c_str());
        return Fail(err, kNoContainerHr, kNoContainerText);
    }
    LogWrite(kSignInLogTag, "INFO", "sclogon: reader='%ls' card='%ls' container='%ls' csp='%ls'",
             facts.reader.c_str(), facts.card.c_str(), facts.container.c_str(), csp.c_str());
    return S_OK;
}

// Does the card belong to the account the key resolved to? Without a
// resolved UPN there is nothing to compare against.
HRESULT CheckCardIdentity(const std::wstring* resolvedUpn, CardFacts& facts, std::wstring* err) {
    if (!resolvedUpn || resolvedUpn->empty()) {
        LogWrite(kSignInLogTag, "INFO",
                 "sclogon: pre-flight skipped (resolvedUpn=%d certUpn=%d, pinnedContainer=%d).", 0,
                 facts.upn.empty() ? 0 : 1, facts.pinnedContainer ? 1 : 0);
        return S_OK;
    }
    if (facts.upn.empty()) {
        // Reached when the container was pinned or the search gave no UPN. The value is kept in
        // facts, so ChooseAccountName later uses it as the card's UPN.
        facts.upn = ReadSmartCardSetting(kContainerUpnValue, std::wstring());
        facts.upnFromHint = true;
    }
    if (facts.upn.empty()) {
        LogWrite(kSignInLogTag, "WARN",
                 "sclogon: pre-flight could not verify the card's identity (tap resolved to "
                 "'%ls'; no ContainerUpn hint and no discovery read) - continuing; a wrong card "
                 "fails closed on the pinned container '%ls'.",
                 resolvedUpn->c_str(), facts.container.c_str());
        return S_OK;
    }
    if (AccountNamesEqual(*resolvedUpn, facts.upn)) {
        LogWrite(kSignInLogTag, "INFO", "sclogon: pre-flight OK - the tapped key and the card %ls are both '%ls'.",
                 facts.upnFromHint ? L"hint" : L"cert", facts.upn.c_str());
        return S_OK;
    }
    LogWrite(kSignInLogTag, "ERROR",
             "sclogon: UPN MISMATCH - the tap resolved to '%ls' but the card %ls is for '%ls'. "
             "The per-user card swap did not take effect for this logon.",
             resolvedUpn->c_str(), facts.upnFromHint ? L"the service loaded" : L"in the reader",
             facts.upn.c_str());
    return Fail(err, kBadUserNameHr, kWrongCardText);
}

// The card's UPN wins, then the resolved one; a UPN with text after its
// first at sign splits into user and domain.
LogonAccount ChooseAccountName(const std::wstring& domain, const std::wstring& user,
                               const std::wstring& cardUpn, const std::wstring* resolvedUpn) {
    // The tile's names are the starting point and remain wherever the UPN does not replace them.
    LogonAccount account{domain, user};
    const std::wstring name =
        !cardUpn.empty() ? cardUpn : (resolvedUpn ? *resolvedUpn : std::wstring());
    const size_t at = name.find(L'@');
    if (at != std::wstring::npos && at + 1 < name.size()) {
        account.user = name.substr(0, at);
        account.domain = name.substr(at + 1);
    } else if (!name.empty() && account.user.empty()) {
        account.user = name;
    }
    return account;
}

// 32766 characters give a MaximumLength of 65534; one more would need 65536, which becomes 0 in 16
// bits.
bool FitsUnicodeString(const std::wstring& name) { return name.size() <= kMaxLogonNameChars; }

PackedLayout LayoutFor(const LogonAccount& account, size_t cspSize) {
    // The parts follow one another without gaps. Domain "CORP" and user "alice" give domain 72,
    // user 72 + 10 = 82, PIN 82 + 12 = 94 and CSP block 94 + 2 = 96, with a total of 96 plus
    // cspSize. The + 1 in each step is the NUL that PackString counts in MaximumLength.
    PackedLayout layout;
    layout.domain = sizeof(KERB_CERTIFICATE_LOGON);
    layout.user = layout.domain + (account.domain.size() + 1) * sizeof(wchar_t);
    layout.pin = layout.user + (account.user.size() + 1) * sizeof(wchar_t);
    // The PIN is empty, so its NUL is all the room it takes.
    layout.csp = layout.pin + sizeof(wchar_t);
    layout.total = layout.csp + cspSize;
    return layout;
}

// Points a UNICODE_STRING at its text by offset and copies the text there;
// the NUL after it is already in place, the buffer being zero-filled.
void PackString(UNICODE_STRING& field, BYTE* base, size_t offset, const std::wstring& text) {
    // text must have passed FitsUnicodeString, or the casts below would cut its length without
    // notice.
    const size_t bytes = text.size() * sizeof(wchar_t);
    field.Length = static_cast<USHORT>(bytes);
    field.MaximumLength = static_cast<USHORT>(bytes + sizeof(wchar_t));
    // Holds a distance from base and not an address, so the block stays meaningful when it is
    // copied elsewhere. It must not be dereferenced in this form.
    field.Buffer = reinterpret_cast<PWSTR>(static_cast<ULONG_PTR>(offset));
    if (bytes != 0) std::memcpy(base + offset, text.data(), bytes);
}

BYTE* PackCertificateLogon(const LogonAccount& account, const std::vector<BYTE>& cspInfo,
                           const PackedLayout& layout) {
    // Released with CoTaskMemFree. Ownership passes to the caller of BuildCertificateLogon through
    // buf.
    BYTE* base = static_cast<BYTE*>(CoTaskMemAlloc(layout.total));
    if (!base) return nullptr;
    // Supplies the NULs that PackString does not write, and keeps old heap contents in the padding
    // from leaving with the credential.
    std::memset(base, 0, layout.total);

    auto* logon = reinterpret_cast<KERB_CERTIFICATE_LOGON*>(base);
    logon->MessageType = KerbCertificateLogon;
    PackString(logon->DomainName, base, layout.domain, account.domain);
    PackString(logon->UserName, base, layout.user, account.user);
    // Gives Length 0, MaximumLength 2 and an offset to a lone NUL. The card was armed beforehand,
    // so no PIN is sent with the logon.
    PackString(logon->Pin, base, layout.pin, std::wstring());
    logon->Flags = 0;
    logon->CspDataLength = static_cast<ULONG>(cspInfo.size());
    logon->CspData = reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(layout.csp));
    std::memcpy(base + layout.csp, cspInfo.data(), cspInfo.size());
    return base;
}

}  // namespace

void AppendCspString(std::vector<wchar_t>& pool, const std::wstring& text, ULONG& offset) {
    // Taken before the text is added, so it is the index of its first character. It counts wchar_t
    // units, unlike the byte offsets in PackedLayout.
    offset = static_cast<ULONG>(pool.size());
    pool.insert(pool.end(), text.begin(), text.end());
    pool.push_back(L'\0');
}

std::vector<BYTE> BuildCspInfo(const std::wstring& card, const std::wstring& reader,
                               const std::wstring& container, const std::wstring& csp) {
    KERB_SMARTCARD_CSP_INFO header{};
    // Two NULs come first, so no name has offset 0 and the first one starts at 2.
    std::vector<wchar_t> pool(2, L'\0');
    // With "Card", "Rdr", "K1" and "P" the offsets are 2, 7, 11 and 14 and the pool ends at 16
    // characters. That is 32 bytes, so dwCspInfoLen becomes 40 + 32 = 72.
    AppendCspString(pool, card, header.nCardNameOffset);
    AppendCspString(pool, reader, header.nReaderNameOffset);
    AppendCspString(pool, container, header.nContainerNameOffset);
    AppendCspString(pool, csp, header.nCSPNameOffset);

    const size_t poolOffset = offsetof(KERB_SMARTCARD_CSP_INFO, bBuffer);
    const size_t poolBytes = pool.size() * sizeof(wchar_t);
    header.dwCspInfoLen = static_cast<DWORD>(poolOffset + poolBytes);
    header.MessageType = 1;
    header.KeySpec = AT_KEYEXCHANGE;

    std::vector<BYTE> block(poolOffset + poolBytes, 0);
    // The header is copied after its offsets and length are filled in, and only up to bBuffer,
    // where the pool takes over.
    std::memcpy(block.data(), &header, poolOffset);
    std::memcpy(block.data() + poolOffset, pool.data(), poolBytes);
    return block;
}

HRESULT RetrieveAuthPackage(ULONG* authPackage) {
    HANDLE raw = nullptr;
    // HRESULT_FROM_NT turns STATUS_SUCCESS into 0x10000000 and not into S_OK, so this result and
    // the one returned below have to be tested with FAILED or SUCCEEDED, never compared with S_OK.
    HRESULT hr = HRESULT_FROM_NT(LsaConnectUntrusted(&raw));
    if (FAILED(hr)) return hr;  // nothing to deregister
    const seldorn::UniqueLsaHandle lsa(raw);

    // A writable array because the Buffer field of LSA_STRING is a pointer to non-const char.
    char kerberos[] = "Kerberos";
    LSA_STRING name;
    name.Buffer = kerberos;
    // Length leaves out the NUL and MaximumLength includes it: 8 letters, 9 bytes. Both must
    // change along with the name.
    name.Length = 8;
    name.MaximumLength = 9;
    ULONG package = 0;
    hr = HRESULT_FROM_NT(LsaLookupAuthenticationPackage(lsa.get(), &name, &package));
    // On failure the caller's value is left as it was.
    if (SUCCEEDED(hr)) *authPackage = package;
    return hr;
}

HRESULT BuildCertificateLogon(const std::wstring& domain, const std::wstring& user, BYTE** buf,
                              ULONG* size, ULONG* authPackage, std::wstring* err,
                              const std::wstring* preArmedUpn, const std::string& pinUtf8,
                              std::wstring* resolvedUpn, FidoTapState* tap,
                              const std::function<void()>* onTapped) {
    ClearOutputs(buf, size, authPackage, err);
    // An empty UPN counts as not pre-armed, so such a logon goes through the key touch.
    const bool preArmed = preArmedUpn && !preArmedUpn->empty();
    LogWrite(kSignInLogTag, "INFO",
             "sclogon: BuildCertificateLogon begin (user='%ls\\%ls', preArmed=%d, gate=%d, "
             "authPin=%d).",
             domain.c_str(), user.c_str(), preArmed ? 1 : 0, IsFidoGateOn() ? 1 : 0,
             pinUtf8.empty() ? 0 : 1);

    const std::wstring csp = ReadSmartCardSetting(kCspValue, kDefaultCspName);
    const std::wstring readerHint = ReadSmartCardSetting(kReaderValue, kDefaultReaderName);

    // Provisioning has already had its touch and armed the card, so neither the gate nor the key
    // is asked again on this path.
    if (preArmed) {
        AcceptPreArmedCard(*preArmedUpn, resolvedUpn);
    } else {
        const HRESULT hr =
            ArmByKeyTouch(domain, user, pinUtf8, tap, onTapped, resolvedUpn, err);
        if (FAILED(hr)) return hr;
    }

    CardFacts facts;
    HRESULT hr = DiscoverCard(readerHint, csp, facts, err);
    if (FAILED(hr)) return hr;
    // Runs before the credential is built, so a card that belongs to somebody else stops the logon
    // here with a sentence of its own.
    hr = CheckCardIdentity(resolvedUpn, facts, err);
    if (FAILED(hr)) return hr;

    // Held in a local until the credential exists, so that *authPackage stays 0 if a later step
    // fails.
    ULONG package = 0;
    hr = RetrieveAuthPackage(&package);
    if (FAILED(hr)) {
        LogWrite(kSignInLogTag, "ERROR", "sclogon: RetrieveAuthPackage(Kerberos) failed hr=0x%08X",
                 HrBits(hr));
        return Fail(err, hr, kLsaFailedText);
    }

    const std::vector<BYTE> cspInfo =
        BuildCspInfo(facts.card, facts.reader, facts.container, csp);

    const LogonAccount account = ChooseAccountName(domain, user, facts.upn, resolvedUpn);
    // Happens when the tile, the card and the key gave no name, and also for a UPN that begins
    // with the at sign, which splits into an empty user.
    if (account.user.empty()) {
        const std::wstring resolved = resolvedUpn ? *resolvedUpn : std::wstring();
        LogWrite(kSignInLogTag, "ERROR",
                 "sclogon: no account name for the logon buffer (tile='%ls\\%ls', certUpn='%ls', "
                 "resolved='%ls') - Kerberos would refuse it as unnamed.",
                 domain.c_str(), user.c_str(), facts.upn.c_str(), resolved.c_str());
        return Fail(err, kBadUserNameHr, kNoAccountText);
    }
    // The 16-bit counts cannot describe a longer name; cutting it would sign
    // in a different account name, so refuse instead.
    if (!FitsUnicodeString(account.domain) || !FitsUnicodeString(account.user)) {
        LogWrite(kSignInLogTag, "ERROR",
                 "sclogon: account name too long for the logon buffer (domain %llu, user %llu "
                 "characters; at most %llu each) - refusing rather than cutting it.",
                 Count(account.domain.size()),
                 Count(account.user.size()),
                 Count(kMaxLogonNameChars));
        return Fail(err, kBadUserNameHr, kNameTooLongText);
    }

    // Comes after the length checks, which PackString relies on for its 16-bit counts.
    const PackedLayout layout = LayoutFor(account, cspInfo.size());
    BYTE* credential = PackCertificateLogon(account, cspInfo, layout);
    // The last step that can fail. The outputs are set together after it, so the caller gets
    // either a complete credential or none.
    if (!credential) return Fail(err, E_OUTOFMEMORY, kOutOfMemoryText);
    *buf = credential;
    *size = static_cast<ULONG>(layout.total);
    *authPackage = package;

    LogWrite(kSignInLogTag, "INFO",
             "sclogon: built KERB_CERTIFICATE_LOGON (%llu bytes, domOff=%llu userOff=%llu "
             "pinOff=%llu cspOff=%llu) for '%ls\\%ls' -> AP %lu",
             Count(layout.total),
             Count(layout.domain),
             Count(layout.user),
             Count(layout.pin),
             Count(layout.csp), account.domain.c_str(),
             account.user.c_str(), package);
    return S_OK;
}
