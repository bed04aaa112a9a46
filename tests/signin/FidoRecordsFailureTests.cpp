// Failure paths of the FIDO record helpers that Wine's real functions never
// take with valid input: MultiByteToWideChar without flags replaces bad
// UTF-8 rather than failing, BCryptHash with the SHA-256 pseudo-handle
// always succeeds, and crypt32's base64 passes do not fail part-way. This
// program stands in for them; unless a test arms a failure, each forwards to
// the real function.
#include <gtest/gtest.h>

#include <windows.h>
#include <bcrypt.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FidoRecords.h"
#include "FreedMemoryWatch.h"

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

// How one base64 pass of crypt32 goes wrong.
enum class PassFault {
    None,
    Fails,            // answers FALSE at once
    ReportsZero,      // succeeds with a count of 0 (size pass only)
    FailsAfterWriting,  // writes the whole result, then answers FALSE
};
struct Base64Faults {
    PassFault size = PassFault::None;
    PassFault data = PassFault::None;
};
Base64Faults g_base64;

// Size pass: no buffer; data pass: a buffer.
template <typename Real, typename... Args>
BOOL FaultyPass(bool dataPass, DWORD* count, Real real, Args... args) {
    const PassFault fault = dataPass ? g_base64.data : g_base64.size;
    if (fault == PassFault::Fails) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    const BOOL ok = real(args...);
    if (fault == PassFault::ReportsZero) {
        *count = 0;
        return TRUE;
    }
    if (fault == PassFault::FailsAfterWriting) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    return ok;
}

HMODULE Crypt32() { return LoadLibraryW(L"crypt32.dll"); }

BOOL WINAPI StandinBinaryToString(const BYTE* data, DWORD length, DWORD flags, LPSTR text,
                                  DWORD* count) {
    static const auto real = reinterpret_cast<decltype(&CryptBinaryToStringA)>(
        reinterpret_cast<void*>(GetProcAddress(Crypt32(), "CryptBinaryToStringA")));
    return FaultyPass(text != nullptr, count, real, data, length, flags, text, count);
}

BOOL WINAPI StandinStringToBinary(LPCSTR text, DWORD length, DWORD flags, BYTE* data,
                                  DWORD* count, DWORD* skip, DWORD* flagsOut) {
    static const auto real = reinterpret_cast<decltype(&CryptStringToBinaryA)>(
        reinterpret_cast<void*>(GetProcAddress(Crypt32(), "CryptStringToBinaryA")));
    return FaultyPass(data != nullptr, count, real, text, length, flags, data, count, skip,
                      flagsOut);
}

class StandinFailures : public ::testing::Test {
protected:
    void TearDown() override {
        g_mbwcFailFrom = 0;
        g_hashFails = false;
        g_base64 = {};
    }
};

}  // namespace

// kernel32's declaration is dllimport, so the reference is the pointer.
extern "C" {
decltype(&MultiByteToWideChar) __imp_MultiByteToWideChar = StandinMultiByteToWideChar;
decltype(&CryptBinaryToStringA) __imp_CryptBinaryToStringA = StandinBinaryToString;
decltype(&CryptStringToBinaryA) __imp_CryptStringToBinaryA = StandinStringToBinary;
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
    const std::uint8_t bytes[] = {'a', 'b', 'c'};
    EXPECT_EQ(Base64Encode(bytes, 3), "YWJj");
    std::vector<std::uint8_t> decoded;
    EXPECT_TRUE(Base64Decode("YWJj", decoded));
    EXPECT_EQ(decoded, std::vector<std::uint8_t>(bytes, bytes + 3));
}

// The text being encoded may be an hmac-secret output: a data pass that fails
// after writing part of it (here: all of it) leaves none of it in memory.
struct EncodeFaultCase {
    const char* name;
    Base64Faults faults;
};

class Base64EncodeFaults : public StandinFailures,
                           public ::testing::WithParamInterface<EncodeFaultCase> {};

TEST_P(Base64EncodeFaults, GiveTheEmptyTextAndReleaseNoPartOfIt) {
    const std::vector<std::uint8_t> output(32, 0x5A);  // "WlpaWlpa..."
    const std::string encodedPart = "WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpa";
    g_base64 = GetParam().faults;
    FreedMemoryWatch watch({encodedPart});
    const std::string text = Base64Encode(output.data(), static_cast<std::uint32_t>(output.size()));
    EXPECT_EQ(watch.Stop(), std::vector<std::string>{});
    EXPECT_EQ(text, "");
}

INSTANTIATE_TEST_SUITE_P(
    Passes, Base64EncodeFaults,
    ::testing::Values(EncodeFaultCase{"SizePassFails", {PassFault::Fails, PassFault::None}},
                      EncodeFaultCase{"SizePassReportsZero", {PassFault::ReportsZero, PassFault::None}},
                      EncodeFaultCase{"DataPassFails", {PassFault::None, PassFault::Fails}},
                      EncodeFaultCase{"DataPassFailsAfterWriting",
                                      {PassFault::None, PassFault::FailsAfterWriting}}),
    [](const ::testing::TestParamInfo<EncodeFaultCase>& info) { return info.param.name; });

struct DecodeFaultCase {
    const char* name;
    Base64Faults faults;
    bool outTouched;  // the size pass succeeded, so the vector was sized
};

class Base64DecodeFaults : public StandinFailures,
                           public ::testing::WithParamInterface<DecodeFaultCase> {};

TEST_P(Base64DecodeFaults, AnswerFalse) {
    const DecodeFaultCase& c = GetParam();
    g_base64 = c.faults;
    std::vector<std::uint8_t> out = {0xEE};
    EXPECT_FALSE(Base64Decode("ERERERERERERERERERERERERERERERERERERERERERE=", out));
    if (!c.outTouched) EXPECT_EQ(out, std::vector<std::uint8_t>{0xEE});
}

INSTANTIATE_TEST_SUITE_P(
    Passes, Base64DecodeFaults,
    ::testing::Values(
        DecodeFaultCase{"SizePassFails", {PassFault::Fails, PassFault::None}, false},
        DecodeFaultCase{"SizePassReportsZero", {PassFault::ReportsZero, PassFault::None}, false},
        DecodeFaultCase{"DataPassFails", {PassFault::None, PassFault::Fails}, true},
        DecodeFaultCase{"DataPassFailsAfterWriting",
                        {PassFault::None, PassFault::FailsAfterWriting}, true}),
    [](const ::testing::TestParamInfo<DecodeFaultCase>& info) { return info.param.name; });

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
