// The LSA failures of the logon builder. Wine's LSA connects and finds
// Kerberos, so it cannot fail on demand: this program links the LSA stand-in,
// which passes every call on to Wine unless a test makes one fail.

#include "CertificateLogon.h"

#include "LogonFixture.h"
#include "LsaStandin.h"

using namespace logontest;

namespace {

// The HRESULTs expected below are these statuses with bit 0x10000000 set, as HRESULT_FROM_NT does:
// 0xC0000022 becomes 0xD0000022. The sign bit stays set, so each still counts as a failure.
constexpr NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS kNoSuchPackage = static_cast<NTSTATUS>(0xC00000FE);
constexpr NTSTATUS kBufferOverflowWarning = static_cast<NTSTATUS>(0x80000005);

class RetrieveAuthPackageTest : public ::testing::Test {
protected:
    void SetUp() override { lsa_standin::Reset(); }
    void TearDown() override { lsa_standin::Reset(); }
};

TEST_F(RetrieveAuthPackageTest, LooksUpKerberosAndDeregistersTheConnection) {
    ULONG package = 0;
    ASSERT_TRUE(SUCCEEDED(RetrieveAuthPackage(&package)));
    EXPECT_EQ(1u, package);  // Wine's Kerberos package
    const lsa_standin::Record record = lsa_standin::Recorded();
    EXPECT_EQ("Kerberos", record.lookupName);
    // The length counts the 8 characters of "Kerberos"; the maximum length also counts the
    // terminating null, hence 9.
    EXPECT_EQ(8, record.lookupLength);
    EXPECT_EQ(9, record.lookupMaximumLength);
    ASSERT_EQ(1u, record.connected.size());
    // Comparing the whole lists, with one connection asserted above, proves that the same handle
    // was closed and closed just once.
    EXPECT_EQ(record.connected, record.deregistered);
}

TEST_F(RetrieveAuthPackageTest, FailedConnectionIsNeverDeregistered) {
    lsa_standin::FailConnect(kAccessDenied);
    // 7 is a marker that differs from the 1 a successful lookup gives, so any write to the output
    // on failure would show.
    ULONG package = 7;
    EXPECT_EQ(static_cast<HRESULT>(0xD0000022), RetrieveAuthPackage(&package));
    EXPECT_EQ(7u, package);
    const lsa_standin::Record record = lsa_standin::Recorded();
    EXPECT_EQ(0, record.lookupCalls);
    EXPECT_TRUE(record.deregistered.empty());
}

struct LookupFailure {
    const char* label;
    NTSTATUS status;
    HRESULT hr;
};

class LookupFailureTest : public RetrieveAuthPackageTest,
                          public ::testing::WithParamInterface<LookupFailure> {};

// By now the connection is open, so unlike a failed connect this path has a handle to give back
// before the error is returned.
TEST_P(LookupFailureTest, FailsAndStillDeregisters) {
    lsa_standin::FailLookup(GetParam().status);
    ULONG package = 7;
    EXPECT_EQ(GetParam().hr, RetrieveAuthPackage(&package));
    EXPECT_EQ(7u, package);
    const lsa_standin::Record record = lsa_standin::Recorded();
    ASSERT_EQ(1u, record.connected.size());
    EXPECT_EQ(record.connected, record.deregistered);
}

// The warning has severity bits 10 instead of 11, but as a signed number it is still negative. A
// check for error severity alone would let 0x80000005 through as success.
INSTANTIATE_TEST_SUITE_P(
    Statuses, LookupFailureTest,
    ::testing::Values(LookupFailure{"Error", kNoSuchPackage, static_cast<HRESULT>(0xD00000FE)},
                      LookupFailure{"Warning", kBufferOverflowWarning,
                                    static_cast<HRESULT>(0x90000005)}),
    [](const ::testing::TestParamInfo<LookupFailure>& info) { return info.param.label; });

class LsaFailureLogonTest : public LogonTest {
protected:
    void SetUp() override {
        LogonTest::SetUp();
        lsa_standin::Reset();
    }
    // Runs in the reverse order of SetUp, so the base fixture cleans up with no LSA failure still
    // set.
    void TearDown() override {
        lsa_standin::Reset();
        LogonTest::TearDown();
    }
};

TEST_F(LsaFailureLogonTest, LookupFailureEndsTheBuildWithItsStatus) {
    lsa_standin::FailLookup(kNoSuchPackage);
    const std::wstring preArmed = kCertUpn;
    std::wstring resolved;
    LogonCall call;
    Build(call, L"CORP", L"jdoe", &preArmed, &resolved);

    EXPECT_EQ(static_cast<HRESULT>(0xD00000FE), call.hr);
    EXPECT_EQ(L"Windows could not start a domain sign-in on this PC — try again, or contact IT",
              call.err);
    ExpectNoCredential(call);
    // The resolved name is filled in even though the build fails afterwards.
    EXPECT_EQ(kCertUpn, resolved);
    EXPECT_TRUE(Logged("ERROR", "sclogon: RetrieveAuthPackage(Kerberos) failed hr=0xD00000FE"));
}

TEST_F(LsaFailureLogonTest, ConnectionFailureEndsTheBuildWithItsStatus) {
    lsa_standin::FailConnect(kAccessDenied);
    const std::wstring preArmed = kCertUpn;
    std::wstring resolved;
    LogonCall call;
    Build(call, L"CORP", L"jdoe", &preArmed, &resolved);

    EXPECT_EQ(static_cast<HRESULT>(0xD0000022), call.hr);
    ExpectNoCredential(call);
    EXPECT_TRUE(lsa_standin::Recorded().deregistered.empty());
    EXPECT_TRUE(Logged("ERROR", "sclogon: RetrieveAuthPackage(Kerberos) failed hr=0xD0000022"));
}

}  // namespace
