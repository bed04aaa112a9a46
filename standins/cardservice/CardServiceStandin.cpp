/*
 * Turns one JSON request line into one JSON reply line and moves the signing card's gate along
 * with it. Answer reads the command word, logs it, and then uses either the reply scripted through
 * SetReply or the built-in one from DefaultReply. Both paths can open or close the gate, so a
 * change to the gate rules on one has to be weighed on the other. lock_ guards the scripted
 * replies and the command log, not the card.
 */
#include "CardServiceStandin.h"

#include <Json.h>

#include <windows.h>
#include <wincrypt.h>

namespace cardservice {
namespace {

std::string RandomBase64(DWORD size) {
    std::vector<BYTE> bytes(size);
    HCRYPTPROV prov = 0;
    if (CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_AES,
                             CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
        CryptGenRandom(prov, size, bytes.data());
        CryptReleaseContext(prov, 0);
    }
    DWORD length = 0;
    CryptBinaryToStringA(bytes.data(), size, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, nullptr,
                         &length);
    // The sizing call counts the terminating zero and the second call does not, so the later
    // resize drops it: 32 bytes give 45 first, then 44 characters of text.
    std::string text(length, '\0');
    CryptBinaryToStringA(bytes.data(), size, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF,
                         text.data(), &length);
    text.resize(length);
    return text;
}

// The credential ids of a "filteraccounts" request, as sent.
std::vector<std::string> CredentialIds(const std::string& request) {
    std::vector<std::string> ids;
    size_t pos = JsonFindValue(request, "credIds");
    if (pos == kJsonNpos || pos >= request.size() || request[pos] != '[') return ids;
    ++pos;
    // Collects strings until something other than a string or a comma turns up and keeps what it
    // has by then: ["a","b",3] gives a and b. The loop depends on JsonParseString moving pos past
    // the string it read.
    for (;;) {
        pos = JsonSkipWhitespace(request, pos);
        if (pos >= request.size() || request[pos] != '"') break;
        std::string id;
        if (!JsonParseString(request, pos, id)) break;
        ids.push_back(id);
        pos = JsonSkipWhitespace(request, pos);
        if (pos >= request.size() || request[pos] != ',') break;
        ++pos;
    }
    return ids;
}

bool ReplyAccepts(const std::string& json) {
    bool ok = false;
    return JsonGetBool(json, "ok", ok) && ok;
}

}  // namespace

std::string CommandWord(const std::string& request) {
    size_t pos = JsonFindValue(request, "cmd");
    std::string word;
    if (pos == kJsonNpos || pos >= request.size() || request[pos] != '"' ||
        !JsonParseString(request, pos, word))
        return {};
    return word;
}

void CardService::SetReply(const std::string& command, const std::string& json) {
    std::lock_guard<std::mutex> guard(lock_);
    replies_[command] = json;
}

std::vector<std::string> CardService::Commands() const {
    std::lock_guard<std::mutex> guard(lock_);
    return commands_;
}

std::string CardService::Answer(const std::string& request) {
    const std::string command = CommandWord(request);
    std::string reply;
    bool replaced = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Logged before a reply is chosen, so unknown commands appear too, and a request without a
        // command word leaves an empty entry.
        commands_.push_back(command);
        auto it = replies_.find(command);
        if (it != replies_.end()) {
            reply = it->second;
            replaced = true;
        }
    }
    // lock_ is released by now, so the card is used without holding it. DefaultReply moves the
    // gate itself; the lines below do so for scripted replies.
    if (!replaced) return DefaultReply(command, request) + "\n";
    if ((command == "armorprovision" || command == "provision") && ReplyAccepts(reply))
        card_.Arm();
    // A scripted reply to "disarm" closes the gate whatever its "ok" says.
    if (command == "disarm") card_.Disarm();
    return reply + "\n";
}

std::string CardService::DefaultReply(const std::string& command, const std::string& request) {
    const std::string upn = JsonEscape(card_.Identity().upn);
    if (command == "status") return R"({"ok":true,"provisioned":true,"cardHidden":false})";
    if (command == "provchallenge")
        return R"({"ok":true,"nonce":")" + RandomBase64(32) + R"(","cdh":")" + RandomBase64(32) +
               R"("})";
    if (command == "filteraccounts") {
        std::string results;
        // The ids are echoed in request order; a request without any yields an empty results
        // array.
        for (const std::string& id : CredentialIds(request)) {
            if (!results.empty()) results += ",";
            results += R"({"credId":")" + JsonEscape(id) + R"(","eligible":true,"status":"Eligible"})";
        }
        return R"({"ok":true,"results":[)" + results + "]}";
    }
    if (command == "armorprovision") {
        if (!card_.Arm()) return R"({"ok":false,"error":"the card could not be armed"})";
        return R"({"ok":true,"upn":")" + upn + R"(","cardSwapped":false,"didProvision":false})";
    }
    if (command == "provision") {
        if (!card_.Arm()) return R"({"ok":false,"error":"the card could not be armed"})";
        return R"({"ok":true,"upn":")" + upn + R"("})";
    }
    if (command == "disarm")
        return std::string(R"({"ok":true,"wasArmed":)") + (card_.Disarm() ? "true" : "false") + "}";
    return R"({"ok":false,"error":"unknown command"})";
}

}  // namespace cardservice
