// Smart card discovery against the WinSCard and smart card CSP stand-ins
// (Wine's winscard fails every call and Wine has no smart card CSP) and the
// certificate UPN stand-in (Wine's CertGetNameStringW gives no UPN). The
// certificates, their usages, their key provider properties and the stores
// are Wine's real crypt32. Every test ends by checking that each PC/SC
// context, card connection and auto-allocated list, each CSP context, store
// and certificate context was let go.

#include <gtest/gtest.h>
#include <windows.h>
#include <winscard.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CspStandin.h"
#include "Settings.h"
#include "SmartCardDiscovery.h"
#include "SmartCardKeyFixture.h"
#include "WinSCardStandin.h"

namespace {

using csp_standin::Cert;
using csp_standin::TestCert;
using winscard_standin::Call;

const std::vector<BYTE> kVirtualCardAtr = {0x3B, 0x80, 0x80, 0x01, 0x01};
const std::vector<BYTE> kUnregisteredAtr = {0x3B, 0x02, 0x14, 0x50};
constexpr wchar_t kCardName[] = L"Seldorn Virtual Card";
// Contains kDefaultReaderName and adds a number, so the default hint finds it only by a search
// inside the name, not by equality.
constexpr wchar_t kVirtualReader[] = L"Tavlin Virtual Smart Card Reader 0";

class DiscoveryTest : public SmartCardKeyTest {
protected:
    // The base part comes first because tests store settings in its key. The resets clear what an
    // earlier test scripted, and the one card name is registered after them so that it is there
    // when the test starts.
    void SetUp() override {
        SmartCardKeyTest::SetUp();
        winscard_standin::Reset();
        csp_standin::Reset();
        winscard_standin::RegisterCard(kVirtualCardAtr, kCardName);
    }

    void TearDown() override {
        // The record is taken before the resets below. These checks run after every test, so a
        // leak on a failure path shows up in the test that forced the failure.
        const winscard_standin::Record pcsc = winscard_standin::Recorded();
        EXPECT_EQ(0, pcsc.liveContexts) << "PC/SC contexts left open";
        EXPECT_EQ(0, pcsc.liveCards) << "card connections left open";
        EXPECT_EQ(0, pcsc.liveAllocations) << "auto-allocated lists not freed";
        EXPECT_EQ(0, pcsc.badHandles) << "calls on released or failed handles";
        EXPECT_EQ(0, pcsc.badFrees);
        // Disconnecting must not reset or eject a card that other programs share. A test without
        // connections has no entries and passes here.
        for (DWORD disposition : pcsc.dispositions) EXPECT_EQ(static_cast<DWORD>(SCARD_LEAVE_CARD), disposition);
        const csp_standin::Record csp = csp_standin::Recorded();
        EXPECT_EQ(0, csp.liveContexts) << "CSP contexts left open";
        EXPECT_EQ(0, csp.badReleases);
        EXPECT_TRUE(csp_standin::AllStoresReleased()) << "a store or certificate context was kept";
        winscard_standin::Reset();
        csp_standin::Reset();
        SmartCardKeyTest::TearDown();
    }

    static std::shared_ptr<winscard_standin::ScriptedReader> ReaderWithCard(const std::wstring& name,
                                                                           const std::vector<BYTE>& atr) {
        auto reader = winscard_standin::AddScriptedReader(name);
        reader->InsertCard(atr);
        return reader;
    }

