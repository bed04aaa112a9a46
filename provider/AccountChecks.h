#pragma once
// What the provider decides about an account from its names.

#include <string>

// This PC's NetBIOS name, read once; empty when the read failed.
const std::wstring& GetComputerNetBiosName();

// True when qualifiedName (DOMAIN\user) is not an Active Directory domain
// account: NULL, empty, no backslash, a built-in or cloud domain part, or
// this PC's own name.
bool IsNonDomainAccount(const wchar_t* qualifiedName);

// Whether the tile's account and the one the key resolved to are the same:
// 0 they match, 1 they differ, 2 it cannot be decided. tileUpn may be NULL.
int CompareTileToResolved(const wchar_t* tileUser, const std::wstring& resolved,
                          const wchar_t* tileUpn);
