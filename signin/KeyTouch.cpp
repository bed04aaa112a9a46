/*
 * Runs one security-key touch from start to end and leaves the result in the caller's tap record.
 * FidoPinBegin drives it: the settings give the server and relying party, RequestChallenge gets a
 * nonce and a challenge hash from the card service, CheckChallengeValues decodes the hash, and
 * TakeAssertion runs the key over it and reads the credentials through ReadStatement. The server
 * filter then works on that list, and only after it succeeds are the remaining tap fields filled.
 * A failing step ends the run with its error code, while a single unreadable credential is merely
 * skipped.
 */
#include "KeyTouch.h"

#include <SecureWipe.h>
#include <UniqueHandle.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "AccountFilter.h"
#include "AmbrelProtocol.h"
#include "CardService.h"
#include "Json.h"
#include "Log.h"
#include "SignInLog.h"
#include "Plixora.h"
#include "Settings.h"

namespace {

constexpr DWORD kChallengeReadTimeoutMs = 30000;
constexpr size_t kChallengeBytes = 32;
// Tested as a bit, not as a value: flags of 0x05 pass because 0x05 & 0x04 is 0x04, while 0x01
// (touched, but no PIN or biometric) gives 0.
constexpr std::uint8_t kUserVerifiedFlag = 0x04;
// The CTAP2 status for "PIN required". The key does not return it here; TakeAssertion uses it to
// pick the error text when the touch came back without user verification.
constexpr std::int32_t kCtapPinRequired = 0x36;

// Capacities handed to prov_assert_hmac_get, which takes each as the upper limit of what it may
// write. The name capacity includes the terminating NUL, so at most 511 bytes of a name are kept.
constexpr size_t kCredentialIdCapacity = 256;
constexpr size_t kAuthenticatorDataCapacity = 2048;
constexpr size_t kSignatureCapacity = 512;
constexpr size_t kHmacSecretCapacity = 32;
constexpr size_t kNameCapacity = 512;

// The library's text for a code, never NULL.
const char* LibraryText(std::int32_t rc) {
    const char* text = prov_strerr(rc);
    return text ? text : "";
}

// Null is the empty state, matching the library's rule that a failed begin leaves nothing to free.
// The result of the free call is dropped because a destructor has no one to report it to.
struct AssertionTraits {
    static void* invalid() noexcept { return nullptr; }
    static bool valid(void* h) noexcept { return h != nullptr; }
    static void close(void* h) noexcept { prov_assert_hmac_free(h); }
};
using UniqueAssertion = seldorn::Unique<void*, AssertionTraits>;

// The challenge reply's texts exactly as received.
struct Challenge {
    std::string nonce;
    std::string cdh;
    std::wstring replyRpId;  // empty when the reply named none
};

// Checks in order: refusal, nonce, hash, then the optional rpId. On failure challenge may be half
// filled, for example with a nonce but no cdh, so callers must not use it then.
HRESULT ReadChallengeReply(const std::string& reply, Challenge& challenge, std::wstring& error) {
    if (!ReplyOkTwoWay(reply)) {
        error = ReplyErrorText(reply, L"the enrollment server did not issue a challenge");
        LogWrite(kSignInLogTag, "WARN", "ambrelctl: provchallenge refused (%ls)", error.c_str());
        return E_ACCESSDENIED;
    }
    if (!ReplyRequiredString(reply, "nonce", challenge.nonce)) {
        error = L"the enrollment server returned no challenge nonce";
        return E_FAIL;
    }
    if (!ReplyRequiredString(reply, "cdh", challenge.cdh)) {
        error = L"the sign-in service on this PC is out of date — contact IT to update it";
        LogWrite(kSignInLogTag, "ERROR",
                 "ambrelctl: provchallenge returned no 'cdh' - the service predates CSR binding.");
        return E_FAIL;
    }
    std::string rpId;
    // A missing rpId is no error: replyRpId stays empty and FidoPinBegin falls back to the
    // configured one.
    if (ReplyRequiredString(reply, "rpId", rpId)) challenge.replyRpId = Utf8ToUtf16(rpId);
    return S_OK;
}

// Sends the configured rpId even when it is empty. A failed exchange returns its own code before
// the reply is looked at; a refusal inside a delivered reply becomes E_ACCESSDENIED in
// ReadChallengeReply.
HRESULT RequestChallenge(const FidoPinSettings& settings, Challenge& challenge,
                         std::wstring& error) {
    CardServiceRequest request(kAmbrelCmdProvChallenge);
    request.AddWide("server", settings.serverUrl);
    request.AddWide("rp", settings.rpId);
    request.AddBool("insecureTls", settings.insecureTls);
    std::string reply;
    const HRESULT hr = CardServiceTransact(request.Finish(), reply, kChallengeReadTimeoutMs, error);
    if (FAILED(hr)) return hr;
    return ReadChallengeReply(reply, challenge, error);
}

// The decoded length of a base64 text, 0 when it does not decode.
size_t DecodedLength(const std::string& text, std::vector<std::uint8_t>& bytes) {
    return Base64Decode(text, bytes) ? bytes.size() : 0;
}

// On S_OK hash holds the 32 decoded bytes of cdh that the key will be given. The decoded nonce is
// only measured and then dropped, since the tap record carries both values on as text.
HRESULT CheckChallengeValues(const Challenge& challenge, std::vector<std::uint8_t>& hash,
                             std::wstring& error) {
    std::vector<std::uint8_t> nonce;
    if (DecodedLength(challenge.nonce, nonce) != kChallengeBytes) {
        LogWrite(kSignInLogTag, "ERROR", "fidopin(begin): challenge returned no usable 32-byte nonce");
        error = L"the card service returned an invalid sign-in challenge — try again";
        return E_FAIL;
    }
    // The length must be exact because prov_assert_hmac_begin takes a bare pointer and reads 32
    // bytes from it; a shorter buffer would be read past its end.
    const size_t hashLength = DecodedLength(challenge.cdh, hash);
    if (hashLength != kChallengeBytes) {
        LogWrite(kSignInLogTag, "ERROR",
                 "fidopin(begin): the challenge hash is unusable (%llu bytes, need %llu)",
                 Count(hashLength), Count(kChallengeBytes));
        error = L"the card service returned an invalid challenge hash — try again";
        return E_FAIL;
    }
    return S_OK;
}

// A byte buffer cut to the length the library reported (never past its
// capacity); any bytes beyond it are zeroed first.
void CutToLength(std::vector<std::uint8_t>& buffer, std::uint64_t length) {
    // With a 32-byte buffer, a reported 20 keeps 20 and zeroes the last 12, while a reported 40
    // keeps all 32 and zeroes nothing. The zeroing must precede the resize, which shrinks the
    // vector without clearing the bytes it drops.
    const size_t kept = static_cast<size_t>(std::min<std::uint64_t>(length, buffer.size()));
    seldorn::SecureWipe(buffer.data() + kept, buffer.size() - kept);
    buffer.resize(kept);
}

// Reads statement i into statements; an unreadable one is skipped.
void ReadStatement(void* assertion, std::uint64_t i, std::vector<FidoStatement>& statements) {
    std::vector<std::uint8_t> credentialId(kCredentialIdCapacity);
    std::vector<std::uint8_t> authenticatorData(kAuthenticatorDataCapacity);
    std::vector<std::uint8_t> signature(kSignatureCapacity);
    std::vector<std::uint8_t> hmacSecret(kHmacSecretCapacity);
    std::array<char, kNameCapacity> userName{};
    std::array<char, kNameCapacity> displayName{};
    // In-out values: the library reads each as a capacity and overwrites it with the length
    // written, so they must be set afresh for every statement.
    std::uint64_t credentialIdLength = credentialId.size();
    std::uint64_t authenticatorDataLength = authenticatorData.size();
    std::uint64_t signatureLength = signature.size();
    std::uint64_t hmacSecretLength = hmacSecret.size();
    std::uint64_t userNameCapacity = userName.size();
    std::uint64_t displayNameCapacity = displayName.size();

    const std::int32_t rc = prov_assert_hmac_get(
        assertion, i, credentialId.data(), &credentialIdLength, authenticatorData.data(),
        &authenticatorDataLength, signature.data(), &signatureLength, hmacSecret.data(),
        &hmacSecretLength, userName.data(), &userNameCapacity, displayName.data(),
        &displayNameCapacity);
    if (rc != 0) {
        LogWrite(kSignInLogTag, "WARN", "fidopin(%s): statement %llu unusable rc=%d (%s) - skipping it.",
                 "begin", Count(i), rc, LibraryText(rc));
        // The library may have written part of the secret before it failed, so the whole buffer is
        // zeroed, whatever length came back.
        seldorn::SecureWipe(hmacSecret.data(), hmacSecret.size());
        return;
    }
    // Guarantees a terminator inside each array before the texts are read as C strings below, even
    // if the library filled all 512 bytes.
    userName.back() = '\0';
    displayName.back() = '\0';

    FidoStatement statement;
    // The statement's destructor does not zero: until the list holds it, the
    // output is zeroed here if anything below throws.
    seldorn::WipeOnExit wipeStatement(statement.hmacSecret);
    CutToLength(credentialId, credentialIdLength);
    CutToLength(authenticatorData, authenticatorDataLength);
    CutToLength(signature, signatureLength);
    CutToLength(hmacSecret, hmacSecretLength);
    statement.credentialId = std::move(credentialId);
    statement.authenticatorData = std::move(authenticatorData);
    statement.signature = std::move(signature);
    // Moving a vector hands over its memory block, so no second copy of the secret is left behind.
    // It comes before the name conversions because those can throw, and from here on wipeStatement
    // covers the secret.
    statement.hmacSecret = std::move(hmacSecret);
    statement.userName = WideFromUtf8Buffer(userName.data());
    statement.displayName = WideFromUtf8Buffer(displayName.data());
    LogWrite(kSignInLogTag, "INFO", "fidopin(%s): statement %llu cred=%s hmac-fp=%s", "begin",
             Count(i), HexUpper(statement.credentialId).c_str(),
             HmacFingerprint(statement.hmacSecret).c_str());
    statements.push_back(std::move(statement));
}

// One assertion over the hash; its usable statements are appended in the
// key's order. libraryCount receives the count the library gave.
HRESULT TakeAssertion(const std::wstring& rpId, const std::vector<std::uint8_t>& hash,
                      const std::string& pin, std::vector<FidoStatement>& statements,
                      std::uint64_t& libraryCount, std::wstring& error) {
    const std::string rpIdUtf8 = Utf16ToUtf8(rpId);
    UniqueAssertion assertion;
    libraryCount = 0;
    // The three zeros are the reserved arguments. An empty PIN is passed as NULL, which the
    // library takes as "none given"; an empty string would count as a PIN.
    const std::int32_t rc =
        prov_assert_hmac_begin(rpIdUtf8.c_str(), 0, 0, 0, hash.data(),
                               pin.empty() ? nullptr : pin.c_str(), assertion.put(), &libraryCount);
    if (rc != 0) {
        assertion.release();  // nothing to free on failure
        LogWrite(kSignInLogTag, "ERROR", "fidopin(%s): prov_assert_hmac_begin rc=%d (%s)", "begin", rc,
                 LibraryText(rc));
        error = FidoErrorText(rc);
        return E_ACCESSDENIED;
    }

    std::uint8_t flags = 0;
    // Only statement 0 is asked, since all statements come from the same touch. If the call itself
    // fails, the run is refused as well, so no secret is read without proof of user verification.
    if (prov_assert_hmac_flags(assertion.get(), 0, &flags) != 0 || !(flags & kUserVerifiedFlag)) {
        LogWrite(kSignInLogTag, "ERROR",
                 "fidopin(%s): the key answered WITHOUT user verification (authdata "
                 "flags=0x%02X) - its hmac-secret cannot open this PC's card. Asking for the "
                 "key's PIN.",
                 "begin", static_cast<unsigned int>(flags));
        error = FidoErrorText(kCtapPinRequired);
        return E_ACCESSDENIED;
    }

    for (std::uint64_t i = 0; i < libraryCount; ++i) ReadStatement(assertion.get(), i, statements);
    return S_OK;
}

}  // namespace

