// The provider object and the COM server, driven the way LogonUI drives
// them, with LogonUI's user array and events sinks played by stand-ins.

#include <gtest/gtest.h>

#include <map>

#include "AccountChecks.h"
#include "ClassFactory.h"
#include "FreedMemoryWatch.h"
#include "Json.h"
#include "Module.h"
#include "Provider.h"
#include "SignInTileFixture.h"

using namespace fidotest;
using logonui_standin::StandinUser;
using logonui_standin::StandinUserArray;

namespace {

// Tiles() compares this with the title of a tile that answers S_FALSE for its SID, so a changed
// title fails the tests that list such a tile. The dash is an escape, which keeps the literal
// independent of the source file's encoding.
const wchar_t kOtherUserTitle[] = L"Other user \u2014 sign in with security key";

// LogonUI's list: each user's SID is "sid-" and its name.
StandinUserArray* UserArray(const std::vector<std::wstring>& names,
                            const std::vector<std::wstring>& failingSids = {}) {
    // The returned array carries one reference that belongs to the caller; SetUsers() shows the
    // expected use, releasing it once the provider has been given the array.
    std::vector<StandinUser*> users;
    for (const std::wstring& name : names) {
        // A name that also stands in failingSids gets an empty SID in place of "sid-" plus the
        // name. The match is on the whole name, so listing the same name twice would empty both
        // SIDs.
        bool failSid = false;
        for (const std::wstring& f : failingSids) failSid |= f == name;
        users.push_back(new StandinUser(failSid ? L"" : L"sid-" + name, name));
    }
    StandinUserArray* array = new StandinUserArray(users);
    // Drops the references from new, which leaves the users' lifetime to the array.
    for (StandinUser* user : users) user->Release();
    return array;
}

// Fixture that gives each test a fresh provider and balances the DLL's reference count around it.
// Providers and tiles both count, so a test that forgets to release a tile fails in TearDown()
// even when its own checks passed.
class ProviderTest : public SignInTileTest {
protected:
    void SetUp() override {
        SignInTileTest::SetUp();
        // Read before the provider is created, so that the provider itself counts as baseCount_ +
        // 1. Tests compare against this base rather than zero, which keeps them right whatever
        // count the process already had.
        baseCount_ = g_dllRefCount;
        provider_ = new CProvider();
    }
    void TearDown() override {
        // A test may release the provider itself, but must then set provider_ to null, or it would
        // be released twice here.
        if (provider_) provider_->Release();
        EXPECT_EQ(baseCount_, g_dllRefCount) << "every provider and tile is gone";
        SignInTileTest::TearDown();
    }

    // Only hands the list over. The tiles are built by the next GetCredentialCount, so a test that
    // looks at tiles or at enumeration log lines must call GetCount() or Tiles() afterwards.
    void SetUsers(const std::vector<std::wstring>& names,
                  const std::vector<std::wstring>& failingSids = {}) {
        StandinUserArray* array = UserArray(names, failingSids);
        EXPECT_EQ(S_OK, provider_->SetUserArray(array));
        array->Release();
    }
    struct Count {
        // The count and the index start at values that no test expects, so an output the provider
        // leaves unwritten shows up as a mismatch.
        DWORD count = 0xBAD, defaultIndex = 0xBAD;
        BOOL autoLogon = 7;
    };
    Count GetCount() {
        Count c;
        EXPECT_EQ(S_OK, provider_->GetCredentialCount(&c.count, &c.defaultIndex, &c.autoLogon));
        return c;
    }
    // The caller owns the returned reference and must release it. On failure the expectation is
    // recorded and the result is null, which callers such as Tiles() check before use.
    ICredentialProviderCredential* TileAt(DWORD index) {
        ICredentialProviderCredential* tile = nullptr;
        EXPECT_EQ(S_OK, provider_->GetCredentialAt(index, &tile));
        return tile;
    }
    // What LogonUI sees of each tile: the user's name for a listed tile (from
    // its SID), "Other" for the other-user tile.
    std::vector<std::wstring> Tiles() {
        std::vector<std::wstring> tiles;
        // This call also builds the tiles if a new scenario or user array is pending, so Tiles()
        // can be the first call after SetUsers().
        const Count c = GetCount();
        for (DWORD i = 0; i < c.count; ++i) {
            ICredentialProviderCredential* tile = TileAt(i);
            if (!tile) continue;
            ICredentialProviderCredential2* tile2 = nullptr;
            EXPECT_EQ(S_OK, tile->QueryInterface(IID_ICredentialProviderCredential2,
                                                 reinterpret_cast<void**>(&tile2)));
            if (!tile2) {
                tile->Release();
                continue;
            }
            PWSTR sid = nullptr;
            const HRESULT hr = tile2->GetUserSid(&sid);
            // S_FALSE is itself a success code, so it has to be compared exactly: SUCCEEDED(hr)
            // would not tell the other-user tile from a listed user's tile.
            if (hr == S_FALSE) {
                PWSTR title = nullptr;
                EXPECT_EQ(S_OK, tile->GetStringValue(SFI_TITLE, &title));
                EXPECT_STREQ(kOtherUserTitle, title);
                CoTaskMemFree(title);
                tiles.push_back(L"Other");
            } else if (hr == S_OK && sid != nullptr) {
                // Cuts the four characters "sid-" that UserArray() put in front: "sid-CORP\alice"
                // becomes "CORP\alice". A SID shorter than four characters would make substr
                // throw.
                tiles.push_back(std::wstring(sid).substr(4));
            } else {
                ADD_FAILURE() << "GetUserSid of tile " << i << ": hr=0x" << std::hex << hr;
            }
            // Runs for every outcome, since CoTaskMemFree accepts the null pointer left when no
            // SID was given.
            CoTaskMemFree(sid);
            tile2->Release();
            tile->Release();
        }
        return tiles;
    }
    std::string Summary() const {
        // The last matching line wins, so after several enumerations this describes the latest
        // among the lines returned. It stays empty when no enumeration was logged, which then
        // fails the comparison in the test.
        std::string summary;
        for (const LogLine& line : NewLogLines())
            if (line.message.rfind("_EnumerateCredentials: cpus=", 0) == 0) summary = line.message;
        return summary;
    }
    static CCredential* AsTile(ICredentialProviderCredential* credential) {
        // Steps down through ICredentialProviderCredential2 to the class, to reach fields that the
        // interfaces do not expose. The cast is unchecked and adds no reference: use it only on
        // tiles from this provider, and only while the caller's own reference lasts.
        return static_cast<CCredential*>(static_cast<ICredentialProviderCredential2*>(credential));
    }