    struct Found {
        // True means that a reader matched; it says nothing about a card, whose name may still be
        // empty.
        bool result = false;
        std::wstring reader;
        std::wstring card;
    };
    static Found Find(const std::wstring& hint) {
        Found found;
        found.result = FindReaderAndCard(hint, found.reader, found.card);
        return found;
    }
};

// Reader selection ---------------------------------------------------------

struct ReaderEntry {
    const wchar_t* name;
    bool hasCard;
};

struct SelectionCase {
    const char* label;
    std::vector<ReaderEntry> readers;
    const wchar_t* hint;
    bool result;
    const wchar_t* reader;
    const wchar_t* card;
};

class ReaderSelectionTest : public DiscoveryTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(ReaderSelectionTest, TakesTheFirstReaderThatContainsTheHint) {
    for (const ReaderEntry& entry : GetParam().readers) {
        auto reader = winscard_standin::AddScriptedReader(entry.name);
        if (entry.hasCard) reader->InsertCard(kVirtualCardAtr);
    }
    const Found found = Find(GetParam().hint);
    EXPECT_EQ(GetParam().result, found.result);
    EXPECT_EQ(GetParam().reader, found.reader);
    EXPECT_EQ(GetParam().card, found.card);
}

// The name has to contain the hint and letter case counts; an empty hint is contained in every
// name. With two matching readers the search stays with the first even though it is empty and the
// second holds a card, so the result is true with no card name.
INSTANTIATE_TEST_SUITE_P(
    Readers, ReaderSelectionTest,
    ::testing::Values(
        SelectionCase{"DefaultHintMatchesTheNumberedVirtualReader",
                      {{L"Contoso USB Reader 0", true}, {kVirtualReader, true}},
                      kDefaultReaderName, true, kVirtualReader, kCardName},
        SelectionCase{"HintAnywhereInTheName",
                      {{L"Contoso USB Reader 0", true}, {L"Remote Tavlin Virtual Smart Card Reader 3", true}},
                      kDefaultReaderName, true, L"Remote Tavlin Virtual Smart Card Reader 3", kCardName},
        SelectionCase{"OtherLetterCaseMatchesNothing",
                      {{kVirtualReader, true}},
                      L"tavlin virtual smart card reader", false, L"", L""},
        SelectionCase{"EmptyHintTakesTheFirstReader",
                      {{L"Contoso USB Reader 0", true}, {kVirtualReader, true}},
                      L"", true, L"Contoso USB Reader 0", kCardName},
        SelectionCase{"HintLongerThanEveryName",
                      {{L"Tavlin", true}, {L"Tavlin Virtual", true}},
                      L"Tavlin Virtual Smart Card Reader", false, L"", L""},
        SelectionCase{"TwoMatchingReadersOnlyTheSecondWithACard",
                      {{L"Tavlin Virtual Smart Card Reader 0", false}, {L"Tavlin Virtual Smart Card Reader 1", true}},
                      kDefaultReaderName, true, L"Tavlin Virtual Smart Card Reader 0", L""},
        SelectionCase{"NoMatch",
                      {{L"Contoso USB Reader 0", true}, {L"Contoso USB Reader 1", true}},
                      kDefaultReaderName, false, L"", L""}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.label); });

// A shared connection works while others share the card, and both protocols are offered so that a
// card of either kind can connect. The one-element lists also show that a single lookup makes one
// context and one connection.
TEST_F(DiscoveryTest, LooksUpThroughASystemContextAndASharedConnectionLeftAsItIs) {
    ReaderWithCard(kVirtualReader, kVirtualCardAtr);
    ASSERT_TRUE(Find(kDefaultReaderName).result);
    const winscard_standin::Record record = winscard_standin::Recorded();
    EXPECT_EQ(std::vector<DWORD>{SCARD_SCOPE_SYSTEM}, record.scopes);
    EXPECT_EQ(std::vector<std::wstring>{kVirtualReader}, record.connected);
    EXPECT_EQ(std::vector<DWORD>{SCARD_SHARE_SHARED}, record.shareModes);
    EXPECT_EQ(std::vector<DWORD>{SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1}, record.preferredProtocols);
    EXPECT_EQ(std::vector<DWORD>{SCARD_LEAVE_CARD}, record.dispositions);
}

// The card ---------------------------------------------------------------------

TEST_F(DiscoveryTest, ReaderWithoutACardGivesItsNameAndNoCard) {
    winscard_standin::AddScriptedReader(kVirtualReader);
    const Found found = Find(kDefaultReaderName);
    EXPECT_TRUE(found.result);
    EXPECT_EQ(kVirtualReader, found.reader);
    EXPECT_EQ(L"", found.card);
}

