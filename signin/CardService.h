#pragma once
// The card-service control pipe: one connection per exchange, one JSON request
// line out, one reply line back. The transport, the request-line joiner and
// the reply-reading rules that every sender shares, and the two commands that
// live here ("provision", "filteraccounts").

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

// --- Transport --------------------------------------------------------------

// request is the whole line including its line feed. Once a write has been
// attempted every byte of it is 0 (its length unchanged); until then it is
// left as it was. reply is emptied and, on S_OK, holds the reply line without
// its line feed (never empty). On failure error holds a transport sentence;
// on success it is not touched.
// The whole exchange, the request's write and the whole reply line, must end
// within readTimeoutMs counted from just before the write; each wait gets
// only what is left of that time. A write not done by then is cancelled and
// awaited, and the exchange fails as unanswered.
// Before anything is written the pipe's owner must be LocalSystem,
// LocalService, NetworkService, a service SID or the Administrators group.
// Results: S_OK; 0x80070426 not running; 0x800700E7 no free instance within
// 10 s; HRESULT_FROM_WIN32 of another open error; 0x8007051B
// (ERROR_INVALID_OWNER) for a pipe of another owner, or of none; E_FAIL for a
// failed write or no complete reply.
HRESULT CardServiceTransact(std::string& request, std::string& reply, DWORD readTimeoutMs,
                            std::wstring& error);

// --- Request lines ------------------------------------------------------------

// Joins {"cmd":"<command>",<members>}\n from fixed pieces and escaped values.
// A line may carry a PIN or an hmac-secret output, so every piece made on the
// way and every buffer the line outgrows is zeroed before release, and so is
// the line itself on destruction.
class CardServiceRequest {
public:
    explicit CardServiceRequest(const char* command);
    ~CardServiceRequest();
    CardServiceRequest(const CardServiceRequest&) = delete;
    CardServiceRequest& operator=(const CardServiceRequest&) = delete;

    // "name":"value" for a value that already is UTF-8 text (escaped only).
    void AddUtf8(const char* name, std::string_view value);
    // "name":"value" for a wide value (converted to UTF-8, then escaped).
    void AddWide(const char* name, std::wstring_view value);
    // "name":true or "name":false.
    void AddBool(const char* name, bool value);
    // "name":["a","b",...], each element escaped.
    void AddUtf8Array(const char* name, const std::vector<std::string>& values);

    // Closes the object with "}\n" (once) and gives the line, ready for
    // CardServiceTransact.
    std::string& Finish();

private:
    void Append(std::string_view piece);
    void AppendMemberName(const char* name);

    std::string line_;
    bool finished_ = false;
};

// --- Reply reading ---------------------------------------------------------------

// Two-way rule ("status", "disarm", "provchallenge", "filteraccounts"):
// accepted only when the value of "ok" begins with true.
bool ReplyOkTwoWay(std::string_view reply);

// Three-way rule ("armorprovision", "provision").
enum class ReplyVerdict {
    Accepted,  // "ok" begins with true
    Refused,   // "ok" begins with false
    Invalid,   // "ok" missing or anything else
};
ReplyVerdict ReplyOkThreeWay(std::string_view reply);

// The refusal's "error" sentence: the decoded string value (what was decoded
// before the fault when the string is malformed), or fallback when the member
// is missing, is no string, or decodes to nothing.
std::wstring ReplyErrorText(std::string_view reply, const wchar_t* fallback);

// A required string member: present, a string, well formed and not empty.
// On true out holds its UTF-8 text; on false out is empty.
bool ReplyRequiredString(std::string_view reply, const char* key, std::string& out);

// --- Commands of this module ---------------------------------------------------

// The card service's verdict on one credential id.
struct FilterAccountRow {
    std::string credId;   // UTF-8 (base64) as the card service sent it back, never empty
    bool eligible = false;
    std::wstring status;  // reason code such as "UnknownCredential", never empty
};

// "provision": the card service takes the key touch itself, sets up this PC's
// card profile and arms the card. S_OK with upn; E_ACCESSDENIED refused;
// E_FAIL invalid reply; or the transport's failure. The PIN is a secret: every
// copy of it is zeroed before release.
HRESULT CardServiceProvision(const std::wstring& server, const std::wstring& rpId,
                             bool insecureTls, const std::wstring& pin, std::wstring& upn,
                             std::wstring& error);

// "filteraccounts": S_OK with one row per credential id in the reply's order;
// E_INVALIDARG no ids; E_ACCESSDENIED declined; E_FAIL no server, or an
// invalid or incomplete reply; or the transport's failure.
HRESULT CardServiceFilterAccounts(const std::wstring& server, bool insecureTls,
                                  const std::vector<std::string>& credIds,
                                  std::vector<FilterAccountRow>& rows, std::wstring& error);
