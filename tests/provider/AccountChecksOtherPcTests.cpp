// The account checks on another PC than the one the tests run on: built
// twice, once on a PC named CORP (SELDORN_PC_NAME) and once on a PC whose
// name cannot be read. The name is read once per process, so the program's
// environment sets the answer before any test.

#include <windows.h>

#include <gtest/gtest.h>

#include "AccountChecks.h"
#include "ComputerNameStandin.h"

namespace {

class OtherPc : public ::testing::Environment {
public:
    void SetUp() override {
#ifdef SELDORN_PC_NAME
        computername_standin::AnswerNetBios(SELDORN_PC_NAME);
#else
        computername_standin::FailNetBios(ERROR_ACCESS_DENIED);
#endif
    }
};
::testing::Environment* const kOtherPc = ::testing::AddGlobalTestEnvironment(new OtherPc);

#ifdef SELDORN_PC_NAME

TEST(PcNamedCorp, ItsOwnDomainPartIsLocalInAnyCase) {
    EXPECT_EQ(GetComputerNetBiosName(), L"CORP");
    EXPECT_TRUE(IsNonDomainAccount(L"CORP\\alice"));
    EXPECT_TRUE(IsNonDomainAccount(L"corp\\alice"));
    EXPECT_TRUE(IsNonDomainAccount(L"Corp\\Administrator"));
}

TEST(PcNamedCorp, OtherDomainsStayDomains) {
    EXPECT_FALSE(IsNonDomainAccount(L"CORPX\\alice"));
    EXPECT_FALSE(IsNonDomainAccount(L"COR\\alice"));
    EXPECT_FALSE(IsNonDomainAccount(L"FABRIKAM\\alice"));
    EXPECT_FALSE(IsNonDomainAccount(L"\\alice"));
}

TEST(PcNamedCorp, NameIsReadOnce) {
    for (int i = 0; i < 5; ++i) IsNonDomainAccount(L"FABRIKAM\\alice");
    GetComputerNetBiosName();
    EXPECT_EQ(computername_standin::NetBiosReads(), 1u);
}

#else

TEST(PcNameUnreadable, NameIsEmptyAndMatchesNothing) {
    EXPECT_TRUE(GetComputerNetBiosName().empty());
    // An empty domain part must not match the empty name.
    EXPECT_FALSE(IsNonDomainAccount(L"\\alice"));
    EXPECT_FALSE(IsNonDomainAccount(L"CORP\\alice"));
    EXPECT_TRUE(IsNonDomainAccount(L".\\alice"));
}

#endif

}  // namespace
