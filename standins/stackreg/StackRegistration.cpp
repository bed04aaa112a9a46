/*
 * Writes and removes two machine-wide registry keys, one for a crypto provider and one for a smart
 * card type. Both registrations take the same path: create or open the key, write its values one
 * after another, and stop at the first registry error, which is returned. Nothing is rolled back,
 * so a failure part-way leaves the key with the values written so far until the matching removal
 * deletes it. The two keys are independent, but the card entry names the provider by the name its
 * key is built from.
 */
#include "StackRegistration.h"

#include <SigningCard.h>
#include <UniqueHandle.h>

#include <vector>

namespace stackreg {
namespace {

const std::wstring kCspKey =
    std::wstring(L"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\") + kCspName;
const std::wstring kCardKey =
    std::wstring(L"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\") + kCardName;

// The byte count includes the terminating null, as REG_SZ data should: a 3-character value is
// stored as (3 + 1) * 2 = 8 bytes.
LONG SetString(HKEY key, const wchar_t* name, const std::wstring& value) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

LONG CreateKey(const std::wstring& path, seldorn::UniqueRegKey& key) {
    return RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                           key.put(), nullptr);
}

// A key that is already gone counts as removed, so a removal can be repeated or run before any
// registration.
LONG DeleteKey(const std::wstring& path) {
    const LONG rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

}  // namespace

LONG RegisterCsp(const std::wstring& dllPath) {
    seldorn::UniqueRegKey key;
    LONG rc = CreateKey(kCspKey, key);
    if (rc != ERROR_SUCCESS) return rc;
    rc = SetString(key.get(), L"Image Path", dllPath);
    if (rc != ERROR_SUCCESS) return rc;
    const DWORD type = PROV_RSA_FULL;
    return RegSetValueExW(key.get(), L"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type),
                          sizeof type);
}

LONG UnregisterCsp() { return DeleteKey(kCspKey); }

LONG RegisterCardType() {
    seldorn::UniqueRegKey key;
    LONG rc = CreateKey(kCardKey, key);
    if (rc != ERROR_SUCCESS) return rc;
    const card::Bytes& atr = card::CardAtr();
    // One 0xFF byte for each ATR byte makes the whole ATR significant when a card is matched.
    const std::vector<BYTE> mask(atr.size(), 0xFF);
    rc = RegSetValueExW(key.get(), L"ATR", 0, REG_BINARY, atr.data(),
                        static_cast<DWORD>(atr.size()));
    if (rc == ERROR_SUCCESS)
        rc = RegSetValueExW(key.get(), L"ATRMask", 0, REG_BINARY, mask.data(),
                            static_cast<DWORD>(mask.size()));
    if (rc == ERROR_SUCCESS) rc = SetString(key.get(), L"Crypto Provider", kCspName);
    return rc;
}

LONG UnregisterCardType() { return DeleteKey(kCardKey); }

}  // namespace stackreg
