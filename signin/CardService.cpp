#include "CardService.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>

#include "AmbrelProtocol.h"
#include "Json.h"
#include "Log.h"
#include "SignInLog.h"
#include "SecureWipe.h"
#include "UniqueHandle.h"

namespace {

// OpenControlPipe gives up once this much time has passed. It waits in slices so that a freed pipe
// instance is noticed soon, and the last slice is cut to what remains: 9900 ms in, it is 100 ms
// instead of 250.
constexpr ULONGLONG kConnectDeadlineMs = 10000;
constexpr ULONGLONG kConnectSliceMs = 250;
// A reply that reaches this many bytes without its line feed is refused.
constexpr size_t kReplyLimit = 65536;

// Both run from just before the request is written until the reply's line feed. Provisioning has
// the longer one because the card service waits for a key touch within it.
constexpr DWORD kProvisionReadTimeoutMs = 120000;
constexpr DWORD kFilterAccountsReadTimeoutMs = 30000;

// Transport failures reach the caller as one of these sentences; the error code behind them goes
// to the log.
constexpr wchar_t kNotRunningSentence[] = L"the card service is not running";
constexpr wchar_t kBusySentence[] = L"the card service is busy; try again";
constexpr wchar_t kUnreachableSentence[] = L"could not reach the card service";
constexpr wchar_t kSendFailedSentence[] = L"could not send the request to the card service";
constexpr wchar_t kNoResponseSentence[] = L"the card service did not respond";

// --- Transport steps ------------------------------------------------------------

// A service SID: S-1-5-80-...
bool IsServiceSid(PSID sid) {
    // sid must already be known to be valid. The NT authority alone is not enough, since S-1-5-18
    // (LocalSystem) and many other SIDs share it; the first sub-authority, 80, marks a service.
    // The count is tested before sub-authority 0 is read.
    const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    const PSID_IDENTIFIER_AUTHORITY authority = GetSidIdentifierAuthority(sid);
    return std::equal(std::begin(authority->Value), std::end(authority->Value),
                      std::begin(nt.Value)) &&
           *GetSidSubAuthorityCount(sid) >= 1 &&
           *GetSidSubAuthority(sid, 0) == SECURITY_SERVICE_ID_BASE_RID;
}

// The accounts the card service can run as; any local user can create the
// pipe's name while the service is down.
bool IsTrustedPipeOwner(PSID owner) {
    // The SID functions below expect a well-formed SID, so a null or malformed one is turned away
    // first. A pipe without an owner is thus refused like one with the wrong owner.
    if (!owner || !IsValidSid(owner)) return false;
    return IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinLocalServiceSid) ||
           IsWellKnownSid(owner, WinNetworkServiceSid) ||
           IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsServiceSid(owner);
}

// Serves the log line in CheckPipeOwner, so it answers with a word where there is no readable SID
// instead of failing.
std::wstring SidText(PSID sid) {
    if (!sid || !IsValidSid(sid)) return L"none";
    LPWSTR raw = nullptr;
    if (!ConvertSidToStringSidW(sid, &raw)) return L"unreadable";
    // The returned string is built from raw before this owner is destroyed, so the text is copied
    // before its memory is freed.
    const seldorn::UniqueLocalMemory text(raw);
    return raw;
}

// The requests carry the PIN and hmac-secret outputs: only a pipe whose
// owner is a service account or the administrators gets one.
HRESULT CheckPipeOwner(HANDLE pipe, std::wstring& error) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The error comes back as the return value, not as the last error. Reading the owner needs
    // READ_CONTROL on the handle, which GENERIC_READ in TryOpenControlPipe brings; with narrower
    // access there, this check could fail and the pipe would be refused.
    const DWORD status = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION,
                                         &owner, nullptr, nullptr, nullptr, &descriptor);
    // owner points into this block and is no copy, so the block has to live until SidText has run.
    const seldorn::UniqueLocalMemory descriptorMemory(descriptor);
    if (status == ERROR_SUCCESS && IsTrustedPipeOwner(owner)) return S_OK;
    const std::wstring ownerText = status == ERROR_SUCCESS
                                       ? SidText(owner)
                                       : L"unreadable (gle=" + std::to_wstring(status) + L")";
    LogWrite(kSignInLogTag, "ERROR",
             "ambrelctl: pipe owner %ls is not a service account - the request is not sent",
             ownerText.c_str());
    error = kUnreachableSentence;
    return HRESULT_FROM_WIN32(ERROR_INVALID_OWNER);
}

