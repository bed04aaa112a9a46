// The Plixora stand-in as the key-touch tests rely on it: scripted answers,
// the capacity rules of prov_assert_hmac_get, and the record of calls.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Plixora.h"
#include "PlixoraStandin.h"

namespace {

using Bytes = std::vector<uint8_t>;

class PlixoraStandin : public ::testing::Test {
protected:
    void SetUp() override { PlixoraStandinReset(); }
    void TearDown() override { PlixoraStandinReset(); }

    void* Begin(uint64_t expectedCount) {
        const uint8_t hash[32] = {};
        void* handle = nullptr;
        uint64_t count = 0;
        EXPECT_EQ(prov_assert_hmac_begin("rp", 0, 0, 0, hash, nullptr, &handle, &count), 0);
        EXPECT_EQ(count, expectedCount);
        return handle;
    }
};

// Buffers of the capacities the key touch offers, zero-filled.
struct Buffers {
    uint8_t credentialId[256] = {};
    uint8_t authenticatorData[2048] = {};
    uint8_t signature[512] = {};
    uint8_t hmacSecret[32] = {};
    char userName[512] = {};
    char displayName[512] = {};
    uint64_t lengths[6] = {256, 2048, 512, 32, 512, 512};

    int32_t Get(void* handle, uint64_t index) {
        return prov_assert_hmac_get(handle, index, credentialId, &lengths[0], authenticatorData,
                                    &lengths[1], signature, &lengths[2], hmacSecret, &lengths[3],
                                    userName, &lengths[4], displayName, &lengths[5]);
    }
};

}  // namespace

// The program also links the import library, as the product's tests do: the
// stand-in's own definitions must win, so Plixora.dll is never loaded.
TEST_F(PlixoraStandin, IsLinkedInRatherThanImported) {
    EXPECT_EQ(GetModuleHandleW(L"Plixora.dll"), nullptr);
}

TEST_F(PlixoraStandin, PresenceAndNfcFollowTheScript) {
    EXPECT_EQ(prov_has_fido_device(), 0);
    PlixoraStandinSetKeyPresent(true);
    EXPECT_NE(prov_has_fido_device(), 0);
    EXPECT_EQ(prov_has_nfc_device(), 0);
    PlixoraStandinSetNfc(true);
    EXPECT_NE(prov_has_nfc_device(), 0);
    const PlixoraStandinRecord r = PlixoraStandinRecorded();
    EXPECT_EQ(r.hasFidoCalls, 2u);
    EXPECT_EQ(r.hasNfcCalls, 2u);
}

TEST_F(PlixoraStandin, BeginRecordsWhatItWasGiven) {
    PlixoraStandinSetBeginResult(0, 3);
    uint8_t hash[32];
    for (int i = 0; i < 32; ++i) hash[i] = static_cast<uint8_t>(0xA0 + i);
    void* handle = nullptr;
    uint64_t count = 0;
    ASSERT_EQ(prov_assert_hmac_begin("login.corp.example", 0, 0, 0, hash, "1234", &handle, &count), 0);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(count, 3u);

    PlixoraStandinRecord r = PlixoraStandinRecorded();
    EXPECT_EQ(r.beginCalls, 1u);
    EXPECT_STREQ(r.rpId, "login.corp.example");
    EXPECT_EQ(0, std::memcmp(r.clientDataHash, hash, 32));
    EXPECT_FALSE(r.pinWasNull);
    EXPECT_STREQ(r.pin, "1234");
    EXPECT_EQ(r.openHandles, 1u);
    ASSERT_EQ(r.eventCount, 1u);
    EXPECT_EQ(r.events[0].handle, reinterpret_cast<uintptr_t>(handle));

    void* second = nullptr;
    ASSERT_EQ(prov_assert_hmac_begin("", 0, 0, 0, hash, nullptr, &second, &count), 0);
    EXPECT_NE(second, handle);
    r = PlixoraStandinRecorded();
    EXPECT_TRUE(r.pinWasNull);
    EXPECT_STREQ(r.rpId, "");
    EXPECT_EQ(r.openHandles, 2u);
}

TEST_F(PlixoraStandin, FailingBeginIssuesNothingToFree) {
    PlixoraStandinSetBeginResult(0x31, 2);
    const uint8_t hash[32] = {};
    void* handle = nullptr;
    uint64_t count = 0;
    EXPECT_EQ(prov_assert_hmac_begin("rp", 0, 0, 0, hash, "0000", &handle, &count), 0x31);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(PlixoraStandinRecorded().openHandles, 0u);
}

TEST_F(PlixoraStandin, FlagsComeFromTheScript) {
    PlixoraStandinSetBeginResult(0, 1);
    PlixoraStandinSetFlags(0x01);
    void* handle = Begin(1);
    uint8_t flags = 0xFF;
    EXPECT_EQ(prov_assert_hmac_flags(handle, 0, &flags), 0);
    EXPECT_EQ(flags, 0x01);
    EXPECT_EQ(prov_assert_hmac_flags(handle, 1, &flags), PLIXORA_STANDIN_BAD_ARGUMENT);
}

