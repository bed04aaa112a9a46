#pragma once
// Test stand-in around the process token query. Wine's token always reads
// elevated and its open and query cannot be made to fail, so test programs
// link these pass-throughs of OpenProcessToken, GetTokenInformation and
// CloseHandle (replaced through their __imp_ pointers). By default each
// passes to Wine's real function; a script makes the open or the query fail
// or the elevation read as not elevated. Tokens are counted until closed.

#include <windows.h>

#include <vector>

namespace token_standin {

enum class Answer { PassThrough, OpenFails, QueryFails, NotElevated };

struct Record {
    int opens = 0;
    std::vector<DWORD> openAccess;                   // desired access of every open
    std::vector<TOKEN_INFORMATION_CLASS> queries;   // class of every query on a token opened here
    std::vector<DWORD> queryLengths;
    int liveTokens = 0;  // opened and not yet closed
};

// Pass-through, empty record.
void Reset();
void Script(Answer answer, DWORD lastError = ERROR_ACCESS_DENIED);
Record Recorded();

}  // namespace token_standin
