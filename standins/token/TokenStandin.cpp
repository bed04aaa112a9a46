/*
 * Wraps the opening, querying and closing of tokens through their import pointers, so that a
 * scripted answer can replace or alter the real one. Opened tokens are remembered by handle value,
 * which ties later queries and closings to them. The script, the remembered handles and the record
 * sit in one state behind one mutex, and callers receive copies of the record. Script changes the
 * answer for the calls that follow and keeps what was recorded.
 */
#include "TokenStandin.h"

#include <mutex>
#include <set>

namespace token_standin {

namespace {

struct State {
    std::mutex lock;
    Answer answer = Answer::PassThrough;
    DWORD lastError = ERROR_ACCESS_DENIED;
    std::set<HANDLE> tokens;
    Record record;
};

// Built on first use, so the import pointers already work during static initialisation.
State& TheState() {
    static State state;
    return state;
}

template <typename Fn>
Fn Real(const wchar_t* dll, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(dll), name)));
}

WINBOOL WINAPI StandinOpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
    static const auto real = Real<decltype(&OpenProcessToken)>(L"advapi32.dll", "OpenProcessToken");
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    // The attempt and its access mask are recorded before the script is consulted, so a scripted
    // refusal shows up in the record as well.
    ++s.record.opens;
    s.record.openAccess.push_back(access);
    if (s.answer == Answer::OpenFails) {
        SetLastError(s.lastError);
        return FALSE;
    }
    const WINBOOL opened = real(process, access, token);
    if (opened) {
        s.tokens.insert(*token);
        ++s.record.liveTokens;
    }
    return opened;
}

WINBOOL WINAPI StandinGetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID info,
                                          DWORD length, PDWORD returned) {
    static const auto real =
        Real<decltype(&GetTokenInformation)>(L"advapi32.dll", "GetTokenInformation");
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    // The filter applies to the record alone. A scripted query failure or elevation answer also
    // reaches queries on tokens that were not opened here.
    if (s.tokens.count(token) != 0) {
        s.record.queries.push_back(kind);
        s.record.queryLengths.push_back(length);
    }
    if (s.answer == Answer::QueryFails) {
        SetLastError(s.lastError);
        return FALSE;
    }
    const WINBOOL queried = real(token, kind, info, length, returned);
    // The real query has succeeded, so info holds a complete TOKEN_ELEVATION whose flag can be
    // overwritten. Other information classes come back as the system gave them.
    if (queried && kind == TokenElevation && s.answer == Answer::NotElevated) {
        static_cast<TOKEN_ELEVATION*>(info)->TokenIsElevated = 0;
    }
    return queried;
}

WINBOOL WINAPI StandinCloseHandle(HANDLE handle) {
    static const auto real = Real<decltype(&CloseHandle)>(L"kernel32.dll", "CloseHandle");
    const WINBOOL closed = real(handle);
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    // CloseHandle serves every kind of handle, so the count drops only for a successful close of a
    // handle remembered as a token.
    if (closed && s.tokens.erase(handle) != 0) --s.record.liveTokens;
    return closed;
}

}  // namespace

void Reset() {
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    s.answer = Answer::PassThrough;
    s.lastError = ERROR_ACCESS_DENIED;
    // Tokens open at this point are forgotten; closing them later leaves the new count at 0
    // instead of driving it negative.
    s.tokens.clear();
    s.record = Record();
}

void Script(Answer answer, DWORD lastError) {
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    s.answer = answer;
    s.lastError = lastError;
}

Record Recorded() {
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.record;
}

}  // namespace token_standin

extern "C" {
decltype(&OpenProcessToken) __imp_OpenProcessToken = token_standin::StandinOpenProcessToken;
decltype(&GetTokenInformation) __imp_GetTokenInformation = token_standin::StandinGetTokenInformation;
decltype(&CloseHandle) __imp_CloseHandle = token_standin::StandinCloseHandle;
}