HRESULT FidoPinBegin(FidoTapState& tap, std::wstring& error, const std::string& pin) {
    // Must come first: ReadStatement appends to tap.statements, so entries of an earlier touch
    // would otherwise mix with the new ones.
    WipeTapState(tap);
    error.clear();

    FidoPinSettings settings;
    // Fails only when the registry key does not open. Missing values inside it arrive as empty
    // strings or false and do not stop the run here.
    if (!ReadFidoPinSettings(settings)) {
        error = L"this PC is not set up for security-key sign-in — contact IT";
        return E_FAIL;
    }
    if (settings.rpId.empty())
        LogWrite(kSignInLogTag, "WARN",
                 "fidopin(begin): FidoRpId is empty - relying on the service's default rpId.");

    Challenge challenge;
    HRESULT hr = RequestChallenge(settings, challenge, error);
    if (FAILED(hr)) {
        LogWrite(kSignInLogTag, "ERROR", "fidopin(begin): challenge failed (%ls)", error.c_str());
        return hr;
    }
    LogWrite(kSignInLogTag, "INFO",
             "ambrelctl: enrollment challenge relayed (rpId='%ls'); the tap signs the bound "
             "challenge, not the nonce.",
             challenge.replyRpId.c_str());
    // The reply's rpId wins over the configured one. This is a reference into one of two locals,
    // so both must stay alive and unmoved until tap.rpId is assigned.
    const std::wstring& rpId = challenge.replyRpId.empty() ? settings.rpId : challenge.replyRpId;

    std::vector<std::uint8_t> hash;
    hr = CheckChallengeValues(challenge, hash, error);
    if (FAILED(hr)) return hr;

    std::uint64_t libraryCount = 0;
    hr = TakeAssertion(rpId, hash, pin, tap.statements, libraryCount, error);
    if (FAILED(hr)) return hr;
    // Reached both when the key holds no credential and when every read failed. The logged count
    // tells them apart: 0 in the first case, for example 3 in the second.
    if (tap.statements.empty()) {
        LogWrite(kSignInLogTag, "ERROR", "fidopin(%s): the key answered with %llu credential(s), none usable.",
                 "begin", Count(libraryCount));
        error = L"this security key has no sign-in credential for this PC — it may need to be "
                L"enrolled again";
        return E_ACCESSDENIED;
    }
    LogWrite(kSignInLogTag, "INFO", "fidopin(%s): one tap yielded %llu usable account(s) on this key.",
             "begin", Count(tap.statements.size()));

    hr = FilterStatementsByServer(settings.serverUrl, settings.insecureTls, tap.statements, error);
    if (FAILED(hr)) return hr;

    // Set only after every step that can refuse the touch. The nonce and cdh are stored as the
    // base64 text received, not as decoded bytes, and valid is raised last.
    tap.serverUrl = settings.serverUrl;
    tap.rpId = rpId;
    tap.insecureTls = settings.insecureTls;
    tap.nonce = std::move(challenge.nonce);
    tap.cdh = std::move(challenge.cdh);
    tap.index = 0;
    tap.valid = true;
    return S_OK;
}