    CProvider* provider_ = nullptr;
    LONG baseCount_ = 0;
};

// --- Scenarios -------------------------------------------------------------------

struct ScenarioCase {
    // Kept as an int so that the table can hold 99, which is no named scenario; the test casts it
    // at the call.
    int scenario;
    HRESULT hr;
};
// Two refusals are told apart: E_NOTIMPL for change-password and CredUI, E_INVALIDARG for
// CPUS_INVALID, CPUS_PLAP and an unknown number.
const ScenarioCase kScenarios[] = {
    {CPUS_LOGON, S_OK},           {CPUS_UNLOCK_WORKSTATION, S_OK}, {CPUS_CHANGE_PASSWORD, E_NOTIMPL},
    {CPUS_CREDUI, E_NOTIMPL},     {CPUS_INVALID, E_INVALIDARG},    {CPUS_PLAP, E_INVALIDARG},
    {99, E_INVALIDARG},
};

class ScenarioTest : public ProviderTest, public ::testing::WithParamInterface<ScenarioCase> {};

TEST_P(ScenarioTest, OnlyAnAcceptedScenarioRebuildsTheTiles) {
    // Logon with one domain user gives two tiles, alice's and the other user's, as the starting
    // state that a refused scenario must leave alone.
    ASSERT_EQ(S_OK, provider_->SetUsageScenario(CPUS_LOGON, 0));
    SetUsers({L"CORP\\alice"});
    const Count before = GetCount();
    ASSERT_EQ(2u, before.count);
    // Held until the end of the test on purpose. While this reference lives, no new tile can be
    // allocated at the same address, so comparing the two pointers really tells an old tile from a
    // rebuilt one.
    ICredentialProviderCredential* first = TileAt(0);

    const HRESULT hr =
        provider_->SetUsageScenario(static_cast<CREDENTIAL_PROVIDER_USAGE_SCENARIO>(GetParam().scenario), 0);
    EXPECT_EQ(GetParam().hr, hr);
    const Count after = GetCount();
    // With no tiles left this is null, which also differs from the first tile, so the accepted
    // branch copes with an empty list.
    ICredentialProviderCredential* again = after.count ? TileAt(0) : nullptr;
    if (SUCCEEDED(hr)) {
        EXPECT_NE(first, again) << "new tiles";
        EXPECT_TRUE(Logged("INFO", "SetUsageScenario: cpus=" + std::to_string(GetParam().scenario)));
    } else {
        EXPECT_EQ(first, again) << "nothing changed";
        EXPECT_EQ(before.count, after.count);
    }
    if (again) again->Release();
    first->Release();
}
INSTANTIATE_TEST_SUITE_P(Values, ScenarioTest, ::testing::ValuesIn(kScenarios));

TEST_F(ProviderTest, SetSerializationIsNotImplemented) {
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cpcs = {};
    EXPECT_EQ(E_NOTIMPL, provider_->SetSerialization(&cpcs));
}

// --- Enumeration -----------------------------------------------------------------

struct EnumerationCase {
    const char* what;
    CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario;
    // False means SetUserArray is not called at all, which is not the same as an empty list: at
    // unlock it ends the enumeration with 0x8000FFFF.
    bool userArray;
    std::vector<std::wstring> users;
    // Names from users that are given an empty SID; see UserArray().
    std::vector<std::wstring> failingSids;
    std::vector<std::wstring> tiles;
    std::string summary;
};
// totalTiles is adTiles plus one for the other-user tile, which comes at logon but not at unlock.
// In the second case five users give three domain tiles and two skips, so the total is 3 + 1 = 4.
// Where a SID fails the list stops there: carol, listed after nosid, is neither given a tile nor
// counted as skipped.
const EnumerationCase kEnumerations[] = {
    {"unlock: domain users only", CPUS_UNLOCK_WORKSTATION, true, {L"CORP\\alice", L".\\admin"}, {},
     {L"CORP\\alice"},
     "_EnumerateCredentials: cpus=2 adTiles=1 skippedNonAd=1 totalTiles=1 hr=0x00000000"},
    {"logon: users in order, other user last", CPUS_LOGON, true,
     {L"CORP\\bob", L"MicrosoftAccount\\x@y.z", L"EU\\carol", L"AzureAD\\dave", L"CORP\\alice"},
     {}, {L"CORP\\bob", L"EU\\carol", L"CORP\\alice", L"Other"},
     "_EnumerateCredentials: cpus=1 adTiles=3 skippedNonAd=2 totalTiles=4 hr=0x00000000"},
    {"logon: empty list", CPUS_LOGON, true, {}, {}, {L"Other"},
     "_EnumerateCredentials: cpus=1 adTiles=0 skippedNonAd=0 totalTiles=1 hr=0x00000000"},
    {"logon: no list", CPUS_LOGON, false, {}, {}, {L"Other"},
     "_EnumerateCredentials: cpus=1 adTiles=0 skippedNonAd=0 totalTiles=1 hr=0x00000000"},
    {"unlock: no list", CPUS_UNLOCK_WORKSTATION, false, {}, {}, {},
     "_EnumerateCredentials: cpus=2 adTiles=0 skippedNonAd=0 totalTiles=0 hr=0x8000FFFF"},
    {"unlock: a user without a SID ends the list", CPUS_UNLOCK_WORKSTATION, true,
     {L"CORP\\alice", L"CORP\\nosid", L"CORP\\carol"}, {L"CORP\\nosid"}, {L"CORP\\alice"},
     "_EnumerateCredentials: cpus=2 adTiles=1 skippedNonAd=0 totalTiles=1 hr=0x80004005"},
    {"logon: the other user's tile still comes and resets the result", CPUS_LOGON, true,
     {L"CORP\\alice", L"CORP\\nosid", L"CORP\\carol"}, {L"CORP\\nosid"},
     {L"CORP\\alice", L"Other"},
     "_EnumerateCredentials: cpus=1 adTiles=1 skippedNonAd=0 totalTiles=2 hr=0x00000000"},
    {"unlock: a user without a name is skipped", CPUS_UNLOCK_WORKSTATION, true,
     {L"", L"CORP\\alice"}, {}, {L"CORP\\alice"},
     "_EnumerateCredentials: cpus=2 adTiles=1 skippedNonAd=1 totalTiles=1 hr=0x00000000"},
};

class EnumerationTest : public ProviderTest,
                        public ::testing::WithParamInterface<EnumerationCase> {};

TEST_P(EnumerationTest, BuildsTheTilesLogonUIShows) {
    const EnumerationCase& c = GetParam();
    ASSERT_EQ(S_OK, provider_->SetUsageScenario(c.scenario, 0));
    if (c.userArray) SetUsers(c.users, c.failingSids);
    // Tiles() has to come before Summary(): its count call runs the enumeration that writes the
    // line Summary() looks for.
    EXPECT_EQ(c.tiles, Tiles()) << c.what;
    EXPECT_EQ(c.summary, Summary()) << c.what;
}
INSTANTIATE_TEST_SUITE_P(Cases, EnumerationTest, ::testing::ValuesIn(kEnumerations));

TEST_F(ProviderTest, TilesCarryTheUsersNameAndSid) {
    ASSERT_EQ(S_OK, provider_->SetUsageScenario(CPUS_UNLOCK_WORKSTATION, 0));
    SetUsers({L"CORP\\alice"});
    ASSERT_EQ(1u, GetCount().count);
    ICredentialProviderCredential* tile = TileAt(0);
    ASSERT_NE(nullptr, tile);
    // Reads the tile's own fields, because the interface hands out the SID but the stored name and
    // the other-user flag are checked here directly.
    EXPECT_STREQ(L"CORP\\alice", AsTile(tile)->qualifiedUserName);
    EXPECT_STREQ(L"sid-CORP\\alice", AsTile(tile)->sid);
    EXPECT_EQ(0, AsTile(tile)->otherUser);
    tile->Release();
    EXPECT_TRUE(Logged("INFO", "Initialize: AD tile user='CORP\\alice' hr=0x00000000"));
    EXPECT_TRUE(Logged("INFO",
                       "_EnumerateCredentials: user[0] 'CORP\\alice' "
                       "provider={A198529B-730F-4089-...} localProvider=1"));
}

// Expects two lines for five skipped users. BUILTIN and the first NT AUTHORITY are logged; "nt
// authority\b" is the same domain in another case, and neither the accepted alice in between nor a
// second enumeration starts a new run, so "NT AUTHORITY\c" and "NT Authority\d" stay silent.
TEST_F(ProviderTest, SkippedUsersAreLoggedOncePerRunOfADomain) {
    ASSERT_EQ(S_OK, provider_->SetUsageScenario(CPUS_LOGON, 0));
    SetUsers({L"BUILTIN\\x", L"NT AUTHORITY\\a", L"nt authority\\b", L"CORP\\alice",
              L"NT AUTHORITY\\c"});
    // Called for its effect: it enumerates the first list, whose skips would otherwise not be
    // logged before the list is replaced.
    GetCount();
    SetUsers({L"NT Authority\\d"});
    GetCount();
    std::vector<std::string> skips;
    for (const LogLine& line : NewLogLines())
        if (line.message.rfind("IsAdDomainUser: skipping", 0) == 0) skips.push_back(line.message);
    // The message names this computer, so the expected text is put together at run time to hold on
    // any machine.
    const std::string pc = Utf16ToUtf8(GetComputerNetBiosName());
    EXPECT_EQ((std::vector<std::string>{
                  "IsAdDomainUser: skipping unsupported account (domain 'BUILTIN'; this PC is '" +
                      pc + "')",
                  "IsAdDomainUser: skipping unsupported account (domain 'NT AUTHORITY'; this PC "
                  "is '" + pc + "')"}),
              skips);
}

TEST_F(ProviderTest, AUserWhoseNameComesBackNullWithSuccessIsSkippedWithoutADomain) {
    ASSERT_EQ(S_OK, provider_->SetUsageScenario(CPUS_LOGON, 0));
    // The name given here has a domain form like those that do get a tile, so a tile for this user
    // would show that the null answer had been passed over.
    StandinUser* unnamed = new StandinUser(L"sid-unnamed", L"CORP\\unused");
    unnamed->AnswerNullName();
    StandinUser* alice = new StandinUser(L"sid-CORP\\alice", L"CORP\\alice");
    // Put together by hand rather than by UserArray(), because one user must be switched to the
    // null answer before the provider sees the list.
    StandinUserArray* array = new StandinUserArray({unnamed, alice});
    unnamed->Release();
    alice->Release();
    ASSERT_EQ(S_OK, provider_->SetUserArray(array));
    array->Release();

    EXPECT_EQ((std::vector<std::wstring>{L"CORP\\alice", L"Other"}), Tiles());
    EXPECT_EQ("_EnumerateCredentials: cpus=1 adTiles=1 skippedNonAd=1 totalTiles=2 hr=0x00000000",
              Summary());
    EXPECT_TRUE(Logged("INFO",
                       "_EnumerateCredentials: user[0] '(no name)' "
                       "provider={A198529B-730F-4089-...} localProvider=1"));
    EXPECT_TRUE(Logged("INFO", "IsAdDomainUser: skipping unsupported account (domain '(none)'; "
                               "this PC is '" +
                                   Utf16ToUtf8(GetComputerNetBiosName()) + "')"));
}

// Memory running out in a listed user's name checks ends the list as a failed
// tile allocation does: the tiles built so far and, at logon, the "Other
// user" tile; no tile is left behind, and the next enumeration builds them all.
TEST_F(ProviderTest, MemoryRunningOutInAUsersNameCheckEndsTheListAndLeavesNoTileBehind) {
    ASSERT_EQ(S_OK, provider_->SetUsageScenario(CPUS_LOGON, 0));
    const std::wstring domain = L"SELDORNRESEARCHLABS1";  // its copy: 21 wide characters
    SetUsers({L"CORP\\alice", domain + L"\\bob", L"CORP\\carol"});
    // The refusal is chosen by size: (20 + 1) * 2 = 42 bytes, the copy of the long domain name
    // with its terminator. The unusual length keeps it from hitting some other allocation, so
    // check this if the name changes. It is armed after SetUsers(), so that building the list
    // cannot use it up.
    RefuseNextAllocationOf((domain.size() + 1) * sizeof(wchar_t));
    const Count c = GetCount();
    // Withdraws the request, so that an allocation later in the test is not refused if the
    // enumeration did not use it up.
    RefuseNextAllocationOf(0);
    EXPECT_EQ(2u, c.count);
    // The result reads as success although bob's check failed, because the other-user tile that
    // follows resets it. The failure shows in the error line checked next and in the missing
    // tiles.
    EXPECT_EQ("_EnumerateCredentials: cpus=1 adTiles=1 skippedNonAd=0 totalTiles=2 hr=0x00000000",
              Summary());
    EXPECT_TRUE(Logged("ERROR",
                       "_EnumerateCredentials: out of memory - this step ends with E_OUTOFMEMORY."));
    EXPECT_EQ(baseCount_ + 3, g_dllRefCount) << "the provider and its two tiles, no third";
    // Still two tiles although memory is available again: counting once more does not retry a list
    // that has already been enumerated. Setting the array again, as below, is what causes the
    // rebuild.
    EXPECT_EQ((std::vector<std::wstring>{L"CORP\\alice", L"Other"}), Tiles());

    SetUsers({L"CORP\\alice", domain + L"\\bob", L"CORP\\carol"});
    EXPECT_EQ((std::vector<std::wstring>{L"CORP\\alice", domain + L"\\bob", L"CORP\\carol",
                                         L"Other"}),
              Tiles());
}

TEST_F(ProviderTest, ASecondCountKeepsTheSameTilesAndAFinishedSignInBecomesTheDefault) {
    ASSERT_EQ(S_OK, provider_->SetUsageScenario(CPUS_LOGON, 0));
    SetUsers({L"CORP\\a", L"CORP\\b"});
    Count c = GetCount();
    EXPECT_EQ(3u, c.count);
    EXPECT_EQ(CREDENTIAL_PROVIDER_NO_DEFAULT, c.defaultIndex);
    EXPECT_FALSE(c.autoLogon);
    // Index 1 is CORP\b and index 2 the other-user tile.
    ICredentialProviderCredential* second = TileAt(1);
    ICredentialProviderCredential* third = TileAt(2);
    {
        // asyncState is shared state guarded by the tile's stateLock, so the test takes the lock
        // as well. The block ends the guard before the next provider call.
        StateLockGuard lock(AsTile(second)->stateLock);
        AsTile(second)->asyncState = SignInReady;
    }
    {
        StateLockGuard lock(AsTile(third)->stateLock);
        // Two tiles are made ready at once to show which wins: the lower index, 1, becomes the
        // default.
        AsTile(third)->asyncState = SignInReady;
    }
    c = GetCount();
    EXPECT_EQ(3u, c.count);
    EXPECT_EQ(1u, c.defaultIndex) << "the first finished tile";
    EXPECT_TRUE(c.autoLogon);
    EXPECT_TRUE(Logged("INFO",
                       "GetCredentialCount: tile 1 finished its sign-in -- asking LogonUI to "
                       "collect the credential (default=1 autoLogon=1)."));
    EXPECT_TRUE(Logged("INFO", "GetCredentialCount: count=3 default=1 autoLogon=1"));
    // The first reference to this tile is still held, so equal pointers mean the same tile and not
    // a new one at a reused address.
    ICredentialProviderCredential* again = TileAt(1);
    EXPECT_EQ(second, again) << "no re-enumeration";
    for (ICredentialProviderCredential* tile : {second, third}) {
        StateLockGuard lock(AsTile(tile)->stateLock);
        // Takes back the state forced by hand, as no sign-in ran behind it, before the tiles are
        // let go.
        AsTile(tile)->asyncState = SignInIdle;
    }
    again->Release();
    third->Release();
    second->Release();
}

TEST_F(ProviderTest, AdviseAndUnAdviseReachEveryTileIncludingLaterOnes) {
    auto* sink = new logonui_standin::CountingProviderEvents();
    ASSERT_EQ(S_OK, provider_->SetUsageScenario(CPUS_LOGON, 0));
    SetUsers({L"CORP\\a", L"CORP\\b"});
    GetCount();
    ASSERT_EQ(S_OK, provider_->Advise(sink, 42));
    EXPECT_TRUE(Logged("INFO", "Advise: provider event sink installed (3 existing tile(s) updated)."));
    // 1 + 1 + 3 = 5: the provider keeps its own reference so that it can pass the sink to tiles
    // built later.
    EXPECT_EQ(5u, sink->References()) << "the test's, the provider's and three tiles'";
    for (DWORD i = 0; i < 3; ++i) {
        ICredentialProviderCredential* tile = TileAt(i);
        StateLockGuard lock(AsTile(tile)->stateLock);
        EXPECT_EQ(sink, AsTile(tile)->providerEvents);
        EXPECT_EQ(42u, AsTile(tile)->adviseContext);
        // The guard is released after this line, at the end of the loop body. That works because
        // the provider still holds its own reference, which keeps the tile and its lock alive.
        tile->Release();
    }
    SetUsers({L"CORP\\c"});
    GetCount();
    // The new list gives two tiles, CORP\c and the other user, so 1 + 1 + 2 = 4. A higher number
    // would mean that replaced tiles kept the sink.
    EXPECT_EQ(4u, sink->References()) << "the old tiles let go, the new ones hold it";
    ICredentialProviderCredential* later = TileAt(0);
    {
        StateLockGuard lock(AsTile(later)->stateLock);
        EXPECT_EQ(sink, AsTile(later)->providerEvents);
        EXPECT_EQ(42u, AsTile(later)->adviseContext);
    }
    ASSERT_EQ(S_OK, provider_->UnAdvise());
    // Only the test's own reference is left: the provider has cleared its own and those of its
    // tiles.
    EXPECT_EQ(1u, sink->References());
    {
        StateLockGuard lock(AsTile(later)->stateLock);
        EXPECT_EQ(nullptr, AsTile(later)->providerEvents);
        EXPECT_EQ(0u, AsTile(later)->adviseContext);
    }
    // A null sink is accepted and works as a clear; it is not an error, even with a context value
    // beside it.
    ASSERT_EQ(S_OK, provider_->Advise(nullptr, 9));
    EXPECT_TRUE(Logged("INFO", "Advise: provider event sink cleared (2 existing tile(s) updated)."));
    later->Release();
    sink->Release();
}

TEST_F(ProviderTest, FieldDescriptorsAreTaskMemoryCopiesOfTheFieldTable) {
    DWORD count = 0;
    ASSERT_EQ(S_OK, provider_->GetFieldDescriptorCount(&count));
    ASSERT_EQ(7u, count);
    for (DWORD i = 0; i < count; ++i) {
        CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* d = nullptr;
        ASSERT_EQ(S_OK, provider_->GetFieldDescriptorAt(i, &d));
        ASSERT_NE(nullptr, d);
        EXPECT_EQ(FieldDescriptorTable[i].dwFieldID, d->dwFieldID);
        EXPECT_EQ(FieldDescriptorTable[i].cpft, d->cpft);
        EXPECT_TRUE(IsEqualGUID(FieldDescriptorTable[i].guidFieldType, d->guidFieldType));
        ASSERT_NE(nullptr, d->pszLabel);
        EXPECT_NE(FieldDescriptorTable[i].pszLabel, d->pszLabel) << "a copy";
        EXPECT_STREQ(FieldDescriptorTable[i].pszLabel, d->pszLabel);
        // The label is a separate allocation and has to be freed first, since its address is
        // stored in the descriptor freed next.
        CoTaskMemFree(d->pszLabel);
        CoTaskMemFree(d);
    }
    // Starts as a non-null dummy that is not dereferenced, so finding null afterwards proves that
    // the failing call wrote the output. The other tests with a pointer made from 1 rely on the
    // same trick.
    CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* d = reinterpret_cast<CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR*>(1);
    // Valid indexes run from 0 to 6, so 7 is the first one past the end.
    EXPECT_EQ(E_INVALIDARG, provider_->GetFieldDescriptorAt(7, &d));
    EXPECT_EQ(nullptr, d);
}

TEST_F(ProviderTest, ABadTileIndexGivesNoTile) {
    ASSERT_EQ(S_OK, provider_->SetUsageScenario(CPUS_LOGON, 0));
    // No user array was set, so logon yields the other-user tile alone and index 1 is the first
    // bad one.
    GetCount();
    ICredentialProviderCredential* tile = reinterpret_cast<ICredentialProviderCredential*>(1);
    EXPECT_EQ(E_INVALIDARG, provider_->GetCredentialAt(1, &tile));
    EXPECT_EQ(nullptr, tile);
    EXPECT_TRUE(Logged("INFO", "GetCredentialAt: index=1 of 1 hr=0x80070057"));
}

// LogonUI's whole asynchronous round: the click returns at once, the worker
// asks for re-enumeration, the provider names the finished tile as the
// default with auto-logon, and LogonUI collects the credential from it.
TEST_F(ProviderTest, AFinishedAsynchronousSignInBecomesTheDefaultAndIsCollected) {
    ScriptListedRoad();
    auto* sink = new logonui_standin::CountingProviderEvents();
    ASSERT_EQ(S_OK, provider_->SetUsageScenario(CPUS_LOGON, 0));
    SetUsers({L"CORP\\bob", L"CORP\\jdoe"});
    // The context is a recognisable value, because the provider must hand the same number back
    // with its change notice, as checked below.
    ASSERT_EQ(S_OK, provider_->Advise(sink, 0xC0DE));
    ASSERT_EQ(3u, GetCount().count);
    // Index 1 is CORP\jdoe. Choosing a tile other than the first makes sure the later default
    // index comes from the finished tile and is not just zero.
    ICredentialProviderCredential* tile = TileAt(1);
    ASSERT_EQ(S_OK, tile->Advise(events_));
    ASSERT_EQ(S_OK, tile->SetStringValue(SFI_PIN, L"1234"));

    tiletest::Serialization click;
    ASSERT_EQ(S_OK, tile->GetSerialization(&click.response, &click.cpcs, &click.optionalText,
                                           &click.optionalIcon));
    EXPECT_EQ(CPGSR_NO_CREDENTIAL_NOT_FINISHED, click.response);
    // Polls every 10 ms for at most 120000 ms, two minutes. The unsigned subtraction stays right
    // when the tick count wraps round. Running out of time is not reported here but by the size
    // check after the loop.
    const DWORD start = GetTickCount();
    while (sink->Changes().empty() && GetTickCount() - start < 120000) Sleep(10);
    ASSERT_EQ(1u, sink->Changes().size());
    EXPECT_EQ(0xC0DEu, sink->Changes()[0].adviseContext);

    // This is the count LogonUI asks for after the change notice. It must not rebuild the tiles,
    // or the finished sign-in would be lost with its tile.
    const Count c = GetCount();
    EXPECT_EQ(3u, c.count) << "the same tiles";
    EXPECT_EQ(1u, c.defaultIndex);
    EXPECT_TRUE(c.autoLogon);
    BOOL autoLogon = FALSE;
    // Selecting a finished tile answers auto-logon as well, so the second GetSerialization follows
    // without another click.
    EXPECT_EQ(S_OK, tile->SetSelected(&autoLogon));
    EXPECT_TRUE(autoLogon);
    tiletest::Serialization collected;
    ASSERT_EQ(S_OK, tile->GetSerialization(&collected.response, &collected.cpcs,
                                           &collected.optionalText, &collected.optionalIcon));
    EXPECT_EQ(CPGSR_RETURN_CREDENTIAL_FINISHED, collected.response);
    EXPECT_TRUE(IsEqualGUID(CLSID_CProvider, collected.cpcs.clsidCredentialProvider));
    // Once handed over, the credential must stop being offered; a tile that stayed the default
    // with auto-logon would be collected again and again.
    EXPECT_EQ(CREDENTIAL_PROVIDER_NO_DEFAULT, GetCount().defaultIndex) << "collected";

    tile->UnAdvise();
    tile->Release();
    // Makes the provider and its tiles drop the sink before the test gives up its own reference.
    provider_->UnAdvise();
    sink->Release();
}

// --- COM server ----------------------------------------------------------------

class ComServerTest : public ProviderTest {};

TEST_F(ComServerTest, AnyOtherClassIdIsNotAvailable) {
    CLSID other = CLSID_CProvider;
    // Flips one bit in the last byte, so a comparison that skips the end of the id would be
    // caught.
    other.Data4[7] ^= 1;
    // The class is checked before the interface: even IID_ICredentialProvider, which the factory
    // does not support, gives the class error here and not E_NOINTERFACE.
    for (const IID* iid : {&IID_IClassFactory, &IID_IUnknown, &IID_ICredentialProvider}) {
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, DllGetClassObject(other, *iid, &out));
        EXPECT_EQ(nullptr, out);
    }
}

