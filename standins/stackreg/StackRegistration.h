#pragma once
// What a Windows installation would register for the smart card stack: the
// smart card CSP under the name the sign-in asks for, and the signing card's
// entry in the card database (its ATR mapped to a card name and that CSP).

#include <windows.h>

#include <string>

namespace stackreg {

inline constexpr wchar_t kCspName[] = L"Microsoft Base Smart Card Crypto Provider";
inline constexpr wchar_t kCardName[] = L"Seldorn Virtual Logon Card";

// Registers the CSP DLL at this full path ("Image Path", "Type" 1).
LONG RegisterCsp(const std::wstring& dllPath);
LONG UnregisterCsp();
// Registers the signing card's ATR under kCardName with kCspName.
LONG RegisterCardType();
LONG UnregisterCardType();

}  // namespace stackreg