// Overlapped mode lets ReadOneByte give up a wait, and it obliges the writes to pass an OVERLAPPED
// as well. On failure the last error tells OpenControlPipe whether another attempt makes sense.
HANDLE TryOpenControlPipe() {
    // Identification only: a server that squatted the name cannot impersonate
    // the caller (LogonUI runs as SYSTEM).
    return CreateFileW(kAmbrelControlPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                       OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                       nullptr);
}

// Opens the pipe, retrying busy (and a not-found that follows a busy) until
// the connect deadline.
HRESULT OpenControlPipe(seldorn::UniqueFile& pipe, std::wstring& error) {
    const ULONGLONG deadline = GetTickCount64() + kConnectDeadlineMs;
    bool busySeen = false;
    for (;;) {
        HANDLE handle = TryOpenControlPipe();
        // Taken before pipe.reset, which may itself change the last error.
        const DWORD lastError = GetLastError();
        pipe.reset(handle);
        if (pipe) return S_OK;

        // Not found on the first attempt means that nobody serves the name, so there is no point
        // in waiting. After a busy answer the service is known to have been there, and the name
        // can be gone briefly between one instance closing and the next being created, so that
        // case is retried.
        if (lastError == ERROR_FILE_NOT_FOUND && !busySeen) {
            LogWrite(kSignInLogTag, "ERROR", "ambrelctl: pipe not found - Ambrel service not running?");
            error = kNotRunningSentence;
            return HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE);
        }
        if (lastError != ERROR_PIPE_BUSY && lastError != ERROR_FILE_NOT_FOUND) {
            LogWrite(kSignInLogTag, "ERROR", "ambrelctl: CreateFile(pipe) failed gle=%lu", lastError);
            error = kUnreachableSentence;
            return HRESULT_FROM_WIN32(lastError);
        }

        busySeen = true;
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            LogWrite(kSignInLogTag, "ERROR", "ambrelctl: no free pipe instance after %lums (last gle=%lu)",
                     static_cast<unsigned long>(kConnectDeadlineMs), lastError);
            error = kBusySentence;
            return HRESULT_FROM_WIN32(ERROR_PIPE_BUSY);
        }
        // now is below deadline here, so the unsigned subtraction cannot wrap and the slice is
        // between 1 and 250 ms.
        const DWORD slice = static_cast<DWORD>(std::min(deadline - now, kConnectSliceMs));
        // Success reserves nothing: another client may take the free instance first. The loop
        // therefore goes back to opening the pipe and may find it busy again.
        if (lastError == ERROR_PIPE_BUSY && WaitNamedPipeW(kAmbrelControlPipeName, slice)) {
            continue;
        }
        // Reached when the name is missing or the wait for an instance failed. Both can come back
        // at once, and without this pause the loop would spin until the deadline.
        Sleep(slice);
    }
}

// Milliseconds until deadline (a GetTickCount64 value), 0 once it has passed.
DWORD TimeLeft(ULONGLONG deadline) {
    const ULONGLONG now = GetTickCount64();
    // Compared before subtracting: once deadline has passed, the unsigned difference would wrap
    // into a very long wait.
    return now < deadline ? static_cast<DWORD>(deadline - now) : 0;
}

// A fresh record for the next operation, on the exchange's one event.
OVERLAPPED RecordOn(HANDLE event) {
    ResetEvent(event);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    return overlapped;
}

enum class Io { Done, Failed, TimedOut };

