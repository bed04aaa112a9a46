#pragma once
// Submits one credential of a touch to the card service ("armorprovision"),
// which arms the virtual card and names the account.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "FidoRecords.h"

struct FidoArmResult {
    std::wstring upn;  // also the account a refusing card service named
    bool cardSwapped = false;
    bool didProvision = false;
};

// Submits tap.statements[index]; the tap record is wiped whatever the outcome.
// result may be null.
HRESULT FidoPinComplete(FidoTapState& tap, std::uint64_t index, FidoArmResult* result,
                        std::wstring& error);

// Takes a touch of its own, picks the credential that names tileAccount when
// the key holds several, runs onTapped (when it has a target), then submits.
HRESULT FidoPinArm(std::wstring& error, const std::string& pin, FidoArmResult* result,
                   const std::wstring& tileAccount, const std::function<void()>& onTapped);

// 0: exactly one statement names the account (index says which);
// 1: none does, and every statement names an account;
// 2: the names cannot decide (index 0).
std::int32_t MatchTileAccount(const std::vector<FidoStatement>& statements,
                              const std::wstring& tileAccount, std::uint64_t& index);

// How account names and UPNs are compared: of equal length and equal by
// CompareStringOrdinal with case ignored.
bool AccountNamesEqual(const std::wstring& a, const std::wstring& b);

// "DOMAIN\user" and "user@domain" both give "user".
std::wstring AccountLeafName(const std::wstring& name);