TEST_F(ComServerTest, TheFactoryComesWithOneReferenceAndAnswersItsOwnInterfacesOnly) {
    IClassFactory* factory = nullptr;
    ASSERT_EQ(S_OK, DllGetClassObject(CLSID_CProvider, IID_IClassFactory,
                                      reinterpret_cast<void**>(&factory)));
    // AddRef answering 2 shows that the factory arrived with exactly one reference, which belongs
    // to the caller.
    EXPECT_EQ(2u, factory->AddRef());
    EXPECT_EQ(1u, factory->Release());
    IUnknown* unknown = nullptr;
    ASSERT_EQ(S_OK, factory->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)));
    EXPECT_EQ(static_cast<IUnknown*>(factory), unknown);
    unknown->Release();
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, factory->QueryInterface(IID_ICredentialProvider, &other));
    EXPECT_EQ(nullptr, other);
    EXPECT_EQ(baseCount_ + 1, g_dllRefCount) << "factories do not count; the fixture's provider does";
    // Reaching 0 shows that the queries above left no reference behind, including the one that
    // failed.
    EXPECT_EQ(0u, factory->Release());

    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, DllGetClassObject(CLSID_CProvider, IID_ICredentialProvider, &none));
    EXPECT_EQ(nullptr, none);
}

TEST_F(ComServerTest, CreateInstanceGivesTheAskedInterfaceAndRefusesAggregation) {
    IClassFactory* factory = nullptr;
    ASSERT_EQ(S_OK, DllGetClassObject(CLSID_CProvider, IID_IClassFactory,
                                      reinterpret_cast<void**>(&factory)));
    const LONG before = g_dllRefCount;

    void* out = reinterpret_cast<void*>(1);
    // The factory serves merely as some non-null outer object; the call has to refuse before
    // making use of it.
    EXPECT_EQ(CLASS_E_NOAGGREGATION,
              factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), IID_ICredentialProvider, &out));
    EXPECT_EQ(nullptr, out);
    out = reinterpret_cast<void*>(1);
    // Here a provider is created first and then turns out not to support the interface, so
    // CreateInstance must release it itself; the unchanged DLL count below checks that.
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IClassFactory, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(before, g_dllRefCount) << "the refused provider is gone again";

    ICredentialProviderSetUserArray* setter = nullptr;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_ICredentialProviderSetUserArray,
                                            reinterpret_cast<void**>(&setter)));
    EXPECT_EQ(before + 1, g_dllRefCount);
    ICredentialProvider* primary = nullptr;
    ASSERT_EQ(S_OK, setter->QueryInterface(IID_ICredentialProvider, reinterpret_cast<void**>(&primary)));
    // The two interfaces are separate bases of one object, so their pointers differ. COM tells
    // objects apart by IUnknown, which must therefore come out the same from both; here it is the
    // primary interface's pointer.
    EXPECT_NE(static_cast<void*>(primary), static_cast<void*>(setter)) << "the second table";
    IUnknown* fromSetter = nullptr;
    IUnknown* fromPrimary = nullptr;
    setter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&fromSetter));
    primary->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&fromPrimary));
    EXPECT_EQ(fromPrimary, fromSetter);
    EXPECT_EQ(static_cast<void*>(primary), static_cast<void*>(fromPrimary));
    void* nothing = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, primary->QueryInterface(IID_ICredentialProviderCredential, &nothing));
    EXPECT_EQ(nullptr, nothing);
    fromSetter->Release();
    fromPrimary->Release();
    primary->Release();
    // Four references were taken, one from CreateInstance and three from queries. Zero on the last
    // release means that they were counted on one object, whichever interface was used.
    EXPECT_EQ(0u, setter->Release());
    EXPECT_EQ(before, g_dllRefCount);
    factory->Release();
}

