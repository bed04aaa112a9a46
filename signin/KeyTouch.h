#pragma once
// One touch of the security key: a challenge from the card service
// ("provchallenge"), one assertion with hmac-secret, the usable credentials
// read and filtered, all left in the tap record.

#include <windows.h>

#include <string>

#include "FidoRecords.h"

// pin is the UTF-8 text the user typed; it is neither copied nor logged, and
// an empty one goes to the key as no PIN at all.
// S_OK: tap is valid with at least one statement, index 0, error empty.
// Failure: error holds a sentence for the user; tap holds no statements.
HRESULT FidoPinBegin(FidoTapState& tap, std::wstring& error, const std::string& pin);