TEST_F(DiscoveryTest, CardHeldExclusivelyElsewhereGivesNoCard) {
    // The shared connection is refused while another program holds the card, and the lookup treats
    // that like an empty reader: the name is kept.
    ReaderWithCard(kVirtualReader, kVirtualCardAtr)->HoldExclusivelyElsewhere(true);
    const Found found = Find(kDefaultReaderName);
    EXPECT_TRUE(found.result);
    EXPECT_EQ(kVirtualReader, found.reader);
    EXPECT_EQ(L"", found.card);
}

TEST_F(DiscoveryTest, CardWithAnUnregisteredAtrHasNoName) {
    ReaderWithCard(kVirtualReader, kUnregisteredAtr);
    const Found found = Find(kDefaultReaderName);
    EXPECT_TRUE(found.result);
    EXPECT_EQ(L"", found.card);
    // One ListCards call shows that the search got as far as the ATR, so the empty name comes from
    // the lookup there and not from an earlier failure.
    EXPECT_EQ(1, winscard_standin::Recorded().CallsOf(Call::ListCards));
}

TEST_F(DiscoveryTest, FirstRegisteredNameOfTheAtrIsTaken) {
    winscard_standin::RegisterCard(kVirtualCardAtr, L"Second Name");
    ReaderWithCard(kVirtualReader, kVirtualCardAtr);
    EXPECT_EQ(kCardName, Find(kDefaultReaderName).card);
}

TEST_F(DiscoveryTest, NoReadersAtAll) {
    EXPECT_FALSE(Find(kDefaultReaderName).result);
    EXPECT_FALSE(Find(L"").result);
}

TEST_F(DiscoveryTest, EmptyReaderListThatSucceeds) {
    // The list then names no reader. The empty hint would match an empty name, so this catches a
    // search that takes the end of the list for a reader.
    winscard_standin::ListEmptyReaderListAsSuccess(true);
    const Found found = Find(L"");
    EXPECT_FALSE(found.result);
    EXPECT_EQ(L"", found.reader);
}

// Every failing call: what comes back, and (in TearDown) that nothing stays
// open or allocated.
struct FailureCase {
    const char* label;
    Call call;
    LONG code;
    bool result;
    const wchar_t* reader;
};

class PcscFailureTest : public DiscoveryTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PcscFailureTest, GivesTheReaderOnlyWhenTheLookupGotThatFar) {
    ReaderWithCard(kVirtualReader, kVirtualCardAtr);
    winscard_standin::FailCall(GetParam().call, GetParam().code);
    const Found found = Find(kDefaultReaderName);
    EXPECT_EQ(GetParam().result, found.result);
    EXPECT_EQ(GetParam().reader, found.reader);
    EXPECT_EQ(L"", found.card);
}

// The choice of the reader is the dividing line. Failures before it, at the context or the reader
// list, give false and no name; failures after it, at the connection, status or card list, still
// give true with the reader's name but no card.
INSTANTIATE_TEST_SUITE_P(
    Calls, PcscFailureTest,
    ::testing::Values(FailureCase{"ServiceNotRunning", Call::EstablishContext, SCARD_E_NO_SERVICE, false, L""},
                      FailureCase{"ReaderListFails", Call::ListReaders, SCARD_E_NO_READERS_AVAILABLE, false, L""},
                      FailureCase{"ConnectionFails", Call::Connect, SCARD_E_READER_UNAVAILABLE, true, kVirtualReader},
                      FailureCase{"StatusFails", Call::Status, SCARD_W_REMOVED_CARD, true, kVirtualReader},
                      FailureCase{"CardListFails", Call::ListCards, SCARD_E_UNKNOWN_CARD, true, kVirtualReader}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.label); });

// The logon certificate ---------------------------------------------------------

class LogonCertificateTest : public DiscoveryTest {
protected:
    struct Result {
        bool found = false;
        // The marker separates an output that was not written from one that was set to empty,
        // which is a valid UPN result.
        std::wstring container = L"untouched";
        std::wstring upn = L"untouched";
    };
    static Result Lookup(const std::wstring& csp = kDefaultCspName) {
        Result result;
        result.found = FindLogonCertificate(csp, result.container, &result.upn);
        return result;
    }
};

