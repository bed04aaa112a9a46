// Which names count as domain accounts, and whether a tile's account is the
// one the key resolved to.

#include <windows.h>

#include <gtest/gtest.h>

#include <cwctype>
#include <string>

#include "AccountChecks.h"

namespace {

// Asks Windows directly, so the expected name does not come from the code under test.
std::wstring RealNetBiosName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // On input the size of the buffer with room for the null, on output the length without it,
    // which is why the string can be built from it.
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    EXPECT_TRUE(GetComputerNameExW(ComputerNameNetBIOS, name, &size));
    return std::wstring(name, size);
}

std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

TEST(ComputerNetBiosName, IsThisPcsNameReadOnce) {
    const std::wstring& first = GetComputerNetBiosName();
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, RealNetBiosName());
    // Equal addresses show that both calls return the same stored string and not a fresh copy.
    EXPECT_EQ(&GetComputerNetBiosName(), &first);
}

struct NameCase {
    const char* label;
    const wchar_t* name;
    // True for names that do not belong to a domain, which includes null and empty ones.
    bool nonDomain;
};
// GoogleTest finds this by argument type and prints the label in place of the raw bytes of the
// struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class NonDomainAccount : public ::testing::TestWithParam<NameCase> {};

TEST_P(NonDomainAccount, FollowsTheDomainPart) {
    EXPECT_EQ(IsNonDomainAccount(GetParam().name), GetParam().nonDomain) << GetParam().label;
}

// The domain part ends at the first backslash and is compared as a whole, ignoring case.
// "CORP\BUILTIN\alice" thus has the part CORP and is a domain account. A name without a backslash
// has no domain part. The domain rows hold on a PC that does not itself bear one of those names.
const NameCase kNames[] = {
    {"null", nullptr, true},
    {"empty", L"", true},
    {"bare name", L"alice", true},
    {"UPN", L"alice@corp.example.com", true},
    {"domain account", L"CORP\\alice", false},
    {"domain account, lower case", L"corp\\alice", false},
    {"local dot", L".\\alice", true},
    {"builtin lower case", L"builtin\\Administrators", true},
    {"BUILTIN", L"BUILTIN\\Users", true},
    {"nt authority lower case", L"nt authority\\system", true},
    {"azuread lower case", L"azuread\\alice", true},
    {"AzureAD", L"AzureAD\\alice", true},
    {"MicrosoftAccount", L"MicrosoftAccount\\alice@outlook.com", true},
    {"MICROSOFTACCOUNT", L"MICROSOFTACCOUNT\\alice", true},
    {"leading backslash: empty domain part", L"\\alice", false},
    {"only the first backslash splits", L"CORP\\BUILTIN\\alice", false},
    {"a longer name is not a built-in one", L"BUILTINS\\alice", false},
    {"a shorter name is not a built-in one", L"NT\\alice", false},
};
// No name generator is given, so the tests are numbered by their position in the table; the label
// shows up in the output.
INSTANTIATE_TEST_SUITE_P(Cases, NonDomainAccount, ::testing::ValuesIn(kNames));

TEST(NonDomainAccount, ThisPcsOwnNameInAnyCaseIsLocal) {
    const std::wstring pc = RealNetBiosName();
    ASSERT_FALSE(pc.empty());
    EXPECT_TRUE(IsNonDomainAccount((pc + L"\\alice").c_str()));
    // The lower-case form is built from the real name, so the check for case works on whichever PC
    // runs it.
    EXPECT_TRUE(IsNonDomainAccount((Lower(pc) + L"\\alice").c_str()));
    // A domain whose name only begins with the PC's is a domain.
    EXPECT_FALSE(IsNonDomainAccount((pc + L"X\\alice").c_str()));
}

struct CompareCase {
    const char* label;
    const wchar_t* tileUser;
    const wchar_t* resolved;
    // Null or empty means there is no UPN, and the comparison falls back to the leaves.
    const wchar_t* tileUpn;
    // 0 for the same account, 1 for another one, 2 when it cannot be decided.
    int expected;
};
void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.label; }

class TileToResolved : public ::testing::TestWithParam<CompareCase> {};

TEST_P(TileToResolved, Decides) {
    const CompareCase& c = GetParam();
    EXPECT_EQ(CompareTileToResolved(c.tileUser, c.resolved, c.tileUpn), c.expected) << c.label;
}

// A tile's leaf follows its last backslash and a resolved name's leaf ends before the at sign:
// "A\B\alice" and "alice@corp" both give "alice", so the result is 0. Missing input is tested
// before the UPN: an empty resolved name gives 2 and not 1, and a null tile gives 2 even though
// the UPNs are equal.
const CompareCase kCompares[] = {
    // With a UPN the whole names count.
    {"UPN equal ignoring case", L"CORP\\alice", L"ALICE@Corp.Example.com", L"alice@corp.example.com", 0},
    {"UPN in another suffix", L"CORP\\alice", L"alice@other.example.com", L"alice@corp.example.com", 1},
    {"UPN of the same length but another name", L"CORP\\alice", L"alica@corp.example.com", L"alice@corp.example.com", 1},
    {"UPN prefix only", L"CORP\\alice", L"alice@corp.example", L"alice@corp.example.com", 1},
    {"UPN against a leaf-equal name", L"CORP\\alice", L"alice", L"alice@corp.example.com", 1},
    // Without a UPN the leaves count.
    {"leaf equal, any suffix", L"CORP\\alice", L"ALICE@anything.example", nullptr, 0},
    {"empty UPN falls back to leaves", L"CORP\\alice", L"alice@x", L"", 0},
    {"leaf without at sign", L"CORP\\alice", L"Alice", nullptr, 0},
    {"other leaf", L"CORP\\alice", L"bob@corp.example.com", nullptr, 1},
    {"longer leaf", L"CORP\\alice", L"alice2@corp.example.com", nullptr, 1},
    {"tile leaf after the last backslash", L"A\\B\\alice", L"alice@corp", nullptr, 0},
    {"tile without backslash is its own leaf", L"alice", L"alice@corp", nullptr, 0},
    // Undecidable.
    {"resolved begins with the at sign", L"CORP\\alice", L"@corp.example.com", nullptr, 2},
    {"resolved empty", L"CORP\\alice", L"", nullptr, 2},
    {"resolved empty even with a UPN", L"CORP\\alice", L"", L"alice@corp.example.com", 2},
    {"tile ends in a backslash", L"CORP\\", L"alice@corp", nullptr, 2},
    {"tile empty", L"", L"alice@corp", nullptr, 2},
    {"tile null", nullptr, L"alice@corp", L"alice@corp", 2},
};
INSTANTIATE_TEST_SUITE_P(Cases, TileToResolved, ::testing::ValuesIn(kCompares));

}  // namespace
