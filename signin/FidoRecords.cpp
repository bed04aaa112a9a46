/*
 * Holds the answers of one security-key touch, keeps their secrets from outliving their use, and
 * turns bytes and codes into text. Statements change owner by move, and WipeTapState ends a tap's
 * life whether it is called directly or by the destructor. The encoders and converters ask Windows
 * for a size first and then fill a buffer of that size, answering with an empty text or false on
 * failure. Result codes and card-service refusals are looked up in constant tables, each with a
 * fallback sentence for codes it does not list.
 */
#include "FidoRecords.h"

#include <windows.h>
#include <wincrypt.h>
#include <bcrypt.h>

#include <utility>

#include "Plixora.h"
#include "SecureWipe.h"

// mingw-w64's bcrypt.h lacks the SHA-256 pseudo-handle.
#ifndef BCRYPT_SHA256_ALG_HANDLE
#define BCRYPT_SHA256_ALG_HANDLE ((BCRYPT_ALG_HANDLE)0x00000041)
#endif

namespace {

// A moved-from string is valid but its content is unspecified, and a short one may keep its
// characters in place. Clearing each member makes the source reliably empty after a move.
void EmptyStatement(FidoStatement& s) noexcept {
    s.userName.clear();
    s.displayName.clear();
    s.credentialId.clear();
    s.authenticatorData.clear();
    s.signature.clear();
    s.hmacSecret.clear();
}

// The high four bits come first, so byte 0xA7 gives "A7". With count 0 the pointer is not read, so
// the null data() of an empty vector is acceptable.
std::string HexOf(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

// The parentheses keep this text from being mistaken for a fingerprint, which consists of
// hexadecimal digits alone.
constexpr char kFingerprintUnavailable[] = "(unavailable)";

constexpr wchar_t kCouldNotTalk[] =
    L"could not talk to the security key — take it off the reader, lay it back flat, and try again";
constexpr wchar_t kCannotSignInHere[] =
    L"this security key's credential cannot sign in here — register the key again";
constexpr wchar_t kCancelled[] = L"the security key cancelled the sign-in — tap it again to continue";
constexpr wchar_t kNotRegistered[] = L"this security key is not registered for sign-in on this PC";
constexpr wchar_t kNotTouched[] = L"the key was not touched in time — tap your security key and try again";
constexpr wchar_t kNoKey[] = L"no security key found — insert or tap your key and try again";
constexpr wchar_t kWrongPin[] = L"incorrect PIN — check your security key's PIN and try again";
constexpr wchar_t kPinBlocked[] =
    L"this security key is locked after too many incorrect PIN attempts — it has to be reset and "
    L"registered again";
constexpr wchar_t kWouldNotAccept[] =
    L"the security key would not accept the sign-in — take it off the reader, put it back, and try again";
constexpr wchar_t kPinAuthBlocked[] =
    L"the security key stopped accepting its PIN — take it off the reader, put it back, and try again";
constexpr wchar_t kNoPinSet[] = L"this security key has no PIN set — it may have been reset; register it again";
constexpr wchar_t kPinRequired[] =
    L"enter your security key's PIN — the key has to verify you before it can sign you in";
constexpr wchar_t kPinPolicy[] = L"this security key's PIN does not meet its policy — change the PIN on the key";
constexpr wchar_t kSignInFailed[] = L"security-key sign-in failed";

// One row of the result-code table. The sentence points at a literal with static lifetime, so rows
// need no cleanup.
struct CodeSentence {
    std::int32_t rc;
    const wchar_t* sentence;
};

// Negative codes are the library's own; positive ones CTAP2 status codes.
constexpr CodeSentence kFidoSentences[] = {
    {-4, kCouldNotTalk},     {-3, kCouldNotTalk},    {-2, kCouldNotTalk},
    {-1, kCouldNotTalk},     {0x01, kCouldNotTalk},      // INVALID_COMMAND
    {0x16, kCannotSignInHere},                           // UNSUPPORTED_EXTENSION
    {0x27, kCancelled},      {0x2D, kCancelled},         // OPERATION_DENIED, KEEPALIVE_CANCEL
    {0x2E, kNotRegistered},                              // NO_CREDENTIALS
    {0x2F, kNotTouched},     {0x3A, kNotTouched},    {0x3B, kNotTouched},  // timeouts, UP_REQUIRED
    {0x30, kNoKey},                                      // NOT_ALLOWED
    {0x31, kWrongPin},                                   // PIN_INVALID
    {0x32, kPinBlocked},     {0x3C, kPinBlocked},        // PIN_BLOCKED, UV_BLOCKED
    {0x33, kWouldNotAccept}, {0x3F, kWouldNotAccept},    // PIN_AUTH_INVALID, UV_INVALID
    {0x34, kPinAuthBlocked},                             // PIN_AUTH_BLOCKED
    {0x35, kNoPinSet},                                   // PIN_NOT_SET
    {0x36, kPinRequired},                                // PIN_REQUIRED
    {0x37, kPinPolicy},                                  // PIN_POLICY_VIOLATION
};

// One row of the refusal table. The ranks differ from row to row, so of two listed codes one
// outweighs the other: NoHmacSecret (5) beats UnknownCredential (1).
struct ServerReason {
    const wchar_t* code;
    std::int32_t rank;
    const wchar_t* sentence;
};

// These join reason and advice with a plain hyphen, unlike the table above.
constexpr ServerReason kServerReasons[] = {
    {L"NoHmacSecret", 5,
     L"this security key's passkey was not registered for Windows sign-in - register it again with "
     L"PRF/hmac-secret enabled"},
    {L"UnsupportedKeyAlgorithm", 4,
     L"this security key's passkey does not use the algorithm Windows sign-in requires - register it "
     L"again for logon"},
    {L"NoActiveDirectoryDomain", 3,
     L"this security key is not linked to a domain account - ask your administrator to link it"},
    {L"AmbiguousCredential", 2,
     L"this security key is registered to more than one account on the server - ask your "
     L"administrator to resolve it"},
    {L"UnknownCredential", 1,
     L"this security key is not registered on this sign-in server (or it has been revoked)"},
};
// Rank 0 lies below each listed reason, so an unlisted code does not outweigh a listed one.
constexpr ServerReason kUnknownServerReason = {L"", 0, L"this security key cannot sign in on this PC"};

// The reference points into constant static storage and stays valid after the call. An empty code
// matches no row and gets the fallback.
const ServerReason& FindServerReason(const std::wstring& code) {
    for (const ServerReason& reason : kServerReasons) {
        if (code == reason.code) return reason;
    }
    return kUnknownServerReason;
}

// Each byte becomes the wide character of the same value (no code page).
std::wstring WidenBytes(const char* text) {
    std::wstring wide;
    // The step through unsigned char prevents sign extension where char is signed: byte 0xE9
    // becomes 0x00E9 and not 0xFFE9.
    for (; *text; ++text) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*text)));
    return wide;
}

}  // namespace