TEST_F(LogonCertificateTest, WalkSkipsEmptyAndOtherUsagesAndTakesTheFirstLogonCertificate) {
    // The order is the test: four certificates that must be skipped, then two that qualify, of
    // which the second must not be taken.
    csp_standin::SetStore({Cert(TestCert::EmptyUsageExtension, L"empty-usage"),
                           Cert(TestCert::NoUsageExtension, L"no-usage"),
                           Cert(TestCert::OtherUsagesOnly, L"other-usages"),
                           Cert(TestCert::LookalikeUsages, L"lookalike-usages"),
                           Cert(TestCert::LogonWithUpn, L"logon-jdoe"),
                           Cert(TestCert::LogonWithOtherUpn, L"logon-asmith")});
    const Result result = Lookup();
    EXPECT_TRUE(result.found);
    EXPECT_EQ(L"logon-jdoe", result.container);
    EXPECT_EQ(L"jdoe@corp.example.com", result.upn);
}

// Usages set on the certificate as its property count as well as those of
// its extension.
struct UsagePropertyCase {
    const char* label;
    std::vector<std::string> usages;
    bool found;
};

class UsagePropertyTest : public LogonCertificateTest,
                          public ::testing::WithParamInterface<UsagePropertyCase> {};

TEST_P(UsagePropertyTest, CountsForACertificateWithoutTheExtension) {
    csp_standin::StoreCert cert = Cert(TestCert::NoUsageExtension, L"property-logon");
    cert.usageProperty = GetParam().usages;
    csp_standin::SetStore({cert});
    const Result result = Lookup();
    EXPECT_EQ(GetParam().found, result.found);
    EXPECT_EQ(GetParam().found ? L"property-logon" : L"untouched", result.container);
}

// 1.3.6.1.4.1.311.20.2.2 is the smart card logon usage. The second case carries the same number
// without its last part, so a match on the beginning of the text would fail it.
INSTANTIATE_TEST_SUITE_P(
    Usages, UsagePropertyTest,
    ::testing::Values(
        UsagePropertyCase{"SmartCardLogon", {"1.3.6.1.5.5.7.3.2", "1.3.6.1.4.1.311.20.2.2"}, true},
        UsagePropertyCase{"OtherUsagesOnly", {"1.3.6.1.5.5.7.3.2", "1.3.6.1.4.1.311.20.2"}, false}),
    [](const ::testing::TestParamInfo<UsagePropertyCase>& info) { return info.param.label; });

// Both passed-over certificates have the logon usage and the UPN of jdoe; one lacks the key
// provider property, the other has it with no container name. The expected asmith shows that
// container and UPN come from the same certificate and that nothing of the skipped ones is left
// behind.
TEST_F(LogonCertificateTest, LogonCertificateWithoutAKeyContainerIsPassedOver) {
    csp_standin::StoreCert noKeyProv = Cert(TestCert::LogonWithUpn, L"");
    noKeyProv.keyProv = csp_standin::KeyProv::None;
    csp_standin::StoreCert nullContainer = Cert(TestCert::LogonWithUpn, L"");
    nullContainer.keyProv = csp_standin::KeyProv::NullContainer;
    csp_standin::SetStore({noKeyProv, nullContainer, Cert(TestCert::LogonWithOtherUpn, L"logon-asmith")});
    const Result result = Lookup();
    EXPECT_TRUE(result.found);
    EXPECT_EQ(L"logon-asmith", result.container);
    EXPECT_EQ(L"asmith@corp.example.com", result.upn);
}

// A missing UPN does not disqualify the certificate. The output is set to empty and does not keep
// its marker, so a caller cannot mistake an old text for the UPN.
TEST_F(LogonCertificateTest, LogonCertificateWithoutAUpnGivesAnEmptyUpn) {
    csp_standin::SetStore({Cert(TestCert::LogonWithoutUpn, L"logon-no-upn")});
    const Result result = Lookup();
    EXPECT_TRUE(result.found);
    EXPECT_EQ(L"logon-no-upn", result.container);
    EXPECT_EQ(L"", result.upn);
}