// Ends an overlapped operation on pipe that has just been started (started:
// what ReadFile or WriteFile returned). One that has to wait gets what is
// left until deadline; one not done by then is cancelled and awaited, so that
// its buffer and record are free again when this returns. On Failed error
// holds the error that ended it.
Io FinishIo(HANDLE pipe, BOOL started, OVERLAPPED& overlapped, ULONGLONG deadline, DWORD& count,
            DWORD& error) {
    count = 0;
    if (!started) {
        if (GetLastError() != ERROR_IO_PENDING) {
            error = GetLastError();
            return Io::Failed;
        }
        if (WaitForSingleObject(overlapped.hEvent, TimeLeft(deadline)) != WAIT_OBJECT_0) {
            CancelIoEx(pipe, &overlapped);
            GetOverlappedResult(pipe, &overlapped, &count, TRUE);
            return Io::TimedOut;
        }
    }
    if (!GetOverlappedResult(pipe, &overlapped, &count, FALSE)) {
        error = GetLastError();
        return Io::Failed;
    }
    return Io::Done;
}

// Writes every byte, each write completed before the next, all of them by
// deadline. There is no flush: it would only wait for the card service to
// read, and its reply shows that it did. On Failed lastError holds the error
// that ended it.
Io WriteWholeRequest(HANDLE pipe, HANDLE event, const std::string& request, ULONGLONG deadline,
                     DWORD& lastError) {
    size_t written = 0;
    while (written < request.size()) {
        OVERLAPPED overlapped = RecordOn(event);
        const DWORD chunk =
            static_cast<DWORD>(std::min<size_t>(request.size() - written, MAXDWORD));
        const BOOL started =
            WriteFile(pipe, request.data() + written, chunk, nullptr, &overlapped);
        DWORD count = 0;
        const Io io = FinishIo(pipe, started, overlapped, deadline, count, lastError);
        if (io != Io::Done) return io;
        if (count == 0) {
            lastError = GetLastError();
            return Io::Failed;
        }
        written += count;
    }
    return Io::Done;
}

// Stopped covers a time-out, a broken pipe and a read of no bytes alike, because ReadReplyLine
// gives up on each in the same way.
enum class ByteRead { Byte, Stopped };

// One overlapped read of one byte, given what is left until deadline.
ByteRead ReadOneByte(HANDLE pipe, HANDLE event, ULONGLONG deadline, char& byte) {
    OVERLAPPED overlapped = RecordOn(event);
    const BOOL started = ReadFile(pipe, &byte, 1, nullptr, &overlapped);
    DWORD count = 0;
    DWORD error = 0;
    if (FinishIo(pipe, started, overlapped, deadline, count, error) != Io::Done) {
        return ByteRead::Stopped;
    }
    return count == 0 ? ByteRead::Stopped : ByteRead::Byte;
}

// True when a whole line came (its line feed not stored) before deadline.
// Bytes already waiting in the pipe are taken whatever the time; only a wait
// for more is bounded, so a service that answers at once is never cut short.
bool ReadReplyLine(HANDLE pipe, HANDLE event, ULONGLONG deadline, std::string& reply) {
    for (;;) {
        char byte = 0;
        if (ReadOneByte(pipe, event, deadline, byte) == ByteRead::Stopped) return false;
        if (byte == '\n') return true;
        reply.push_back(byte);
        if (reply.size() >= kReplyLimit) return false;
    }
}

// No reply, or no whole one, came: the pipe is closed before the line is
// logged, so the card service is not held by the log's wait.
HRESULT FailUnanswered(seldorn::UniqueFile& pipe, std::string& reply, std::wstring& error) {
    pipe.reset();
    reply.clear();
    LogWrite(kSignInLogTag, "ERROR", "ambrelctl: no/incomplete response");
    error = kNoResponseSentence;
    return E_FAIL;
}

// --- Reply members of this module's commands ----------------------------------------

