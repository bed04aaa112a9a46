#pragma once
// Keeps only the credentials of one touch that the card service lets sign in
// on this PC ("filteraccounts"). Fails open: without a complete verdict every
// credential stays.

#include <windows.h>

#include <string>
#include <vector>

#include "FidoRecords.h"

// S_OK: statements unchanged, or only the eligible ones in the key's order;
// error untouched. E_ACCESSDENIED: every credential was turned down;
// statements empty, error holds the sentence of the highest-ranked reason.
HRESULT FilterStatementsByServer(const std::wstring& serverUrl, bool insecureTls,
                                 std::vector<FidoStatement>& statements, std::wstring& error);
