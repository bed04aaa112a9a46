// The WinSCard, smart card CSP and certificate UPN stand-ins, as far as the
// discovery tests rely on them: the test certificates read through Wine's
// real crypt32 as their names say, the store accounting catches a leak, and
// the service's lists and handles follow PC/SC's conventions.

#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>
#include <winscard.h>

#include <string>
#include <thread>
#include <vector>

#include "CertUpnStandin.h"
#include "CspStandin.h"
#include "WinSCardStandin.h"

namespace {

constexpr wchar_t kCsp[] = L"Microsoft Base Smart Card Crypto Provider";
constexpr char kLogonOid[] = "1.3.6.1.4.1.311.20.2.2";

// The stand-in's store, taken the way a caller of the CSP takes it.
class CspStore {
public:
    CspStore() {
        EXPECT_TRUE(CryptAcquireContextW(&provider_, nullptr, kCsp, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
        DWORD size = sizeof(store_);
        EXPECT_TRUE(CryptGetProvParam(provider_, PP_USER_CERTSTORE, reinterpret_cast<BYTE*>(&store_), &size, 0));
    }
    ~CspStore() {
        if (store_ != nullptr) CertCloseStore(store_, 0);
        if (provider_ != 0) CryptReleaseContext(provider_, 0);
    }
    // The n-th certificate in enumeration order (the caller frees it).
    PCCERT_CONTEXT Nth(int n) const {
        PCCERT_CONTEXT cert = nullptr;
        for (int i = 0; i <= n; ++i) {
            cert = CertEnumCertificatesInStore(store_, cert);
            if (cert == nullptr) return nullptr;
        }
        return cert;
    }
    HCERTSTORE store() const { return store_; }

private:
    HCRYPTPROV provider_ = 0;
    HCERTSTORE store_ = nullptr;
};

class CspStandinTest : public ::testing::Test {
protected:
    void SetUp() override { csp_standin::Reset(); }
    void TearDown() override { csp_standin::Reset(); }
};

std::vector<std::string> Usages(PCCERT_CONTEXT cert, bool& readable) {
    DWORD size = 0;
    readable = CertGetEnhancedKeyUsage(cert, 0, nullptr, &size) && size != 0;
    if (!readable) return {};
    std::vector<BYTE> buffer(size);
    auto* usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buffer.data());
    readable = CertGetEnhancedKeyUsage(cert, 0, usage, &size) != FALSE;
    std::vector<std::string> ids;
    for (DWORD i = 0; readable && i < usage->cUsageIdentifier; ++i) ids.push_back(usage->rgpszUsageIdentifier[i]);
    return ids;
}

struct UsageCase {
    const char* name;
    csp_standin::TestCert cert;
    bool listsLogon;
    size_t count;
};

class TestCertUsageTest : public CspStandinTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(TestCertUsageTest, UsagesReadAsNamed) {
    csp_standin::SetStore({csp_standin::Cert(GetParam().cert, L"c")});
    CspStore store;
    PCCERT_CONTEXT cert = store.Nth(0);
    ASSERT_NE(nullptr, cert);
    bool readable = false;
    const std::vector<std::string> ids = Usages(cert, readable);
    EXPECT_TRUE(readable);
    EXPECT_EQ(GetParam().count, ids.size());
    bool logon = false;
    for (const std::string& id : ids) logon = logon || id == kLogonOid;
    EXPECT_EQ(GetParam().listsLogon, logon);
    CertFreeCertificateContext(cert);
}

INSTANTIATE_TEST_SUITE_P(
    Certs, TestCertUsageTest,
    ::testing::Values(UsageCase{"LogonWithUpn", csp_standin::TestCert::LogonWithUpn, true, 2},
                      UsageCase{"LogonWithOtherUpn", csp_standin::TestCert::LogonWithOtherUpn, true, 1},
                      UsageCase{"LogonWithoutUpn", csp_standin::TestCert::LogonWithoutUpn, true, 2},
                      UsageCase{"NoUsageExtension", csp_standin::TestCert::NoUsageExtension, false, 0},
                      UsageCase{"EmptyUsageExtension", csp_standin::TestCert::EmptyUsageExtension, false, 0},
                      UsageCase{"OtherUsagesOnly", csp_standin::TestCert::OtherUsagesOnly, false, 2},
                      UsageCase{"LookalikeUsages", csp_standin::TestCert::LookalikeUsages, false, 2}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// Reads the key provider property: false when absent.
bool KeyProvOf(PCCERT_CONTEXT cert, std::wstring& container, bool& nullName) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) return false;
    std::vector<BYTE> buffer(size);
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size)) return false;
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    nullName = info->pwszContainerName == nullptr;
    container = nullName ? L"" : info->pwszContainerName;
    return true;
}