// Moving a vector hands over its buffer, so the hmacSecret bytes get a new owner without a second
// copy staying behind in memory.
FidoStatement::FidoStatement(FidoStatement&& other) noexcept
    : userName(std::move(other.userName)),
      displayName(std::move(other.displayName)),
      credentialId(std::move(other.credentialId)),
      authenticatorData(std::move(other.authenticatorData)),
      signature(std::move(other.signature)),
      hmacSecret(std::move(other.hmacSecret)) {
    EmptyStatement(other);
}

FidoStatement& FidoStatement::operator=(FidoStatement&& other) noexcept {
    // Without this test a self-move would wipe the statement's own secret and then empty its other
    // members.
    if (this != &other) {
        // The old output is dropped here, so it is zeroed first.
        seldorn::SecureWipe(hmacSecret);
        userName = std::move(other.userName);
        displayName = std::move(other.displayName);
        credentialId = std::move(other.credentialId);
        authenticatorData = std::move(other.authenticatorData);
        signature = std::move(other.signature);
        hmacSecret = std::move(other.hmacSecret);
        // Runs after the last member is taken; any earlier and it would discard data still to be
        // moved.
        EmptyStatement(other);
    }
    return *this;
}

// After the wipe the members are destroyed in reverse order of declaration:
// statements, cdh, nonce, rpId, serverUrl.
FidoTapState::~FidoTapState() { WipeTapState(*this); }

