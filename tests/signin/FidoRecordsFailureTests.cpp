// Failure paths of the FIDO record helpers that Wine's real functions never
// take with valid input: MultiByteToWideChar without flags replaces bad
// UTF-8 rather than failing, and BCryptHash with the SHA-256 pseudo-handle
// always succeeds. This program stands in for both; unless a test arms a
// failure, each forwards to the real function.
#include <gtest/gtest.h>

#include <windows.h>
#include <bcrypt.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FidoRecords.h"

namespace {

// Calls numbered from 1 after arming; calls from this number on fail
// (0: none fails).
int g_mbwcFailFrom = 0;
int g_mbwcCalls = 0;
bool g_hashFails = false;

int WINAPI StandinMultiByteToWideChar(UINT codePage, DWORD flags, LPCCH text, int length,
                                      LPWSTR wide, int capacity) {
    ++g_mbwcCalls;
    if (g_mbwcFailFrom != 0 && g_mbwcCalls >= g_mbwcFailFrom) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    using Fn = decltype(&MultiByteToWideChar);
    static const Fn real = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "MultiByteToWideChar")));
    return real(codePage, flags, text, length, wide, capacity);
}

void ArmConversionFailure(int fromCall) {
    g_mbwcCalls = 0;
    g_mbwcFailFrom = fromCall;
}

class StandinFailures : public ::testing::Test {
protected:
    void TearDown() override {
        g_mbwcFailFrom = 0;
        g_hashFails = false;
    }
};

}  // namespace

// kernel32's declaration is dllimport, so the reference is the pointer.
extern "C" {
decltype(&MultiByteToWideChar) __imp_MultiByteToWideChar = StandinMultiByteToWideChar;
}

// bcrypt.h declares BCryptHash plainly, so the function itself is replaced.
extern "C" NTSTATUS WINAPI BCryptHash(BCRYPT_ALG_HANDLE algorithm, PUCHAR secret, ULONG secretLength,
                                      PUCHAR input, ULONG inputLength, PUCHAR output,
                                      ULONG outputLength) {
    if (g_hashFails) return static_cast<NTSTATUS>(0xC0000001L);  // STATUS_UNSUCCESSFUL
    using Fn = decltype(&BCryptHash);
    static const Fn real = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(L"bcrypt.dll"), "BCryptHash")));
    return real(algorithm, secret, secretLength, input, inputLength, output, outputLength);
}

TEST_F(StandinFailures, ForwardingReachesTheRealFunctions) {
    EXPECT_EQ(WideFromUtf8Buffer("gr\xC3\xBC\xC3\x9F"), L"gr\u00FC\u00DF");
    EXPECT_EQ(HmacFingerprint({'a', 'b', 'c'}), "BA7816BF8F01CFEA");
}

TEST_F(StandinFailures, FailingSizePassGivesTheEmptyName) {
    ArmConversionFailure(1);
    EXPECT_EQ(WideFromUtf8Buffer("alice"), L"");
    EXPECT_EQ(g_mbwcCalls, 1);
}

TEST_F(StandinFailures, FailingSecondPassGivesTheEmptyName) {
    ArmConversionFailure(2);
    EXPECT_EQ(WideFromUtf8Buffer("alice"), L"");
    EXPECT_EQ(g_mbwcCalls, 2);
}

TEST_F(StandinFailures, FailingHashGivesUnavailable) {
    g_hashFails = true;
    EXPECT_EQ(HmacFingerprint(std::vector<std::uint8_t>(32, 0x77)), "(unavailable)");
}