TEST_F(ComServerTest, TheDllStaysWhileAProviderATileOrALockLives) {
    provider_->Release();
    // Set to null so that TearDown() does not release the provider a second time.
    provider_ = nullptr;
    ASSERT_EQ(baseCount_, g_dllRefCount);
    // If something outside this test already holds a count, the DLL may not unload even when idle,
    // so the expected answer depends on the base count.
    const HRESULT idle = baseCount_ == 0 ? S_OK : S_FALSE;
    EXPECT_EQ(idle, DllCanUnloadNow());

    IClassFactory* factory = nullptr;
    ASSERT_EQ(S_OK, DllGetClassObject(CLSID_CProvider, IID_IClassFactory,
                                      reinterpret_cast<void**>(&factory)));
    ICredentialProvider* provider = nullptr;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_ICredentialProvider,
                                            reinterpret_cast<void**>(&provider)));
    provider->SetUsageScenario(CPUS_LOGON, 0);
    StandinUserArray* array = UserArray({L"CORP\\a"});
    ICredentialProviderSetUserArray* setter = nullptr;
    provider->QueryInterface(IID_ICredentialProviderSetUserArray, reinterpret_cast<void**>(&setter));
    setter->SetUserArray(array);
    setter->Release();
    array->Release();
    DWORD count = 0, def = 0;
    BOOL autoLogon = FALSE;
    provider->GetCredentialCount(&count, &def, &autoLogon);
    ASSERT_EQ(2u, count);
    EXPECT_EQ(baseCount_ + 3, g_dllRefCount) << "one provider, two tiles";
    EXPECT_EQ(S_FALSE, DllCanUnloadNow());

    // Takes a reference of the test's own, so that this tile outlives the provider released next.
    ICredentialProviderCredential* held = nullptr;
    provider->GetCredentialAt(0, &held);
    // The count falls from base + 3 to base + 1: the provider goes, and with it its references to
    // both tiles, which frees the one not held here.
    provider->Release();
    EXPECT_EQ(baseCount_ + 1, g_dllRefCount) << "LogonUI still holds a tile";
    EXPECT_EQ(S_FALSE, DllCanUnloadNow());
    held->Release();
    EXPECT_EQ(baseCount_, g_dllRefCount);
    // The factory is still alive at this point, yet the DLL may unload as far as this test's
    // objects go, because factories do not count.
    EXPECT_EQ(idle, DllCanUnloadNow());

    // A server lock goes into the same counter as providers and tiles, so it must be undone by
    // exactly one LockServer(FALSE), or TearDown() would find the count too high.
    EXPECT_EQ(S_OK, factory->LockServer(TRUE));
    EXPECT_EQ(baseCount_ + 1, g_dllRefCount);
    EXPECT_EQ(S_FALSE, DllCanUnloadNow());
    EXPECT_EQ(S_OK, factory->LockServer(FALSE));
    EXPECT_EQ(baseCount_, g_dllRefCount);
    EXPECT_EQ(idle, DllCanUnloadNow());
    factory->Release();
}

}  // namespace