// Every member is required: a string "credId", a bool "eligible" and a
// string "status".
bool ReadFilterAccountRow(const std::string& element, FilterAccountRow& row) {
    // The tests stop at the first bad member, so a false result can leave row partly filled and
    // the caller has to drop it.
    std::string status;
    if (!ReplyRequiredString(element, "credId", row.credId) ||
        !JsonGetBool(element, "eligible", row.eligible) ||
        !ReplyRequiredString(element, "status", status)) {
        return false;
    }
    row.status = Utf8ToUtf16(status);
    return true;
}

}  // namespace

HRESULT CardServiceTransact(std::string& request, std::string& reply, DWORD readTimeoutMs,
                            std::wstring& error) {
    reply.clear();
    seldorn::UniqueFile pipe;
    const HRESULT opened = OpenControlPipe(pipe, error);
    if (FAILED(opened)) return opened;
    const HRESULT trusted = CheckPipeOwner(pipe.get(), error);
    if (FAILED(trusted)) return trusted;

    // One event serves the write and every byte's read; without it no wait
    // could be bounded, so nothing is sent.
    seldorn::UniqueKernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return FailUnanswered(pipe, reply, error);

    // The whole exchange, the request's write and the whole reply, must end
    // within the read time-out: a service that never reads, or trickles its
    // reply, would otherwise hold the caller (LogonUI's thread, for "disarm")
    // for as long as it likes.
    const ULONGLONG deadline = GetTickCount64() + readTimeoutMs;
    DWORD writeError = 0;
    const Io written = WriteWholeRequest(pipe.get(), event.get(), request, deadline, writeError);
    // The line may carry a PIN or an hmac output; its length stays.
    seldorn::SecureWipe(request.data(), request.size());
    if (written == Io::Failed) {
        pipe.reset();
        LogWrite(kSignInLogTag, "ERROR", "ambrelctl: failed to write request gle=%lu", writeError);
        error = kSendFailedSentence;
        return E_FAIL;
    }

    const bool complete =
        written == Io::Done && ReadReplyLine(pipe.get(), event.get(), deadline, reply);
    if (!complete || reply.empty()) return FailUnanswered(pipe, reply, error);
    return S_OK;
}

// --- Request lines ------------------------------------------------------------

CardServiceRequest::CardServiceRequest(const char* command) {
    // Room for a short request without regrowth; a longer one moves to bigger buffers in Append.
    line_.reserve(256);
    Append("{\"cmd\":\"");
    Append(command);
    Append("\"");
}

// Covers the exchanges that ended before a write, where CardServiceTransact leaves the line as it
// was.
CardServiceRequest::~CardServiceRequest() { seldorn::SecureWipe(line_); }

// Grows into a fresh buffer by hand, so that the outgrown one is zeroed before
// it is released.
void CardServiceRequest::Append(std::string_view piece) {
    const size_t needed = line_.size() + piece.size();
    // With a capacity of 256, 250 bytes held and 20 to add, 270 are needed and the new buffer gets
    // room for 512. The append at the end then fits without a reallocation of its own, which would
    // release the old text unwiped.
    if (needed > line_.capacity()) {
        std::string grown;
        grown.reserve(std::max(needed, line_.capacity() * 2));
        grown.append(line_);
        seldorn::SecureWipe(line_);
        line_.swap(grown);
    }
    line_.append(piece);
}

// The leading comma is always right because the constructor has already written "cmd". The name is
// not escaped, so it has to be fixed text that needs no escaping.
void CardServiceRequest::AppendMemberName(const char* name) {
    Append(",\"");
    Append(name);
    Append("\":");
}

void CardServiceRequest::AddUtf8(const char* name, std::string_view value) {
    std::string escaped;
    // Declared after the string it guards and so destroyed before it: the text is zeroed while its
    // buffer still exists, on an exception as well.
    seldorn::WipeOnExit wipeEscaped(escaped);
    JsonEscapeInto(value, escaped);
    AppendMemberName(name);
    Append("\"");
    Append(escaped);
    Append("\"");
}

void CardServiceRequest::AddWide(const char* name, std::wstring_view value) {
    std::string utf8;
    // The UTF-8 form is a further copy of a value that may be a PIN, so it gets a guard of its own
    // besides the one in AddUtf8.
    seldorn::WipeOnExit wipeUtf8(utf8);
    Utf16ToUtf8Into(value, utf8);
    AddUtf8(name, utf8);
}

