#include "Settings.h"

#include "UniqueHandle.h"

#include <cwchar>
#include <vector>

using seldorn::UniqueRegKey;

namespace {

// Buffer sizes in bytes, as the registry counts them.
constexpr DWORD kRegSzBytes = 2048;
constexpr DWORD kSmartCardSettingBytes = 1024;
constexpr DWORD kJustInTimeRpIdBytes = 512;

// A key that does not open comes back empty; every value then reads as
// missing.
UniqueRegKey OpenSmartCardKey() {
    UniqueRegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSmartCardKeyPath, 0, KEY_READ, key.put()) != ERROR_SUCCESS)
        key.release();
    return key;
}

// The value when it reads as a REG_DWORD into 4 bytes, else 0.
DWORD ReadDword(HKEY key, const wchar_t* name) {
    DWORD value = 0;
    DWORD type = 0;
    DWORD bytes = sizeof(value);
    const LONG status =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes);
    return status == ERROR_SUCCESS && type == REG_DWORD ? value : 0;
}

// A REG_SZ value read into a buffer of bufferBytes. The last wide character
// of the data stands for the terminator and is dropped whatever it is; the
// text is neither cut at an earlier NUL nor trimmed.
bool ReadSzInto(HKEY key, const wchar_t* name, DWORD bufferBytes, std::wstring& out) {
    std::vector<wchar_t> buffer(bufferBytes / sizeof(wchar_t));
    DWORD type = 0;
    DWORD bytes = bufferBytes;
    const LONG status = RegQueryValueExW(key, name, nullptr, &type,
                                         reinterpret_cast<BYTE*>(buffer.data()), &bytes);
    if (status != ERROR_SUCCESS || type != REG_SZ) return false;
    const size_t length = bytes < 2 ? 0 : bytes / 2 - 1;
    out.assign(buffer.data(), length);
    return true;
}

// "FidoServerUrl" sized to the value; REG_EXPAND_SZ is taken as stored.
std::wstring ReadServerUrlValue(HKEY key) {
    DWORD type = 0;
    DWORD bytes = 0;
    if (RegQueryValueExW(key, kFidoServerUrlValue, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS)
        return {};
    if (bytes == 0 || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
    // Rounded up so that an odd byte count still fits; only whole characters
    // are kept.
    std::wstring text((bytes + 1) / 2, L'\0');
    const DWORD sizedBytes = bytes;
    if (RegQueryValueExW(key, kFidoServerUrlValue, nullptr, &type,
                         reinterpret_cast<BYTE*>(&text[0]), &bytes) != ERROR_SUCCESS)
        return {};
    text.resize(sizedBytes / 2);
    const size_t nul = text.find(L'\0');
    if (nul != std::wstring::npos) text.resize(nul);
    return text;
}

void RemoveTrailingSlashes(std::wstring& text) {
    while (!text.empty() && text.back() == L'/') text.pop_back();
}

}  // namespace

std::wstring ReadRegSz(HKEY key, const wchar_t* name) {
    std::wstring text;
    if (!ReadSzInto(key, name, kRegSzBytes, text)) text.clear();
    return text;
}

bool IsFidoGateOn() {
    const UniqueRegKey key = OpenSmartCardKey();
    return key && ReadDword(key.get(), kFidoGateValue) != 0;
}

std::wstring ReadSmartCardSetting(const wchar_t* name, const std::wstring& def) {
    std::wstring result = def;
    const UniqueRegKey key = OpenSmartCardKey();
    if (!key) return result;
    std::wstring text;
    if (ReadSzInto(key.get(), name, kSmartCardSettingBytes, text)) result = std::move(text);
    return result;
}

std::wstring ReadFidoServerUrl() {
    std::wstring url;
    if (const UniqueRegKey key = OpenSmartCardKey()) url = ReadServerUrlValue(key.get());
    if (url.empty()) url = kDefaultSignInServer;
    RemoveTrailingSlashes(url);
    return url;
}

bool IsSignInEnabled() {
    const UniqueRegKey key = OpenSmartCardKey();
    return key && ReadDword(key.get(), kEnabledValue) != 0;
}

std::wstring ReadJustInTimeRpId() {
    wchar_t buffer[kJustInTimeRpIdBytes / sizeof(wchar_t)] = {};
    DWORD bytes = kJustInTimeRpIdBytes;
    const LONG status = RegGetValueW(HKEY_LOCAL_MACHINE, kSmartCardKeyPath, kFidoRpIdValue,
                                     RRF_RT_REG_SZ, nullptr, buffer, &bytes);
    if (status != ERROR_SUCCESS || buffer[0] == L'\0') return {};
    return std::wstring(buffer, wcsnlen(buffer, sizeof(buffer) / sizeof(buffer[0])));
}

bool ReadFidoPinSettings(FidoPinSettings& out) {
    const UniqueRegKey key = OpenSmartCardKey();
    if (!key) return false;
    out.rpId = ReadRegSz(key.get(), kFidoRpIdValue);
    out.serverUrl = ReadRegSz(key.get(), kFidoServerUrlValue);
    out.insecureTls = ReadDword(key.get(), kFidoDevInsecureTlsValue) != 0;
    return true;
}