TEST_F(LogonCertificateTest, WithoutAUpnOutputOnlyTheContainerIsGiven) {
    csp_standin::SetStore({Cert(TestCert::LogonWithUpn, L"logon-jdoe")});
    std::wstring container;
    EXPECT_TRUE(FindLogonCertificate(kDefaultCspName, container, nullptr));
    EXPECT_EQ(L"logon-jdoe", container);
}

// CRYPT_VERIFYCONTEXT gives a context with no private key container, which is enough to read the
// store, and it goes with a null container name.
TEST_F(LogonCertificateTest, AcquiresAVerifyContextWithoutAContainer) {
    csp_standin::SetStore({Cert(TestCert::LogonWithUpn, L"logon-jdoe")});
    ASSERT_TRUE(Lookup().found);
    const csp_standin::Record record = csp_standin::Recorded();
    EXPECT_EQ(std::vector<DWORD>{PROV_RSA_FULL}, record.provTypes);
    EXPECT_EQ(std::vector<DWORD>{CRYPT_VERIFYCONTEXT}, record.flags);
    EXPECT_EQ(std::vector<bool>{false}, record.containerGiven);
}

TEST_F(LogonCertificateTest, NamedCspIsTheOneAsked) {
    csp_standin::SetCspName(L"Contoso Card Provider");
    csp_standin::SetStore({Cert(TestCert::LogonWithUpn, L"logon-jdoe")});
    EXPECT_TRUE(Lookup(L"Contoso Card Provider").found);
    // The default name now reaches the real advapi32, which has no such CSP.
    const Result missing = Lookup();
    EXPECT_FALSE(missing.found);
    EXPECT_EQ(L"untouched", missing.container);
}

struct CspFailureCase {
    const char* label;
    void (*script)();
};

class CspFailureTest : public LogonCertificateTest, public ::testing::WithParamInterface<CspFailureCase> {};

TEST_P(CspFailureTest, FindsNothingAndLeavesTheOutputsAlone) {
    csp_standin::SetStore({Cert(TestCert::LogonWithUpn, L"logon-jdoe")});
    // Runs after the good store is set, because some of the scripts replace that store; the other
    // order would undo them.
    GetParam().script();
    const Result result = Lookup();
    EXPECT_FALSE(result.found);
    EXPECT_EQ(L"untouched", result.container);
    EXPECT_EQ(L"untouched", result.upn);
}

INSTANTIATE_TEST_SUITE_P(
    Csp, CspFailureTest,
    ::testing::Values(
        CspFailureCase{"ContextCannotBeAcquired",
                       [] { csp_standin::FailAcquire(static_cast<DWORD>(SCARD_E_NO_SMARTCARD)); }},
        CspFailureCase{"UserStoreFails", [] { csp_standin::FailUserStore(static_cast<DWORD>(NTE_BAD_KEYSET)); }},
        CspFailureCase{"NoStoreHandedOut", [] { csp_standin::HandOutNullStore(); }},
        CspFailureCase{"EmptyStore", [] { csp_standin::SetStore({}); }},
        CspFailureCase{"OnlyUnqualifiedCertificates",
                       [] {
                           csp_standin::SetStore({Cert(TestCert::EmptyUsageExtension, L"a"),
                                                  Cert(TestCert::NoUsageExtension, L"b"),
                                                  Cert(TestCert::OtherUsagesOnly, L"c"),
                                                  Cert(TestCert::LookalikeUsages, L"d")});
                       }}),
    [](const ::testing::TestParamInfo<CspFailureCase>& info) { return std::string(info.param.label); });

// The probe --------------------------------------------------------------------

