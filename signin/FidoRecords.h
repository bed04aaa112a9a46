#pragma once
// The records of one security-key touch and the small helpers around them:
// base64 for card-service messages, UTF-8 names, log-safe renderings of
// credential ids and hmac-secret outputs, and the user sentences for
// library result codes and card-service refusals.

#include <cstdint>
#include <string>
#include <vector>

// One credential the key answered with. Moved, never copied; a move leaves
// the source empty. The destructor does not zero hmacSecret: whoever drops a
// statement wipes it first.
struct FidoStatement {
    std::wstring userName;
    std::wstring displayName;
    std::vector<std::uint8_t> credentialId;       // at most 256 bytes
    std::vector<std::uint8_t> authenticatorData;  // at most 2048 bytes
    std::vector<std::uint8_t> signature;          // at most 512 bytes
    std::vector<std::uint8_t> hmacSecret;         // at most 32 bytes; a secret

    FidoStatement() = default;
    ~FidoStatement() = default;
    FidoStatement(FidoStatement&& other) noexcept;
    // Zeroes this statement's hmacSecret before taking the other's.
    FidoStatement& operator=(FidoStatement&& other) noexcept;
    FidoStatement(const FidoStatement&) = delete;
    FidoStatement& operator=(const FidoStatement&) = delete;
};

// The result of one key touch; single use. The destructor wipes it first.
struct FidoTapState {
    std::wstring serverUrl;  // raw "FidoServerUrl" setting, possibly empty
    std::wstring rpId;       // effective relying-party id, possibly empty
    bool insecureTls = false;
    std::string nonce;  // base64 text exactly as the card service sent it
    std::string cdh;    // client-data hash, base64 text as received
    std::vector<FidoStatement> statements;
    std::uint64_t index = 0;  // the statement to submit
    bool valid = false;       // neither submitted nor abandoned yet

    FidoTapState() = default;
    ~FidoTapState();
    FidoTapState(const FidoTapState&) = delete;
    FidoTapState& operator=(const FidoTapState&) = delete;
};

// Zeroes every hmacSecret, drops the statements, zeroes and empties nonce and
// cdh, sets index 0 and valid false. serverUrl, rpId and insecureTls stay.
void WipeTapState(FidoTapState& tap);

// Standard alphabet with padding, one line. Empty on failure.
std::string Base64Encode(const std::uint8_t* data, std::uint32_t length);

// False for an empty or non-base64 text. out is untouched when the size pass
// fails; its contents are not to be used after a false answer.
bool Base64Decode(const std::string& text, std::vector<std::uint8_t>& out);

// Empty for NULL, an empty text or a failing conversion.
std::wstring WideFromUtf8Buffer(const char* text);

// Two uppercase hexadecimal digits per byte, no separators.
std::string HexUpper(const std::vector<std::uint8_t>& bytes);

// First 8 bytes of the SHA-256 digest as 16 uppercase hexadecimal digits, or
// "(unavailable)" for empty input or a hashing failure.
std::string HmacFingerprint(const std::vector<std::uint8_t>& bytes);

// The user sentence for a result code of the FIDO access library.
std::wstring FidoErrorText(std::int32_t rc);

// Weight (0 to 5) and user sentence of a card-service refusal status code,
// compared exactly.
std::int32_t ServerReasonRank(const std::wstring& code);
std::wstring ServerReasonText(const std::wstring& code);