TEST_F(CspStandinTest, StoreHoldsTheScriptedCertificatesInOrderWithTheirKeyProviders) {
    csp_standin::StoreCert nullName{csp_standin::CertificateDer(csp_standin::TestCert::LogonWithoutUpn), L"",
                                    csp_standin::KeyProv::NullContainer};
    csp_standin::StoreCert none{csp_standin::CertificateDer(csp_standin::TestCert::LogonWithOtherUpn), L"",
                                csp_standin::KeyProv::None};
    csp_standin::SetStore({csp_standin::Cert(csp_standin::TestCert::LogonWithUpn, L"ctr-1"), nullName, none});
    CspStore store;

    std::wstring container;
    bool isNull = false;
    PCCERT_CONTEXT first = store.Nth(0);
    ASSERT_NE(nullptr, first);
    ASSERT_TRUE(KeyProvOf(first, container, isNull));
    EXPECT_FALSE(isNull);
    EXPECT_EQ(L"ctr-1", container);
    CertFreeCertificateContext(first);

    PCCERT_CONTEXT second = store.Nth(1);
    ASSERT_NE(nullptr, second);
    ASSERT_TRUE(KeyProvOf(second, container, isNull));
    EXPECT_TRUE(isNull);
    CertFreeCertificateContext(second);

    PCCERT_CONTEXT third = store.Nth(2);
    ASSERT_NE(nullptr, third);
    EXPECT_FALSE(KeyProvOf(third, container, isNull));
    CertFreeCertificateContext(third);

    EXPECT_EQ(nullptr, store.Nth(3));
}

TEST_F(CspStandinTest, StoreAccountingCatchesALeakedCertificate) {
    csp_standin::SetStore({csp_standin::Cert(csp_standin::TestCert::LogonWithUpn, L"c")});
    PCCERT_CONTEXT leaked = nullptr;
    {
        CspStore store;
        leaked = store.Nth(0);
        ASSERT_NE(nullptr, leaked);
    }
    EXPECT_FALSE(csp_standin::AllStoresReleased());
    CertFreeCertificateContext(leaked);
}

