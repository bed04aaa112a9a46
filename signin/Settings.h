#pragma once
// Readers of the sign-in settings under HKLM\SOFTWARE\Seldorn\SmartCard.
// Nothing is cached: every read opens the key, reads and closes it, so a
// changed value takes effect at the next read. No reader logs or fails; a
// registry problem reads as a missing value.

#include <windows.h>

#include <string>

inline constexpr wchar_t kSmartCardKeyPath[] = L"SOFTWARE\\Seldorn\\SmartCard";

inline constexpr wchar_t kEnabledValue[] = L"Enabled";
inline constexpr wchar_t kFidoGateValue[] = L"FidoGate";
inline constexpr wchar_t kFidoRpIdValue[] = L"FidoRpId";
inline constexpr wchar_t kFidoServerUrlValue[] = L"FidoServerUrl";
inline constexpr wchar_t kFidoDevInsecureTlsValue[] = L"FidoDevInsecureTls";
inline constexpr wchar_t kCspValue[] = L"Csp";
inline constexpr wchar_t kReaderValue[] = L"Reader";
inline constexpr wchar_t kContainerValue[] = L"Container";
inline constexpr wchar_t kContainerUpnValue[] = L"ContainerUpn";

// Defaults the callers of ReadSmartCardSetting pass for "Csp" and "Reader"
// ("Container" and "ContainerUpn" default to empty).
inline constexpr wchar_t kDefaultCspName[] = L"Microsoft Base Smart Card Crypto Provider";
inline constexpr wchar_t kDefaultReaderName[] = L"Tavlin Virtual Smart Card Reader";

// The sign-in server used when "FidoServerUrl" is missing or empty.
inline constexpr wchar_t kDefaultSignInServer[] = L"https://localhost";
// Last relying-party fallback of the just-in-time road, after the server's
// host part.
inline constexpr wchar_t kLocalMachineRpId[] = L"localhost";

// A REG_SZ value of an open key read into 2048 bytes; the last wide
// character of the data is taken as the terminator and dropped. Empty when
// the read fails or the type is not REG_SZ. Opens and closes nothing.
std::wstring ReadRegSz(HKEY key, const wchar_t* name);

// True only when "FidoGate" reads as a non-zero REG_DWORD.
bool IsFidoGateOn();

// A REG_SZ value read into 1024 bytes, or a copy of def when it cannot be
// read. An existing empty value gives an empty string, not def.
std::wstring ReadSmartCardSetting(const wchar_t* name, const std::wstring& def);

// "FidoServerUrl" (REG_SZ or REG_EXPAND_SZ, unexpanded), or the default
// server when missing or empty; every trailing '/' removed.
std::wstring ReadFidoServerUrl();

// True only when "Enabled" reads as a non-zero REG_DWORD.
bool IsSignInEnabled();

// "FidoRpId" through RegGetValueW (RRF_RT_REG_SZ, 512 bytes), or empty when
// that read fails or the text is empty; the caller applies its fallbacks.
std::wstring ReadJustInTimeRpId();

// The three values the key touch reads from one opening of the key, raw:
// no defaults, no trimming.
struct FidoPinSettings {
    std::wstring rpId;
    std::wstring serverUrl;
    bool insecureTls = false;
};

// False when the key does not open (out is then left untouched).
bool ReadFidoPinSettings(FidoPinSettings& out);