void CardServiceRequest::AddBool(const char* name, bool value) {
    AppendMemberName(name);
    Append(value ? "true" : "false");
}

// An empty vector gives [], and the elements keep their order.
void CardServiceRequest::AddUtf8Array(const char* name, const std::vector<std::string>& values) {
    AppendMemberName(name);
    Append("[");
    for (size_t i = 0; i < values.size(); ++i) {
        std::string escaped;
        seldorn::WipeOnExit wipeEscaped(escaped);
        JsonEscapeInto(values[i], escaped);
        if (i > 0) Append(",");
        Append("\"");
        Append(escaped);
        Append("\"");
    }
    Append("]");
}

// A second call gives the same line again. Members have to be added before the first call, as a
// later one would land behind the line feed.
std::string& CardServiceRequest::Finish() {
    if (!finished_) {
        Append("}\n");
        finished_ = true;
    }
    return line_;
}

// --- Reply reading ---------------------------------------------------------------

bool ReplyOkTwoWay(std::string_view reply) {
    bool ok = false;
    // A missing "ok" counts the same as false here; a command that must tell the two apart uses
    // ReplyOkThreeWay.
    return JsonGetBool(reply, "ok", ok) && ok;
}

ReplyVerdict ReplyOkThreeWay(std::string_view reply) {
    bool ok = false;
    if (!JsonGetBool(reply, "ok", ok)) return ReplyVerdict::Invalid;
    return ok ? ReplyVerdict::Accepted : ReplyVerdict::Refused;
}

std::wstring ReplyErrorText(std::string_view reply, const wchar_t* fallback) {
    size_t pos = JsonFindValue(reply, "error");
    // A position at or past the end means that the member is missing, and the range test keeps the
    // index within the reply.
    if (pos < reply.size() && reply[pos] == '"') {
        std::string text;
        JsonParseString(reply, pos, text);  // a malformed string keeps what was decoded
        std::wstring sentence = Utf8ToUtf16(text);
        if (!sentence.empty()) return sentence;
    }
    return fallback;
}

bool ReplyRequiredString(std::string_view reply, const char* key, std::string& out) {
    out.clear();
    size_t pos = JsonFindValue(reply, key);
    if (pos >= reply.size() || reply[pos] != '"') return false;
    // Unlike in ReplyErrorText, a partly decoded value is of no use here: a shortened account name
    // or credential id would name something else.
    if (!JsonParseString(reply, pos, out) || out.empty()) {
        out.clear();
        return false;
    }
    return true;
}

// --- Commands ------------------------------------------------------------------

HRESULT CardServiceProvision(const std::wstring& server, const std::wstring& rpId,
                             bool insecureTls, const std::wstring& pin, std::wstring& upn,
                             std::wstring& error) {
    upn.clear();
    error.clear();

    std::string reply;
    HRESULT hr = S_OK;
    {
        // The block ends the request's life, and so wipes its line, before the reply is looked at.
        CardServiceRequest request(kAmbrelCmdProvision);
        request.AddWide("server", server);
        request.AddWide("rp", rpId);
        // Without a PIN the member is left out altogether, so the card service does not receive an
        // empty one.
        if (!pin.empty()) request.AddWide("authPin", pin);
        request.AddBool("insecureTls", insecureTls);
        hr = CardServiceTransact(request.Finish(), reply, kProvisionReadTimeoutMs, error);
    }
    if (FAILED(hr)) return hr;

    switch (ReplyOkThreeWay(reply)) {
    case ReplyVerdict::Invalid:
        LogWrite(kSignInLogTag, "ERROR", "ambrelctl: malformed provisioning response");
        error = L"the card service gave an invalid answer while setting up this PC — try again";
        return E_FAIL;
    case ReplyVerdict::Refused:
        error = ReplyErrorText(reply, L"provisioning failed");
        LogWrite(kSignInLogTag, "WARN", "ambrelctl: provisioning refused (%ls)", error.c_str());
        return E_ACCESSDENIED;
    case ReplyVerdict::Accepted:
        break;
    }

    std::string upnUtf8;
    // S_OK promises a upn, so a success that names no account is turned into a failure.
    if (!ReplyRequiredString(reply, "upn", upnUtf8)) {
        LogWrite(kSignInLogTag, "ERROR", "ambrelctl: provisioning reported success but named no account.");
        error = L"the card service did not say which account it set up";
        return E_FAIL;
    }
    upn = Utf8ToUtf16(upnUtf8);
    LogWrite(kSignInLogTag, "INFO",
             "ambrelctl: card provisioned and FIDO-armed for '%ls' (armed from that tap).",
             upn.c_str());
    return S_OK;
}