TEST_F(DiscoveryTest, ProbeTrustsAPinnedContainerWithoutOpeningTheCsp) {
    ReaderWithCard(kVirtualReader, kVirtualCardAtr);
    // With a container pinned in the settings the probe needs just the reader and a named card.
    // The test sets up no store, so a search for a certificate would have nothing to find.
    StoreSz(kContainerValue, L"pinned");
    EXPECT_TRUE(ProbeLogonCard());
    EXPECT_EQ(0, csp_standin::Recorded().acquireCalls);
}

// The three probes change one thing at a time: the CSP name setting, then the store. The second
// succeeds with a certificate that has no UPN, so the probe does not need one, and the third shows
// that an earlier success is not remembered.
TEST_F(DiscoveryTest, ProbeLooksForALogonCertificateThroughTheCspSetting) {
    ReaderWithCard(kVirtualReader, kVirtualCardAtr);
    csp_standin::SetCspName(L"Contoso Card Provider");
    csp_standin::SetStore({Cert(TestCert::LogonWithoutUpn, L"logon")});
    EXPECT_FALSE(ProbeLogonCard());  // the default CSP name is not this one
    StoreSz(kCspValue, L"Contoso Card Provider");
    EXPECT_TRUE(ProbeLogonCard());
    csp_standin::SetStore({Cert(TestCert::OtherUsagesOnly, L"other")});
    EXPECT_FALSE(ProbeLogonCard());
}

TEST_F(DiscoveryTest, ProbeWantsANamedCardInTheReader) {
    StoreSz(kContainerValue, L"pinned");
    EXPECT_FALSE(ProbeLogonCard());  // no reader
    auto reader = winscard_standin::AddScriptedReader(kVirtualReader);
    EXPECT_FALSE(ProbeLogonCard());  // no card
    reader->InsertCard(kUnregisteredAtr);
    EXPECT_FALSE(ProbeLogonCard());  // no registered name
    reader->InsertCard(kVirtualCardAtr);
    EXPECT_TRUE(ProbeLogonCard());
    EXPECT_EQ(0, csp_standin::Recorded().acquireCalls);
}

TEST_F(DiscoveryTest, ProbeWithAnEmptyReaderSettingTakesTheFirstReader) {
    ReaderWithCard(L"Contoso USB Reader 0", kVirtualCardAtr);
    winscard_standin::AddScriptedReader(kVirtualReader);
    StoreSz(kContainerValue, L"pinned");
    EXPECT_FALSE(ProbeLogonCard());  // the default hint finds the empty virtual reader
    // An empty text is a setting of its own and does not bring the default back. It matches the
    // first reader in the list, which is the one with the card.
    StoreSz(kReaderValue, L"");
    EXPECT_TRUE(ProbeLogonCard());
    EXPECT_EQ(L"Contoso USB Reader 0", winscard_standin::Recorded().connected.back());
}

// The settle wait --------------------------------------------------------------

using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A reader that notes when each connection attempt came and runs a step of
// the test's at each attempt (counted from 1) before answering it.
class WatchedReader : public winscard_standin::ScriptedReader {
public:
    WatchedReader(std::wstring name, std::function<void(WatchedReader&, int)> onAttempt)
        : ScriptedReader(std::move(name)), onAttempt_(std::move(onAttempt)) {}

    // The step runs before the base call, so a card it inserts is seen by this same attempt. It
    // runs outside the lock, because a step that called Times would otherwise try to take a mutex
    // its own thread holds.
    LONG Connect(DWORD shareMode, DWORD preferredProtocols, DWORD& activeProtocol) override {
        int attempt = 0;
        {
            std::lock_guard<std::mutex> guard(timesLock_);
            times_.push_back(Clock::now());
            attempt = static_cast<int>(times_.size());
        }
        onAttempt_(*this, attempt);
        return ScriptedReader::Connect(shareMode, preferredProtocols, activeProtocol);
    }
    std::vector<Clock::time_point> Times() {
        std::lock_guard<std::mutex> guard(timesLock_);
        return times_;
    }

private:
    const std::function<void(WatchedReader&, int)> onAttempt_;
    std::mutex timesLock_;
    std::vector<Clock::time_point> times_;
};