// Can be called again on a tap that is already wiped, which happens when the destructor follows an
// explicit call: the loop then has no statements to visit and the other steps leave the same
// state.
void WipeTapState(FidoTapState& tap) {
    for (FidoStatement& statement : tap.statements) seldorn::SecureWipe(statement.hmacSecret);
    // Has to follow the loop above, because destroying a statement frees its hmacSecret buffer
    // without zeroing it.
    tap.statements.clear();
    seldorn::SecureWipe(tap.nonce);
    seldorn::SecureWipe(tap.cdh);
    tap.index = 0;
    tap.valid = false;
}

// The size pass counts the closing NUL and the second pass does not. For 3 input bytes the first
// count is 5, the text is made 5 long, and the second call reports 4.
std::string Base64Encode(const std::uint8_t* data, std::uint32_t length) {
    constexpr DWORD kFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD count = 0;
    if (!CryptBinaryToStringA(data, length, kFlags, nullptr, &count) || count == 0) return {};
    std::string text(count, '\0');
    if (!CryptBinaryToStringA(data, length, kFlags, &text[0], &count)) {
        // The text may hold part of an hmac-secret output.
        seldorn::SecureWipe(text);
        return {};
    }
    // Cuts off the slot that held the NUL, which would otherwise remain as a character of the
    // string.
    text.resize(count);
    return text;
}

// The first call checks the text and measures the result without writing; the second decodes into
// the resized buffer. "TWFu" measures 3 bytes, so out becomes 3 long.
bool Base64Decode(const std::string& text, std::vector<std::uint8_t>& out) {
    const DWORD length = static_cast<DWORD>(text.size());
    DWORD count = 0;
    if (!CryptStringToBinaryA(text.c_str(), length, CRYPT_STRING_BASE64, nullptr, &count, nullptr,
                              nullptr) ||
        count == 0) {
        return false;
    }
    out.resize(count);
    return CryptStringToBinaryA(text.c_str(), length, CRYPT_STRING_BASE64, out.data(), &count,
                                nullptr, nullptr) != FALSE;
}

// The length -1 makes Windows read up to the NUL and count it too. "Zoë" is 4 bytes of UTF-8 and
// gives count 4, hence a string of 3 characters. With flags 0, malformed bytes turn into U+FFFD
// and do not fail the call.
std::wstring WideFromUtf8Buffer(const char* text) {
    if (text == nullptr || *text == '\0') return {};
    const int count = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    // A count of 1 is the terminator alone, and 0 is a failed conversion.
    if (count <= 1) return {};
    std::wstring wide(static_cast<std::size_t>(count - 1), L'\0');
    // The terminator lands on the string's own terminator slot.
    if (MultiByteToWideChar(CP_UTF8, 0, text, -1, &wide[0], count) == 0) return {};
    return wide;
}

std::string HexUpper(const std::vector<std::uint8_t>& bytes) { return HexOf(bytes.data(), bytes.size()); }

// Lets two log lines be compared for the same hmac-secret output without writing the output
// itself, since the digest does not reveal its input.
std::string HmacFingerprint(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return kFingerprintUnavailable;
    UCHAR digest[32] = {};
    // BCryptHash declares its input as non-const but only reads it, hence the cast. The null, 0
    // pair means no HMAC key, so this is a plain SHA-256.
    const NTSTATUS status =
        BCryptHash(BCRYPT_SHA256_ALG_HANDLE, nullptr, 0, const_cast<PUCHAR>(bytes.data()),
                   static_cast<ULONG>(bytes.size()), digest, sizeof digest);
    if (!BCRYPT_SUCCESS(status)) return kFingerprintUnavailable;
    return HexOf(digest, 8);
}

// The table wins over the library's own text. A code without a row, such as 0, gets the general
// sentence with the library's description in parentheses.
std::wstring FidoErrorText(std::int32_t rc) {
    for (const CodeSentence& row : kFidoSentences) {
        if (row.rc == rc) return row.sentence;
    }
    std::wstring sentence = kSignInFailed;
    const char* detail = prov_strerr(rc);
    // A null or empty description leaves the general sentence bare, without an empty pair of
    // parentheses.
    if (detail != nullptr && detail[0] != '\0') sentence += L" (" + WidenBytes(detail) + L")";
    return sentence;
}

// Uses the same lookup as ServerReasonText, so weight and sentence for one code come from the same
// row.
std::int32_t ServerReasonRank(const std::wstring& code) { return FindServerReason(code).rank; }

std::wstring ServerReasonText(const std::wstring& code) { return FindServerReason(code).sentence; }