HRESULT CardServiceFilterAccounts(const std::wstring& server, bool insecureTls,
                                  const std::vector<std::string>& credIds,
                                  std::vector<FilterAccountRow>& rows, std::wstring& error) {
    rows.clear();
    error.clear();
    // This test and the next one fail before a connection is made; neither case has anything to
    // ask the card service.
    if (server.empty()) {
        LogWrite(kSignInLogTag, "INFO", "ambrelctl: no server configured - accounts cannot be filtered.");
        error = L"no sign-in server is configured";
        return E_FAIL;
    }
    if (credIds.empty()) {
        error = L"no credentials to check";
        return E_INVALIDARG;
    }

    std::string reply;
    HRESULT hr = S_OK;
    {
        CardServiceRequest request(kAmbrelCmdFilterAccounts);
        request.AddWide("server", server);
        request.AddBool("insecureTls", insecureTls);
        request.AddUtf8Array("credIds", credIds);
        hr = CardServiceTransact(request.Finish(), reply, kFilterAccountsReadTimeoutMs, error);
    }
    if (FAILED(hr)) return hr;

    if (!ReplyOkTwoWay(reply)) {
        error = ReplyErrorText(reply, L"the accounts on this key could not be checked");
        LogWrite(kSignInLogTag, "WARN", "ambrelctl: filteraccounts declined (%ls)", error.c_str());
        return E_ACCESSDENIED;
    }

    std::vector<std::string> elements;
    if (!JsonGetResultsArray(reply, elements)) {
        LogWrite(kSignInLogTag, "ERROR",
                 "ambrelctl: filteraccounts reported success but carried no results array.");
        error = L"the card service gave an invalid answer while checking this key's accounts — "
                L"try again";
        return E_FAIL;
    }
    // If 5 ids were sent and 4 rows came back, one account would have no verdict, so none of the
    // rows is handed out. Only the counts are compared; rows are told apart by their credId, not
    // by their position in credIds.
    if (elements.size() != credIds.size()) {
        LogWrite(kSignInLogTag, "ERROR",
                 "ambrelctl: filteraccounts answered for %llu of %llu credential(s) - discarding "
                 "the whole verdict.",
                 Count(elements.size()), Count(credIds.size()));
        error = L"the accounts on this key were only partly checked";
        return E_FAIL;
    }

    // Collected apart from rows, so that a bad row in the middle leaves the caller with an empty
    // list and not with half a verdict.
    std::vector<FilterAccountRow> verdicts;
    verdicts.reserve(elements.size());
    size_t eligible = 0;
    for (const std::string& element : elements) {
        FilterAccountRow row;
        if (!ReadFilterAccountRow(element, row)) {
            LogWrite(kSignInLogTag, "ERROR",
                     "ambrelctl: filteraccounts returned a row with no credId/eligible/status.");
            error = L"the card service gave an incomplete answer while checking this key's "
                    L"accounts — try again";
            return E_FAIL;
        }
        if (row.eligible) ++eligible;
        verdicts.push_back(std::move(row));
    }

    LogWrite(kSignInLogTag, "INFO", "ambrelctl: %llu of %llu credential(s) on this key can sign in here.",
             Count(eligible), Count(verdicts.size()));
    rows = std::move(verdicts);
    return S_OK;
}