TEST_F(PlixoraStandin, FlagsCanAnswerForAnAssertionWithoutStatements) {
    PlixoraStandinSetBeginResult(0, 0);
    PlixoraStandinSetFlags(0x04);
    PlixoraStandinSetFlagsIgnoreCount(true);
    void* handle = Begin(0);
    uint8_t flags = 0;
    EXPECT_EQ(prov_assert_hmac_flags(handle, 0, &flags), 0);
    EXPECT_EQ(flags, 0x04);
    Buffers b;
    EXPECT_EQ(b.Get(handle, 0), PLIXORA_STANDIN_BAD_ARGUMENT);

    // The switch holds for the handles issued while it was on; a reset ends it.
    PlixoraStandinReset();
    PlixoraStandinSetBeginResult(0, 0);
    handle = Begin(0);
    EXPECT_EQ(prov_assert_hmac_flags(handle, 0, &flags), PLIXORA_STANDIN_BAD_ARGUMENT);
}

TEST_F(PlixoraStandin, GetWritesTheStatementAndCutsTheLengths) {
    PlixoraStandinSetBeginResult(0, 1);
    PlixoraStandinSetStatement(0, 0, Bytes(16, 0xC1), Bytes(37, 0xA2), Bytes(70, 0x53),
                               Bytes(32, 0x94), "alice@corp.example", "Alice");
    void* handle = Begin(1);
    Buffers b;
    ASSERT_EQ(b.Get(handle, 0), 0);
    EXPECT_EQ(b.lengths[0], 16u);
    EXPECT_EQ(b.lengths[1], 37u);
    EXPECT_EQ(b.lengths[2], 70u);
    EXPECT_EQ(b.lengths[3], 32u);
    EXPECT_EQ(Bytes(b.credentialId, b.credentialId + 16), Bytes(16, 0xC1));
    EXPECT_EQ(b.credentialId[16], 0);
    EXPECT_EQ(Bytes(b.hmacSecret, b.hmacSecret + 32), Bytes(32, 0x94));
    EXPECT_STREQ(b.userName, "alice@corp.example");
    EXPECT_STREQ(b.displayName, "Alice");

    const PlixoraStandinRecord r = PlixoraStandinRecorded();
    const uint64_t offered[6] = {256, 2048, 512, 32, 512, 512};
    EXPECT_EQ(0, std::memcmp(r.offered, offered, sizeof offered));
    EXPECT_TRUE(r.allBuffersZeroFilled);
}

struct FitCase {
    uint64_t credentialIdSize;
    uint64_t hmacSize;
    size_t userNameSize;
    bool fits;
};

void PrintTo(const FitCase& c, std::ostream* os) {
    *os << "id " << c.credentialIdSize << ", hmac " << c.hmacSize << ", name " << c.userNameSize;
}

class PlixoraStandinFit : public PlixoraStandin, public ::testing::WithParamInterface<FitCase> {};

TEST_P(PlixoraStandinFit, StatementThatDoesNotFitIsAnErrorAndWritesNothing) {
    const FitCase& c = GetParam();
    PlixoraStandinSetBeginResult(0, 1);
    PlixoraStandinSetStatement(0, 0, Bytes(c.credentialIdSize, 0x11), {}, {}, Bytes(c.hmacSize, 0x22),
                               std::string(c.userNameSize, 'u'), "");
    void* handle = Begin(1);
    Buffers b;
    const int32_t rc = b.Get(handle, 0);
    if (c.fits) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(b.lengths[0], c.credentialIdSize);
        EXPECT_EQ(std::strlen(b.userName), c.userNameSize);
    } else {
        EXPECT_EQ(rc, PLIXORA_STANDIN_TOO_SMALL);
        EXPECT_EQ(b.credentialId[0], 0);
        EXPECT_EQ(b.userName[0], 0);
        EXPECT_EQ(b.lengths[0], 256u);
    }
}

INSTANTIATE_TEST_SUITE_P(Capacities, PlixoraStandinFit,
                         ::testing::Values(FitCase{256, 32, 511, true}, FitCase{257, 32, 0, false},
                                           FitCase{1, 33, 0, false}, FitCase{1, 32, 512, false}));

TEST_F(PlixoraStandin, FailingStatementLeavesTheOthersReadable) {
    PlixoraStandinSetBeginResult(0, 3);
    PlixoraStandinSetStatement(0, 0, Bytes(8, 1), {}, {}, Bytes(32, 1), "a", "");
    PlixoraStandinSetStatement(1, -1, Bytes(8, 2), {}, {}, Bytes(32, 2), "b", "");
    PlixoraStandinSetStatement(2, 0, Bytes(8, 3), {}, {}, Bytes(32, 3), "c", "");
    void* handle = Begin(3);
    Buffers b0, b1, b2;
    EXPECT_EQ(b0.Get(handle, 0), 0);
    EXPECT_EQ(b1.Get(handle, 1), -1);
    EXPECT_EQ(b2.Get(handle, 2), 0);
    EXPECT_STREQ(b2.userName, "c");
    EXPECT_EQ(b1.userName[0], 0);
    Buffers past;
    EXPECT_EQ(past.Get(handle, 3), PLIXORA_STANDIN_BAD_ARGUMENT);
}