TEST_F(CspStandinTest, StoreAccountingCatchesALeakedStore) {
    HCRYPTPROV provider = 0;
    ASSERT_TRUE(CryptAcquireContextW(&provider, nullptr, kCsp, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    HCERTSTORE store = nullptr;
    DWORD size = sizeof(store);
    ASSERT_TRUE(CryptGetProvParam(provider, PP_USER_CERTSTORE, reinterpret_cast<BYTE*>(&store), &size, 0));
    EXPECT_FALSE(csp_standin::AllStoresReleased());
    CertCloseStore(store, 0);
    EXPECT_TRUE(CryptReleaseContext(provider, 0));
}

TEST_F(CspStandinTest, StoreAccountingPassesWhenEverythingWasLetGo) {
    csp_standin::SetStore({csp_standin::Cert(csp_standin::TestCert::LogonWithUpn, L"c")});
    {
        CspStore store;
        CertFreeCertificateContext(store.Nth(0));
    }
    EXPECT_EQ(1, csp_standin::Recorded().storesHandedOut);
    EXPECT_EQ(0, csp_standin::Recorded().liveContexts);
    EXPECT_TRUE(csp_standin::AllStoresReleased());
}

TEST_F(CspStandinTest, NameIsMatchedWithoutCaseAndOtherProvidersAreTheRealOnes) {
    HCRYPTPROV ours = 0;
    ASSERT_TRUE(CryptAcquireContextW(&ours, nullptr, L"microsoft base smart card crypto provider", PROV_RSA_FULL,
                                     CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(1, csp_standin::Recorded().liveContexts);

    HCRYPTPROV real = 0;
    ASSERT_TRUE(CryptAcquireContextW(&real, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    BYTE random[8] = {};
    DWORD nameSize = 0;
    EXPECT_TRUE(CryptGetProvParam(real, PP_NAME, nullptr, &nameSize, 0));
    EXPECT_GT(nameSize, 0u);
    EXPECT_TRUE(CryptGenRandom(real, sizeof(random), random));
    EXPECT_TRUE(CryptReleaseContext(real, 0));
    EXPECT_EQ(1, csp_standin::Recorded().acquireCalls);

    EXPECT_TRUE(CryptReleaseContext(ours, 0));
    EXPECT_FALSE(CryptReleaseContext(ours, 0));
    EXPECT_EQ(0, csp_standin::Recorded().liveContexts);
    EXPECT_EQ(1, csp_standin::Recorded().badReleases);
}

TEST_F(CspStandinTest, ScriptedFailures) {
    csp_standin::FailAcquire(static_cast<DWORD>(SCARD_E_NO_SMARTCARD));
    HCRYPTPROV provider = 0;
    EXPECT_FALSE(CryptAcquireContextW(&provider, nullptr, kCsp, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(static_cast<DWORD>(SCARD_E_NO_SMARTCARD), GetLastError());
    EXPECT_EQ(csp_standin::kFailedProvider, provider);

    csp_standin::Reset();
    csp_standin::FailUserStore(static_cast<DWORD>(NTE_BAD_KEYSET));
    ASSERT_TRUE(CryptAcquireContextW(&provider, nullptr, kCsp, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    HCERTSTORE store = nullptr;
    DWORD size = sizeof(store);
    EXPECT_FALSE(CryptGetProvParam(provider, PP_USER_CERTSTORE, reinterpret_cast<BYTE*>(&store), &size, 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEYSET), GetLastError());
    EXPECT_TRUE(CryptReleaseContext(provider, 0));
}

// The UPN stand-in --------------------------------------------------------

std::wstring NameOf(PCCERT_CONTEXT cert, DWORD type, DWORD capacity = 256, DWORD* returned = nullptr) {
    std::vector<wchar_t> buffer(capacity + 1, L'#');
    const DWORD result = CertGetNameStringW(cert, type, 0, nullptr, buffer.data(), capacity);
    if (returned != nullptr) *returned = result;
    return std::wstring(buffer.data());
}

class CertUpnStandinTest : public CspStandinTest {
protected:
    PCCERT_CONTEXT Load(csp_standin::TestCert which) {
        der_ = csp_standin::CertificateDer(which);
        cert_ = CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(), static_cast<DWORD>(der_.size()));
        return cert_;
    }
    void TearDown() override {
        if (cert_ != nullptr) CertFreeCertificateContext(cert_);
    }
    std::vector<BYTE> der_;
    PCCERT_CONTEXT cert_ = nullptr;
};

TEST_F(CertUpnStandinTest, UpnComesFromThePrincipalNameBehindOtherNames) {
    PCCERT_CONTEXT cert = Load(csp_standin::TestCert::LogonWithUpn);
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ(22u, CertGetNameStringW(cert, CERT_NAME_UPN_TYPE, 0, nullptr, nullptr, 0));
    DWORD returned = 0;
    EXPECT_EQ(L"jdoe@corp.example.com", NameOf(cert, CERT_NAME_UPN_TYPE, 256, &returned));
    EXPECT_EQ(22u, returned);
    EXPECT_EQ(L"jdoe", NameOf(cert, CERT_NAME_UPN_TYPE, 5, &returned));
    EXPECT_EQ(5u, returned);
}

TEST_F(CertUpnStandinTest, NoAlternativeNameGivesTheEmptyName) {
    PCCERT_CONTEXT cert = Load(csp_standin::TestCert::LogonWithoutUpn);
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ(1u, CertGetNameStringW(cert, CERT_NAME_UPN_TYPE, 0, nullptr, nullptr, 0));
    DWORD returned = 0;
    EXPECT_EQ(L"", NameOf(cert, CERT_NAME_UPN_TYPE, 256, &returned));
    EXPECT_EQ(1u, returned);
    EXPECT_EQ(1u, CertGetNameStringW(cert, CERT_NAME_UPN_TYPE, CERT_NAME_ISSUER_FLAG, nullptr, nullptr, 0));
}

TEST_F(CertUpnStandinTest, OtherTypesAreTheRealCrypt32s) {
    PCCERT_CONTEXT cert = Load(csp_standin::TestCert::LogonWithUpn);
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ(L"Test Card User", NameOf(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE));
}

struct AltNameCase {
    const char* name;
    std::vector<BYTE> der;
    const wchar_t* upn;
};

class AltNameParseTest : public ::testing::TestWithParam<AltNameCase> {};

TEST_P(AltNameParseTest, ReadsOnlyWellFormedPrincipalNames) {
    const std::vector<BYTE>& der = GetParam().der;
    EXPECT_EQ(std::wstring(GetParam().upn), certupn_standin::UpnFromAltNames(der.data(), der.size()));
}

// otherName [0] { OID 1.3.6.1.4.1.311.20.2.3, [0] { UTF8String "a@b" } }
#define UPN_OID 0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x14, 0x02, 0x03
#define UPN_A_AT_B 0xA0, 0x13, UPN_OID, 0xA0, 0x05, 0x0C, 0x03, 'a', '@', 'b'

INSTANTIATE_TEST_SUITE_P(
    Der, AltNameParseTest,
    ::testing::Values(
        AltNameCase{"Alone", {0x30, 0x15, UPN_A_AT_B}, L"a@b"},
        AltNameCase{"AfterDnsName", {0x30, 0x1A, 0x82, 0x03, 'x', '.', 'y', UPN_A_AT_B}, L"a@b"},
        AltNameCase{"LongFormLength", {0x30, 0x81, 0x15, UPN_A_AT_B}, L"a@b"},
        AltNameCase{"Utf8Text", {0x30, 0x16, 0xA0, 0x14, UPN_OID, 0xA0, 0x06, 0x0C, 0x04, 0xC3, 0xA9, '@', 'b'},
                    L"\u00E9@b"},
        AltNameCase{"OtherOid",
                    {0x30, 0x15, 0xA0, 0x13, 0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x14, 0x02, 0x04,
                     0xA0, 0x05, 0x0C, 0x03, 'a', '@', 'b'},
                    L""},
        AltNameCase{"OuterLengthPastEnd", {0x30, 0x16, UPN_A_AT_B}, L""},
        AltNameCase{"InnerLengthPastOuter", {0x30, 0x15, 0xA0, 0x13, UPN_OID, 0xA0, 0x05, 0x0C, 0x04, 'a', '@', 'b'},
                    L""},
        AltNameCase{"LengthOfFiveBytes", {0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x15, UPN_A_AT_B}, L""},
        AltNameCase{"TruncatedLength", {0x30, 0x82, 0x00}, L""},
        AltNameCase{"NotASequence", {0x31, 0x15, UPN_A_AT_B}, L""},
        AltNameCase{"Empty", {}, L""}),
    [](const ::testing::TestParamInfo<AltNameCase>& info) { return std::string(info.param.name); });

// The smart card service -----------------------------------------------------

class WinSCardStandinTest : public ::testing::Test {
protected:
    void SetUp() override {
        winscard_standin::Reset();
        ASSERT_EQ(SCARD_S_SUCCESS, SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_));
    }
    void TearDown() override {
        SCardReleaseContext(context_);
        winscard_standin::Reset();
    }
    SCARDCONTEXT context_ = 0;
};

TEST_F(WinSCardStandinTest, AutoAllocatedListsAreCountedUntilFreed) {
    winscard_standin::AddScriptedReader(L"Reader A");
    winscard_standin::AddScriptedReader(L"Reader B");
    LPWSTR list = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCARD_S_SUCCESS, SCardListReadersW(context_, nullptr, reinterpret_cast<LPWSTR>(&list), &length));
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(std::wstring(L"Reader A\0Reader B\0\0", 19), std::wstring(list, length));
    EXPECT_EQ(1, winscard_standin::Recorded().liveAllocations);
    EXPECT_EQ(SCARD_S_SUCCESS, SCardFreeMemory(context_, list));
    EXPECT_EQ(0, winscard_standin::Recorded().liveAllocations);
    EXPECT_NE(SCARD_S_SUCCESS, SCardFreeMemory(context_, list));
    EXPECT_EQ(1, winscard_standin::Recorded().badFrees);
}

TEST_F(WinSCardStandinTest, NoReadersIsAnErrorUnlessAskedOtherwise) {
    LPWSTR list = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    EXPECT_EQ(SCARD_E_NO_READERS_AVAILABLE,
              SCardListReadersW(context_, nullptr, reinterpret_cast<LPWSTR>(&list), &length));
    EXPECT_EQ(nullptr, list);
    winscard_standin::ListEmptyReaderListAsSuccess(true);
    ASSERT_EQ(SCARD_S_SUCCESS, SCardListReadersW(context_, nullptr, reinterpret_cast<LPWSTR>(&list), &length));
    EXPECT_EQ(1u, length);
    EXPECT_EQ(SCARD_S_SUCCESS, SCardFreeMemory(context_, list));
}

TEST_F(WinSCardStandinTest, CardDatabaseMatchesTheWholeAtrOnly) {
    const std::vector<BYTE> atr = {0x3B, 0x80, 0x80, 0x01, 0x01};  // TCK follows: T=1 named
    winscard_standin::RegisterCard(atr, L"Card One");
    winscard_standin::RegisterCard(atr, L"Card Two");
    winscard_standin::RegisterCard({0x3B, 0x80, 0x80, 0x01, 0x02}, L"Other");
    BYTE buffer[64] = {0x3B, 0x80, 0x80, 0x01, 0x01, 0x77};
    LPWSTR list = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCARD_S_SUCCESS,
              SCardListCardsW(context_, buffer, nullptr, 0, reinterpret_cast<LPWSTR>(&list), &length));
    EXPECT_EQ(std::wstring(L"Card One\0Card Two\0\0", 19), std::wstring(list, length));
    SCardFreeMemory(context_, list);

    buffer[4] = 0x03;
    length = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCARD_S_SUCCESS,
              SCardListCardsW(context_, buffer, nullptr, 0, reinterpret_cast<LPWSTR>(&list), &length));
    EXPECT_EQ(L'\0', list[0]);
    SCardFreeMemory(context_, list);
    EXPECT_EQ(0, winscard_standin::Recorded().liveAllocations);
}

struct AtrCase {
    const char* name;
    std::vector<BYTE> atr;
    size_t length;
};

class AtrLengthTest : public ::testing::TestWithParam<AtrCase> {};

TEST_P(AtrLengthTest, FollowsTheStructureBytes) {
    std::vector<BYTE> padded = GetParam().atr;
    padded.resize(40, 0xEE);
    EXPECT_EQ(GetParam().length, winscard_standin::AtrLength(padded.data()));
}

INSTANTIATE_TEST_SUITE_P(
    Atrs, AtrLengthTest,
    ::testing::Values(AtrCase{"NoInterfaceBytes", {0x3B, 0x00}, 2},
                      AtrCase{"HistoricalOnlyT0", {0x3B, 0x02, 0x14, 0x50}, 4},
                      AtrCase{"TdNamesT1AddsCheckByte", {0x3B, 0x80, 0x80, 0x01, 0x01}, 5},
                      AtrCase{"TaTbTcThenHistorical", {0x3B, 0x72, 0x11, 0x22, 0x33, 0x44, 0x55}, 7},
                      AtrCase{"InverseConvention", {0x3F, 0x00}, 2},
                      AtrCase{"BadTs", {0x3C, 0x00}, 0},
                      AtrCase{"ThirtyThreeBytes",
                              {0x3B, 0xFF, 0x11, 0x22, 0x33, 0xF1, 0x11, 0x22, 0x33, 0xF1, 0x11, 0x22, 0x33, 0x71,
                               0x11, 0x22, 0x33},
                              33},
                      AtrCase{"TooLong",
                              {0x3B, 0xFF, 0x11, 0x22, 0x33, 0xF1, 0x11, 0x22, 0x33, 0xF1, 0x11, 0x22, 0x33, 0xF1,
                               0x11, 0x22, 0x33, 0x01},
                              0}),
    [](const ::testing::TestParamInfo<AtrCase>& info) { return std::string(info.param.name); });

TEST_F(WinSCardStandinTest, ConnectionsFollowTheCardAndItsHolder) {
    auto reader = winscard_standin::AddScriptedReader(L"Reader A");
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    const DWORD both = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    EXPECT_EQ(SCARD_E_NO_SMARTCARD, SCardConnectW(context_, L"Reader A", SCARD_SHARE_SHARED, both, &card, &protocol));
    EXPECT_EQ(SCARD_E_UNKNOWN_READER, SCardConnectW(context_, L"reader a", SCARD_SHARE_SHARED, both, &card, &protocol));

    reader->InsertCard({0x3B, 0x00});
    reader->HoldExclusivelyElsewhere(true);
    EXPECT_EQ(SCARD_E_SHARING_VIOLATION,
              SCardConnectW(context_, L"Reader A", SCARD_SHARE_SHARED, both, &card, &protocol));
    reader->HoldExclusivelyElsewhere(false);

    ASSERT_EQ(SCARD_S_SUCCESS, SCardConnectW(context_, L"Reader A", SCARD_SHARE_SHARED, both, &card, &protocol));
    EXPECT_EQ(static_cast<DWORD>(SCARD_PROTOCOL_T1), protocol);
    wchar_t names[256] = {};
    DWORD nameLength = 256;
    DWORD state = 0;
    DWORD active = 0;
    BYTE atr[64] = {};
    DWORD atrLength = 64;
    ASSERT_EQ(SCARD_S_SUCCESS, SCardStatusW(card, names, &nameLength, &state, &active, atr, &atrLength));
    EXPECT_EQ(std::wstring(L"Reader A\0\0", 10), std::wstring(names, nameLength));
    EXPECT_EQ(2u, atrLength);
    EXPECT_EQ(static_cast<DWORD>(SCARD_SPECIFIC), state);
    EXPECT_EQ(1, winscard_standin::Recorded().liveCards);
    EXPECT_EQ(SCARD_S_SUCCESS, SCardDisconnect(card, SCARD_LEAVE_CARD));
    EXPECT_EQ(SCARD_E_INVALID_HANDLE, SCardDisconnect(card, SCARD_LEAVE_CARD));
    EXPECT_EQ(0, winscard_standin::Recorded().liveCards);
    EXPECT_EQ(1, winscard_standin::Recorded().badHandles);
}

TEST_F(WinSCardStandinTest, FailedCallsWriteAPoisonHandle) {
    winscard_standin::FailCall(winscard_standin::Call::EstablishContext, SCARD_E_NO_SERVICE);
    SCARDCONTEXT context = 0;
    EXPECT_EQ(SCARD_E_NO_SERVICE, SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context));
    EXPECT_EQ(winscard_standin::kFailedHandle, context);
    EXPECT_EQ(SCARD_E_INVALID_HANDLE, SCardReleaseContext(context));
    EXPECT_EQ(1, winscard_standin::Recorded().badHandles);
    EXPECT_EQ(1, winscard_standin::Recorded().liveContexts);  // the fixture's
}

TEST_F(WinSCardStandinTest, StatusChangeReportsTheReadersStateAndWaitsForItsChange) {
    const auto reader = winscard_standin::AddScriptedReader(L"Reader A");
    SCARD_READERSTATEW states[2] = {};
    states[0].szReader = L"Reader A";
    states[1].szReader = L"Nowhere";
    ASSERT_EQ(SCARD_S_SUCCESS, SCardGetStatusChangeW(context_, 0, states, 2));
    EXPECT_EQ(static_cast<DWORD>(SCARD_STATE_EMPTY | SCARD_STATE_CHANGED), states[0].dwEventState);
    EXPECT_EQ(static_cast<DWORD>(SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED), states[1].dwEventState);

    // Nothing differs from what the caller knows: the time-out.
    states[0].dwCurrentState = SCARD_STATE_EMPTY;
    states[1].dwCurrentState = SCARD_STATE_IGNORE;
    EXPECT_EQ(SCARD_E_TIMEOUT, SCardGetStatusChangeW(context_, 100, states, 2));

    // A card comes while the call waits.
    std::thread inserter([&reader] {
        Sleep(100);
        reader->InsertCard({0x3B, 0x02, 0x14, 0x50});
    });
    const LONG waited = SCardGetStatusChangeW(context_, 60000, states, 1);
    inserter.join();
    ASSERT_EQ(SCARD_S_SUCCESS, waited);
    EXPECT_EQ(static_cast<DWORD>(SCARD_STATE_PRESENT | SCARD_STATE_CHANGED), states[0].dwEventState);
    EXPECT_EQ(std::vector<BYTE>({0x3B, 0x02, 0x14, 0x50}),
              std::vector<BYTE>(states[0].rgbAtr, states[0].rgbAtr + states[0].cbAtr));
}

}  // namespace
