/*
 * Turns one touch of the security key into an armed card by choosing one of the touch's
 * statements, sending it to the card service and reading the reply. FidoPinArm runs the whole
 * path: FidoPinBegin fills the tap state, ChooseStatement picks an index by the tile's account
 * name, and FidoPinComplete submits that statement. FidoPinComplete also works alone for a caller
 * that has its own index. It wipes the tap state on success and on failure alike, so another try
 * needs a new touch.
 */
#include "Arming.h"

#include <SecureWipe.h>

#include "AmbrelProtocol.h"
#include "CardService.h"
#include "Json.h"
#include "KeyTouch.h"
#include "Log.h"
#include "SignInLog.h"

namespace {

constexpr DWORD kArmReadTimeoutMs = 120000;

// The answers of MatchTileAccount. Only kMatchFound comes with a meaningful index; the other two
// leave it at 0.
constexpr std::int32_t kMatchFound = 0;
constexpr std::int32_t kMatchNone = 1;
constexpr std::int32_t kMatchUndecided = 2;

// A base64 text that is one piece of a request line; zeroed when dropped.
class EncodedPiece {
public:
    explicit EncodedPiece(const std::vector<std::uint8_t>& bytes)
        : text_(Base64Encode(bytes.data(), static_cast<std::uint32_t>(bytes.size()))) {}
    ~EncodedPiece() { seldorn::SecureWipe(text_); }
    EncodedPiece(const EncodedPiece&) = delete;
    EncodedPiece& operator=(const EncodedPiece&) = delete;
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

HRESULT ReadArmReply(const std::string& reply, FidoArmResult& local, std::wstring& error) {
    const ReplyVerdict verdict = ReplyOkThreeWay(reply);
    if (verdict == ReplyVerdict::Invalid) {
        error = L"the card service gave an invalid answer while signing you in — try again";
        return E_FAIL;
    }
    std::string upn;
    // Read before the verdict is acted on, so a refused reply can still tell the caller which
    // account it was about.
    if (ReplyRequiredString(reply, "upn", upn)) local.upn = Utf8ToUtf16(upn);

    if (verdict == ReplyVerdict::Refused) {
        error = ReplyErrorText(reply, L"the security key was not authorized");
        LogWrite(kSignInLogTag, "WARN", "ambrelctl: arm refused (%ls)", error.c_str());
        return E_ACCESSDENIED;
    }
    JsonGetBool(reply, "cardSwapped", local.cardSwapped);
    JsonGetBool(reply, "didProvision", local.didProvision);
    // An accepted reply without a name counts as a failure, because the caller could not tell
    // whose card was armed.
    if (local.upn.empty()) {
        LogWrite(kSignInLogTag, "ERROR", "ambrelctl: the card service armed a card but named no account.");
        error = L"the card service did not say which account it signed in";
        return E_FAIL;
    }
    LogWrite(kSignInLogTag, "INFO", "ambrelctl: card ARMED (upn='%ls', cardSwapped=%d, didProvision=%d).",
             local.upn.c_str(), local.cardSwapped ? 1 : 0, local.didProvision ? 1 : 0);
    return S_OK;
}

// Sends "armorprovision" for one statement of the touch and reads the reply.
HRESULT SubmitStatement(const FidoTapState& tap, const FidoStatement& statement,
                        FidoArmResult& local, std::wstring& error) {
    // The encoded pieces are declared before the request, so they outlive it and are zeroed on
    // every return, including a failed exchange.
    const EncodedPiece authValue(statement.hmacSecret);
    const EncodedPiece signature(statement.signature);
    const EncodedPiece authData(statement.authenticatorData);
    const EncodedPiece credId(statement.credentialId);

    CardServiceRequest request(kAmbrelCmdArmOrProvision);
    request.AddWide("server", tap.serverUrl);
    request.AddWide("rp", tap.rpId);
    request.AddBool("insecureTls", tap.insecureTls);
    request.AddUtf8("nonce", tap.nonce);
    request.AddUtf8("cdh", tap.cdh);
    request.AddUtf8("credId", credId.text());
    request.AddUtf8("authData", authData.text());
    request.AddUtf8("signature", signature.text());
    request.AddUtf8("authValue", authValue.text());

    std::string reply;
    const HRESULT hr = CardServiceTransact(request.Finish(), reply, kArmReadTimeoutMs, error);
    if (FAILED(hr)) return hr;
    return ReadArmReply(reply, local, error);
}

bool NamesAccount(const FidoStatement& statement, const std::wstring& tileAccount) {
    if (statement.userName.empty()) return false;
    if (AccountNamesEqual(statement.userName, tileAccount)) return true;
    const std::wstring statementLeaf = AccountLeafName(statement.userName);
    const std::wstring tileLeaf = AccountLeafName(tileAccount);
    return !statementLeaf.empty() && !tileLeaf.empty() && AccountNamesEqual(statementLeaf, tileLeaf);
}

// The statement index FidoPinArm submits, or a failure when the key's
// accounts all belong to someone else.
HRESULT ChooseStatement(const FidoTapState& tap, const std::wstring& tileAccount,
                        std::uint64_t& index, std::wstring& error) {
    index = 0;
    const size_t count = tap.statements.size();
    // A single statement is submitted without comparing names. With none at all the index stays 0,
    // and FidoPinComplete rejects it as out of range.
    if (count <= 1) return S_OK;
    switch (MatchTileAccount(tap.statements, tileAccount, index)) {
    case kMatchFound:
        LogWrite(kSignInLogTag, "INFO",
                 "fidopin(arm): this key holds %llu accounts that can sign in here; using the one "
                 "this tile names.",
                 Count(count));
        return S_OK;
    case kMatchNone:
        LogWrite(kSignInLogTag, "ERROR",
                 "fidopin(arm): this key holds %llu accounts that can sign in here and none of "
                 "them is the one this tile names - refusing before anything is armed.",
                 Count(count));
        error = L"that security key is enrolled to a different account — use the \"Other user\" "
                L"tile, or the tile for the account the key belongs to";
        return HRESULT_FROM_WIN32(ERROR_BAD_USERNAME);
    default:
        index = 0;
        LogWrite(kSignInLogTag, "WARN",
                 "fidopin(arm): this key holds %llu accounts that can sign in here and nothing "
                 "here can tell which one the tile means; submitting the first and letting the "
                 "resolved-UPN check rule on it. The \"Other user\" tile offers a choice.",
                 Count(count));
        return S_OK;
    }
}

}  // namespace

HRESULT FidoPinComplete(FidoTapState& tap, std::uint64_t index, FidoArmResult* result,
                        std::wstring& error) {
    error.clear();
    if (result) *result = FidoArmResult{};

    // The range check is done on the full 64-bit index, before it is narrowed to size_t, and it
    // also covers an empty list.
    if (!tap.valid || index >= tap.statements.size()) {
        LogWrite(kSignInLogTag, "ERROR", "fidopin(complete): no assertion to submit (valid=%d index=%llu of %llu).",
                 tap.valid ? 1 : 0, Count(index),
                 Count(tap.statements.size()));
        error = L"the sign-in attempt expired — tap your security key again";
        WipeTapState(tap);
        return E_FAIL;
    }

    FidoArmResult local;
    const HRESULT hr =
        SubmitStatement(tap, tap.statements[static_cast<size_t>(index)], local, error);
    // Has to follow the submission, which works on a reference into tap.statements, and comes
    // before the result is examined so that both outcomes pass through it.
    WipeTapState(tap);
    // Filled on a refusal too, with whatever account name the reply carried.
    if (result) *result = local;

    if (FAILED(hr)) {
        LogWrite(kSignInLogTag, "ERROR", "fidopin(complete): the sign-in was refused (%ls)", error.c_str());
        return hr;
    }
    LogWrite(kSignInLogTag, "INFO",
             "fidopin(complete): card armed by live FIDO assertion (upn='%ls', cardSwapped=%d, "
             "didProvision=%d).",
             local.upn.c_str(), local.cardSwapped ? 1 : 0, local.didProvision ? 1 : 0);
    return S_OK;
}

HRESULT FidoPinArm(std::wstring& error, const std::string& pin, FidoArmResult* result,
                   const std::wstring& tileAccount, const std::function<void()>& onTapped) {
    error.clear();
    // Cleared at the start, so a caller does not see values from an earlier attempt when the touch
    // or the choice fails.
    if (result) *result = FidoArmResult{};

    FidoTapState tap;
    HRESULT hr = FidoPinBegin(tap, error, pin);
    if (FAILED(hr)) return hr;

    std::uint64_t index = 0;
    hr = ChooseStatement(tap, tileAccount, index, error);
    if (FAILED(hr)) {
        WipeTapState(tap);
        return hr;
    }
    // Runs once the touch is done and a statement is chosen, just before the exchange with the
    // card service, whose read timeout is two minutes. It is not called when the choice fails.
    if (onTapped) onTapped();
    return FidoPinComplete(tap, index, result, error);
}

// Reports a match only when exactly one statement names the tile's account. An empty tile name
// decides nothing, so it is tested before the empty list.
std::int32_t MatchTileAccount(const std::vector<FidoStatement>& statements,
                              const std::wstring& tileAccount, std::uint64_t& index) {
    index = 0;
    if (tileAccount.empty()) return kMatchUndecided;
    if (statements.empty()) return kMatchNone;

    size_t matches = 0;
    bool allNamed = true;
    for (size_t i = 0; i < statements.size(); ++i) {
        // A nameless statement might be the tile's account, so it rules out a firm "none". For the
        // tile "anna", the names "bob" and "carl" give kMatchNone, but "bob" and an empty name
        // give kMatchUndecided.
        if (statements[i].userName.empty()) allNamed = false;
        if (NamesAccount(statements[i], tileAccount)) {
            if (matches == 0) index = i;
            ++matches;
        }
    }
    if (matches == 1) return kMatchFound;
    // Drops the index of the first match when there were several. With "anna@a" and "anna@b" on
    // the key, the tile "anna@a" matches the first in full and the second by its leaf, so the
    // result is undecided.
    index = 0;
    if (matches > 1) return kMatchUndecided;
    return allNamed ? kMatchNone : kMatchUndecided;
}

// Ordinal and case-insensitive, so "Anna" equals "ANNA" whatever the user's locale. The lengths
// are passed explicitly, so the comparison does not stop at an embedded null.
bool AccountNamesEqual(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() &&
           CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring AccountLeafName(const std::wstring& name) {
    std::wstring leaf = name;
    const size_t backslash = leaf.rfind(L'\\');
    if (backslash != std::wstring::npos) leaf.erase(0, backslash + 1);
    const size_t at = leaf.find(L'@');
    if (at != std::wstring::npos) leaf.erase(at);
    return leaf;
}