TEST_F(PlixoraStandin, FailingStatementCanFillItsBuffersFirst) {
    PlixoraStandinSetBeginResult(0, 1);
    PlixoraStandinSetStatement(0, -1, Bytes(8, 2), {}, {}, Bytes(32, 0x77), "b", "");
    PlixoraStandinSetFailedGetWrites(true);
    void* handle = Begin(1);
    Buffers b;
    EXPECT_EQ(b.Get(handle, 0), -1);
    EXPECT_EQ(Bytes(b.hmacSecret, b.hmacSecret + 32), Bytes(32, 0x77));
    EXPECT_STREQ(b.userName, "b");
}

TEST_F(PlixoraStandin, NoticesABufferThatWasNotZeroFilled) {
    PlixoraStandinSetBeginResult(0, 1);
    void* handle = Begin(1);
    Buffers b;
    b.signature[511] = 0x01;
    b.Get(handle, 0);
    EXPECT_FALSE(PlixoraStandinRecorded().allBuffersZeroFilled);
}

TEST_F(PlixoraStandin, RecordsCallsInOrderAndEveryFree) {
    PlixoraStandinSetBeginResult(0, 2);
    void* handle = Begin(2);
    uint8_t flags = 0;
    prov_assert_hmac_flags(handle, 0, &flags);
    Buffers b0, b1;
    b0.Get(handle, 0);
    b1.Get(handle, 1);
    EXPECT_EQ(prov_assert_hmac_free(handle), 0);
    EXPECT_EQ(prov_assert_hmac_free(handle), PLIXORA_STANDIN_BAD_HANDLE);
    Buffers late;
    EXPECT_EQ(late.Get(handle, 0), PLIXORA_STANDIN_BAD_HANDLE);

    const PlixoraStandinRecord r = PlixoraStandinRecorded();
    const uintptr_t h = reinterpret_cast<uintptr_t>(handle);
    const PlixoraStandinEvent expected[] = {
        {PlixoraCallBegin, 0, h, 0}, {PlixoraCallFlags, 0, h, 0}, {PlixoraCallGet, 0, h, 0},
        {PlixoraCallGet, 1, h, 0},   {PlixoraCallFree, 0, h, 0},
        {PlixoraCallFree, 0, h, PLIXORA_STANDIN_BAD_HANDLE},
        {PlixoraCallGet, 0, h, PLIXORA_STANDIN_BAD_HANDLE}};
    ASSERT_EQ(r.eventCount, sizeof expected / sizeof expected[0]);
    for (uint32_t i = 0; i < r.eventCount; ++i) {
        EXPECT_EQ(r.events[i].call, expected[i].call) << i;
        EXPECT_EQ(r.events[i].index, expected[i].index) << i;
        EXPECT_EQ(r.events[i].handle, expected[i].handle) << i;
        EXPECT_EQ(r.events[i].result, expected[i].result) << i;
    }
    EXPECT_EQ(r.freeCalls, 2u);
    EXPECT_EQ(r.badFrees, 1u);
    EXPECT_EQ(r.openHandles, 0u);
}

TEST_F(PlixoraStandin, ErrorTextsFollowTheScript) {
    EXPECT_EQ(prov_strerr(5), nullptr);
    PlixoraStandinSetErrorText(5, "five");
    PlixoraStandinSetErrorText(6, "");
    EXPECT_STREQ(prov_strerr(5), "five");
    EXPECT_STREQ(prov_strerr(6), "");
    PlixoraStandinSetErrorText(5, nullptr);
    EXPECT_EQ(prov_strerr(5), nullptr);
}

TEST_F(PlixoraStandin, PresenceAnswersWhileABeginWaitsForItsTouch) {
    PlixoraStandinSetBeginResult(0, 1);
    PlixoraStandinSetKeyPresent(true);
    PlixoraStandinHoldBegin(true);
    int32_t beginResult = -100;
    std::thread worker([&beginResult] {
        const uint8_t hash[32] = {};
        void* handle = nullptr;
        uint64_t count = 0;
        beginResult = prov_assert_hmac_begin("rp", 0, 0, 0, hash, nullptr, &handle, &count);
        prov_assert_hmac_free(handle);
    });
    const bool held = PlixoraStandinWaitForHeldBegin(10000);
    EXPECT_NE(prov_has_fido_device(), 0);
    EXPECT_EQ(PlixoraStandinRecorded().beginCalls, 1u);
    PlixoraStandinHoldBegin(false);
    worker.join();
    EXPECT_TRUE(held);
    EXPECT_EQ(beginResult, 0);
    EXPECT_FALSE(PlixoraStandinWaitForHeldBegin(0));
}