// The virtual reader, whose card shows up at the given attempt (0: never).
std::shared_ptr<WatchedReader> CardAtAttempt(int cardAttempt) {
    // The number is captured by value because the reader keeps this lambda after the function has
    // returned. Attempts count from 1, so 0 matches none of them.
    auto reader = std::make_shared<WatchedReader>(kVirtualReader, [cardAttempt](WatchedReader& self, int attempt) {
        if (attempt == cardAttempt) self.InsertCard(kVirtualCardAtr);
    });
    winscard_standin::AddReader(reader);
    return reader;
}

class SettleTest : public DiscoveryTest {
protected:
    // Runs the wait; gives its duration in milliseconds.
    long long Settle() {
        const Clock::time_point start = Clock::now();
        WaitForCardToSettle();
        return MillisecondsSince(start);
    }
    // Checks the gaps between neighbours and not just the total, so that attempts in a burst would
    // show. The limit of 240 leaves 10 ms of slack below the 250 ms pause; fewer than two times
    // leave nothing to check.
    static void ExpectAttemptsApart(const std::vector<Clock::time_point>& times) {
        for (size_t i = 1; i < times.size(); ++i) {
            EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]).count(), 240)
                << "attempt " << i + 1;
        }
    }
};

// Each attempt opens its own context, so the number of EstablishContext calls is the number of
// attempts. The upper limit of 2200 ms lies below 2250, where one extra pause of 250 ms would put
// the wait.
TEST_F(SettleTest, CardPresentAtOnceWaitsOnlyTheFinalTwoSeconds) {
    CardAtAttempt(1);
    const long long elapsed = Settle();
    EXPECT_EQ(1, winscard_standin::Recorded().CallsOf(Call::EstablishContext));
    EXPECT_GE(elapsed, 1990);
    EXPECT_LT(elapsed, 2200) << "a retry pause followed the attempt that found the card";
}

// Two pauses of 250 ms and the final 2000 make 2500 ms. The upper limit of 2700 lies below 2750,
// so a third pause would fail.
TEST_F(SettleTest, CardAtTheThirdAttemptWaitsTwoPausesAndTheFinalTwoSeconds) {
    auto reader = CardAtAttempt(3);
    const long long elapsed = Settle();
    EXPECT_EQ(3, winscard_standin::Recorded().CallsOf(Call::EstablishContext));
    ASSERT_EQ(3u, reader->Times().size());
    ExpectAttemptsApart(reader->Times());
    EXPECT_GE(elapsed, 2490);
    EXPECT_LT(elapsed, 2700);
}

TEST_F(SettleTest, ReaderSettingIsReadAfreshAtEveryAttempt) {
    // The first attempt finds an empty reader and points the setting at
    // another reader that holds the card.
    StoreSz(kReaderValue, L"First Reader");
    // The step changes the setting during the first attempt, which has already picked its reader
    // and ends without a card. The second attempt reaches the other reader only if it reads the
    // setting again.
    winscard_standin::AddReader(std::make_shared<WatchedReader>(
        L"First Reader", [this](WatchedReader&, int) { StoreSz(kReaderValue, L"Second Reader"); }));
    ReaderWithCard(L"Second Reader", kVirtualCardAtr);
    Settle();
    EXPECT_EQ(2, winscard_standin::Recorded().CallsOf(Call::EstablishContext));
    EXPECT_EQ((std::vector<std::wstring>{L"First Reader", L"Second Reader"}), winscard_standin::Recorded().connected);
}

// The lower limit counts a pause after the last attempt too: 40 times 250 ms and the final 2000
// make 12000 ms, while 39 pauses would end at 11750. The final wait runs even though no card came,
// so a caller is held for about 12 seconds.
TEST_F(SettleTest, CardThatNeverShowsUpEndsAfterFortyAttempts) {
    auto reader = CardAtAttempt(0);
    const long long elapsed = Settle();
    EXPECT_EQ(40, winscard_standin::Recorded().CallsOf(Call::EstablishContext));
    ExpectAttemptsApart(reader->Times());
    EXPECT_GE(elapsed, 11990);
    EXPECT_LT(elapsed, 14000);
}

}  // namespace
