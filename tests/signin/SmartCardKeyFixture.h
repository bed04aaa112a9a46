#pragma once
// Gives each test a fresh HKLM\SOFTWARE\Seldorn\SmartCard and removes it
// afterwards. Values are written with any type and any byte length, so that
// malformed settings can be stored as they would arrive from outside.

#include "Settings.h"
#include "UniqueHandle.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// One value as stored in the registry, or the absence of the value or key.
struct StoredValue {
    enum class Kind { Missing, KeyMissing, Data };
    Kind kind = Kind::Missing;
    DWORD type = REG_NONE;
    std::vector<BYTE> bytes;

    static StoredValue Missing() { return {}; }
    static StoredValue KeyMissing() { return {Kind::KeyMissing, REG_NONE, {}}; }
    static StoredValue Raw(DWORD type, std::vector<BYTE> bytes) {
        return {Kind::Data, type, std::move(bytes)};
    }
    // Text with its terminating NUL, as RegSetValueExW callers normally store it.
    static StoredValue Text(DWORD type, const std::wstring& text) {
        return TextBytes(type, text, (text.size() + 1) * sizeof(wchar_t));
    }
    static StoredValue Sz(const std::wstring& text) { return Text(REG_SZ, text); }
    // The first byteCount bytes of the text's UTF-16 form (terminator included
    // when byteCount reaches it).
    static StoredValue TextBytes(DWORD type, const std::wstring& text, size_t byteCount) {
        const BYTE* data = reinterpret_cast<const BYTE*>(text.c_str());
        return Raw(type, std::vector<BYTE>(data, data + byteCount));
    }
    static StoredValue Dword(DWORD value) { return LittleEndian(REG_DWORD, value, sizeof(DWORD)); }
    static StoredValue Qword(uint64_t value) { return LittleEndian(REG_QWORD, value, 8); }
    static StoredValue LittleEndian(DWORD type, uint64_t value, size_t byteCount) {
        std::vector<BYTE> bytes(byteCount);
        for (size_t i = 0; i < byteCount; ++i) bytes[i] = static_cast<BYTE>(value >> (8 * i));
        return Raw(type, std::move(bytes));
    }
};

class SmartCardKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        RemoveKey();
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSmartCardKeyPath, 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, key_.put(), nullptr));
    }
    void TearDown() override { RemoveKey(); }

    void RemoveKey() {
        key_.reset();
        const LONG status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSmartCardKeyPath);
        ASSERT_TRUE(status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) << status;
    }

    void Store(const wchar_t* name, const StoredValue& value) {
        switch (value.kind) {
        case StoredValue::Kind::Missing: return;
        case StoredValue::Kind::KeyMissing: RemoveKey(); return;
        case StoredValue::Kind::Data: {
            // RegSetValueExW stores a string's missing terminator itself when
            // the character after the data is NUL; a non-NUL pad behind the
            // data keeps the stored bytes exactly as given.
            std::vector<BYTE> padded = value.bytes;
            padded.insert(padded.end(), 2, 0xFF);
            ASSERT_EQ(ERROR_SUCCESS,
                      RegSetValueExW(key_.get(), name, 0, value.type,
                                     value.bytes.empty() ? nullptr : padded.data(),
                                     static_cast<DWORD>(value.bytes.size())));
        }
        }
    }
    void StoreSz(const wchar_t* name, const std::wstring& text) { Store(name, StoredValue::Sz(text)); }
    void StoreDword(const wchar_t* name, DWORD value) { Store(name, StoredValue::Dword(value)); }

    seldorn::UniqueRegKey key_;
};
