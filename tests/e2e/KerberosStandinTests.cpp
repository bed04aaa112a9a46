// The Kerberos stand-in against credentials made by the sign-in engine's
// own builder (settings in the real registry, Wine's real LSA, the smart
// card service stand-in for the reader), a signing card stand-in whose keys
// and hashes are Wine's real RSA provider, and that provider again for the
// verification. The domain controller locator is the domain stand-in, as
// Wine's finds no domain.

#include "KerberosStandin.h"

#include <dsgetdc.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CertificateLogon.h"
#include "DomainStandin.h"
#include "Settings.h"
#include "SigningCspStandin.h"
#include "SmartCardKeyFixture.h"
#include "WinSCardStandin.h"

using namespace kerberos_standin;

namespace {

const wchar_t kReader[] = L"Tavlin Virtual Smart Card Reader 0";
const wchar_t kCardName[] = L"Seldorn Virtual Card";
const wchar_t kContainer[] = L"seldorn-logon-jdoe";
const wchar_t kUpn[] = L"jdoe@corp.example.com";
// The scripted reader and the card registration must use the same ATR, because the service gets
// from a card to its name through it.
const std::vector<BYTE> kCardAtr = {0x3B, 0x8A, 0x80, 0x01, 0x53, 0x45, 0x4C, 0x44,
                                    0x4F, 0x52, 0x4E, 0x43, 0x52, 0x44, 0x13};

// Bytes placed so that the last one ends a readable page and the next page
// is inaccessible: a read past the end faults instead of passing unseen.
class GuardedBytes {
public:
    explicit GuardedBytes(const std::vector<BYTE>& bytes) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        const size_t page = info.dwPageSize;
        // The byte count is rounded up to whole pages and one more is added as the guard. With
        // pages of 4096 bytes, 5000 bytes need two pages plus the guard, three in all. No bytes at
        // all gives the guard page alone, so even a read of the first byte faults.
        const size_t pages = (bytes.size() + page - 1) / page + 1;
        base_ = static_cast<BYTE*>(VirtualAlloc(nullptr, pages * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        DWORD old = 0;
        VirtualProtect(base_ + (pages - 1) * page, page, PAGE_NOACCESS, &old);
        // The data ends right where the guard page begins: for 5000 bytes it starts at 8192 - 5000
        // = 3192. The start therefore depends on the size and need not be aligned.
        data_ = base_ + (pages - 1) * page - bytes.size();
        if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
        size_ = bytes.size();
    }
    // MEM_RELEASE requires a size of zero and frees the whole reservation, guard page included.
    ~GuardedBytes() { VirtualFree(base_, 0, MEM_RELEASE); }
    // The object owns its pages, so a copy would release them a second time.
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    const BYTE* data() const { return data_; }
    size_t size() const { return size_; }

private:
    BYTE* base_ = nullptr;
    BYTE* data_ = nullptr;
    size_t size_ = 0;
};

// Overwrites bytes in place and never grows the vector, so at + width must lie within it. Writing
// the value 3 with a width of 2 stores 03 00.
void PutLe(std::vector<BYTE>& bytes, size_t at, std::uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<BYTE>(value >> (8 * i));
}
std::uint64_t GetLe(const std::vector<BYTE>& bytes, size_t at, size_t width) {
    std::uint64_t value = 0;
    // The byte is widened to 64 bits before the shift; as an int it could not be shifted by 32 or
    // more, which the eight-byte offsets need.
    for (size_t i = 0; i < width; ++i) value |= std::uint64_t(bytes[at + i]) << (8 * i);
    return value;
}

}  // namespace

class KerberosLogonTest : public SmartCardKeyTest {
protected:
    void SetUp() override {
        UsePrivateLogFolder();
        SmartCardKeyTest::SetUp();
        winscard_standin::Reset();
        signing_csp::Reset();
        domain_standin::Reset();
        domain_standin::DefaultDc({});  // a KDC answers
        winscard_standin::AddScriptedReader(kReader)->InsertCard(kCardAtr);
        winscard_standin::RegisterCard(kCardAtr, kCardName);
        // A pinned container and its UPN: the builder reads no certificate,
        // so the only CSP calls are the Kerberos stand-in's.
        StoreSz(kContainerValue, kContainer);
        StoreSz(kContainerUpnValue, kUpn);
    }
    void TearDown() override {
        winscard_standin::Reset();
        signing_csp::Reset();
        domain_standin::Reset();
        SmartCardKeyTest::TearDown();
    }

    // The folder may be left from an earlier run; CreateDirectoryW then fails and the result is
    // ignored. The temp path ends in a backslash, so the name can be added directly. The variable
    // changes for the whole process and is not put back afterwards.
    static void UsePrivateLogFolder() {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        const std::wstring folder = std::wstring(temp) + L"seldorn-kerberos-standin-tests";
        CreateDirectoryW(folder.c_str(), nullptr);
        SetEnvironmentVariableW(L"ProgramData", folder.c_str());
    }

    // The credential as the sign-in engine builds it for a card that the
    // card service armed for upn.
    static std::vector<BYTE> BuiltCredential(const std::wstring& upn = kUpn) {
        // The builder hands over a buffer from the COM task allocator. Its bytes are copied into a
        // vector, which the damage tests can then edit and shorten, and the buffer is freed here.
        BYTE* buf = nullptr;
        ULONG size = 0, package = 0;
        std::wstring err, resolved;
        // The callback is empty but its address is passed, so the builder gets a pointer that is
        // not null to a function that holds nothing.
        const std::function<void()> onTapped;
        const HRESULT hr = BuildCertificateLogon(L"CORP", L"jdoe", &buf, &size, &package, &err, &upn,
                                                 std::string(), &resolved, nullptr, &onTapped);
        // A fatal assertion works only in a function returning void, so a failed build is noted
        // here and the code goes on.
        EXPECT_EQ(S_OK, hr) << "builder: " << std::string(err.begin(), err.end());
        std::vector<BYTE> bytes(buf, buf + size);
        if (buf) CoTaskMemFree(buf);
        return bytes;
    }

    // Call this after the logon has returned. It applies to refused logons as much as to
    // successful ones, since each way out has to release the provider's contexts, keys and hashes.
    static void ExpectNothingLeftOpen() {
        const signing_csp::Record r = signing_csp::Recorded();
        EXPECT_EQ(0, r.liveContexts);
        EXPECT_EQ(0, r.liveKeys);
        EXPECT_EQ(0, r.liveHashes);
    }
};

// --- Unpacking ---------------------------------------------------------------

struct UnpackCase {
    const char* label;
    std::wstring reader;     // the reader the service lists (and the hint)
    // When false, the service has no name for the card's ATR, and the credential must carry an
    // empty card name.
    bool cardRegistered;
    std::wstring container;
    std::wstring csp;
    std::wstring upn;        // the card's UPN, pinned in the settings
    // What the UPN has to split into at its first at sign: a@b@corp gives the user a and the
    // domain b@corp.
    std::wstring user, domain;
};

class KerberosUnpackTest : public KerberosLogonTest, public ::testing::WithParamInterface<UnpackCase> {};

TEST_P(KerberosUnpackTest, ReadsBackWhatTheBuilderPacked) {
    const UnpackCase& c = GetParam();
    // Drops the reader and card from SetUp, so that the case's own reader is the only one listed.
    winscard_standin::Reset();
    winscard_standin::AddScriptedReader(c.reader)->InsertCard(kCardAtr);
    if (c.cardRegistered) winscard_standin::RegisterCard(kCardAtr, kCardName);
    StoreSz(kReaderValue, c.reader);
    StoreSz(kContainerValue, c.container);
    StoreSz(kCspValue, c.csp);
    StoreSz(kContainerUpnValue, c.upn);

    const std::vector<BYTE> built = BuiltCredential(c.upn);
    // The credential ends at the guard page, so reading even one byte too many faults also when
    // the unpacking succeeds.
    const GuardedBytes bytes(built);
    CertificateLogon logon;
    std::string reason;
    ASSERT_TRUE(UnpackCertificateLogon(bytes.data(), bytes.size(), logon, reason)) << reason;
    // The builder was called with CORP and jdoe, but the packed names must come from the UPN: the
    // default case expects the domain corp.example.com.
    EXPECT_EQ(c.user, logon.user);
    EXPECT_EQ(c.domain, logon.domain);
    // AccountOf joins the two parts with an at sign again, so the full UPN must survive the split.
    EXPECT_EQ(c.upn, AccountOf(logon));
    EXPECT_FALSE(logon.pinGiven);
    EXPECT_EQ(0u, logon.flags);
    EXPECT_EQ(static_cast<DWORD>(AT_KEYEXCHANGE), logon.keySpec);
    EXPECT_EQ(c.cardRegistered ? std::wstring(kCardName) : std::wstring(), logon.card);
    EXPECT_EQ(c.reader, logon.reader);
    EXPECT_EQ(c.container, logon.container);
    EXPECT_EQ(c.csp, logon.csp);
    // The full name puts the reader in front of the container, which ties the key to one reader:
    // for reader R and container K it is \\.\R\K.
    EXPECT_EQ(L"\\\\.\\" + c.reader + L"\\" + c.container, FullContainerName(logon));
}

INSTANTIATE_TEST_SUITE_P(
    Credentials, KerberosUnpackTest,
    ::testing::Values(
        UnpackCase{"Defaults", kReader, true, kContainer, L"Microsoft Base Smart Card Crypto Provider",
                   kUpn, L"jdoe", L"corp.example.com"},
        UnpackCase{"NoCardName", kReader, false, kContainer, L"Microsoft Base Smart Card Crypto Provider",
                   kUpn, L"jdoe", L"corp.example.com"},
        UnpackCase{"OneCharacterNames", L"R", true, L"K", L"P", L"u@d", L"u", L"d"},
        UnpackCase{"NonAsciiNames", L"Tavlin Lecteur \u00e9 1", true, L"cl\u00e9-\u043a\u043b\u044e\u0447",
                   L"Microsoft Base Smart Card Crypto Provider", L"j\u00f6rg@corp.example.com",
                   L"j\u00f6rg", L"corp.example.com"},
        UnpackCase{"FurtherAtSignsStayInTheDomain", kReader, true, kContainer, L"P", L"a@b@corp", L"a",
                   L"b@corp"}),
    [](const ::testing::TestParamInfo<UnpackCase>& info) { return info.param.label; });

// One damage to a built credential; each must be refused before any byte
// outside the buffer is read and before the card is touched.
struct DamageCase {
    const char* label;
    // Edits the credential in place and may also shorten it. The offsets it reads back, such as
    // CspAt, are valid only while those fields are still undamaged.
    std::function<void(std::vector<BYTE>&)> damage;
};

// Offsets of the built credential: header fields, and the CSP block's.
constexpr size_t kDomainLen = 8, kDomainMax = 10, kDomainBuf = 16, kUserBuf = 32, kPinLen = 40,
                 kCspLen = 60, kCspBuf = 64;

// The credential's buffer fields hold offsets from its own start, not addresses, so the value
// serves directly as an index. Within the block, the cases below change its length at +0, the
// message type at +4, the reader's offset at +28 and the container's at +32.
size_t CspAt(const std::vector<BYTE>& b) { return static_cast<size_t>(GetLe(b, kCspBuf, 8)); }

class KerberosDamageTest : public KerberosLogonTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(KerberosDamageTest, IsRefusedAsAnInvalidRequestWithoutTouchingTheCard) {
    std::vector<BYTE> built = BuiltCredential();
    // The damage comes before the guarded copy is made, so the guard page sits right behind the
    // shortened credential too.
    GetParam().damage(built);
    const GuardedBytes bytes(built);

    CertificateLogon logon;
    std::string reason;
    EXPECT_FALSE(UnpackCertificateLogon(bytes.data(), bytes.size(), logon, reason));
    EXPECT_FALSE(reason.empty());
    LogonReport report;
    // The same bytes go through the whole logon: it has to pass on the unpacker's reason in its
    // report and stop before it opens the CSP.
    EXPECT_EQ(kMalformedRequest, CertificateLogonStatus(bytes.data(), bytes.size(), &report));
    EXPECT_EQ(kMalformedRequest, report.status);
    EXPECT_NE(std::string::npos, report.failure.find(reason)) << report.failure;
    EXPECT_EQ(0, signing_csp::Recorded().acquireCalls);
}

// Many cases sit just past a limit. 71 bytes is one less than the 72-byte header, and 39 one less
// than the CSP block's 40. The domain takes 32 bytes, so at offset FFFFFFFFFFFFFFF0 a plain sum
// wraps round to 10 hex and would look in range; the check must not add first. The reader's offset
// counts characters from the end of the block's header, so (length - 40) / 2 is the first one
// outside the pool. The CSP name comes last, so its NUL is the credential's final two bytes.
INSTANTIATE_TEST_SUITE_P(
    Damage, KerberosDamageTest,
    ::testing::Values(
        DamageCase{"ShorterThanTheHeader", [](std::vector<BYTE>& b) { b.resize(71); }},
        DamageCase{"Empty", [](std::vector<BYTE>& b) { b.clear(); }},
        DamageCase{"LastByteCutOff", [](std::vector<BYTE>& b) { b.pop_back(); }},
        DamageCase{"NotACertificateLogon", [](std::vector<BYTE>& b) { PutLe(b, 0, 2, 4); }},
        DamageCase{"OddDomainLength", [](std::vector<BYTE>& b) { PutLe(b, kDomainLen, 3, 2); }},
        DamageCase{"DomainLongerThanItsMaximum",
                   [](std::vector<BYTE>& b) { PutLe(b, kDomainMax, GetLe(b, kDomainLen, 2) - 2, 2); }},
        DamageCase{"DomainPastTheEnd", [](std::vector<BYTE>& b) { PutLe(b, kDomainBuf, b.size() - 2, 8); }},
        DamageCase{"DomainOffsetWrapsAround",
                   [](std::vector<BYTE>& b) { PutLe(b, kDomainBuf, 0xFFFFFFFFFFFFFFF0ull, 8); }},
        DamageCase{"UserInsideTheHeader", [](std::vector<BYTE>& b) { PutLe(b, kUserBuf, 8, 8); }},
        DamageCase{"PinPastTheEnd",
                   [](std::vector<BYTE>& b) {
                       // One character is claimed at the credential's last byte, so its second
                       // byte would lie beyond the end. The offset field is eight bytes after the
                       // length field.
                       PutLe(b, kPinLen, 2, 2);
                       PutLe(b, kPinLen + 8, b.size() - 1, 8);
                   }},
        DamageCase{"CspDataPastTheEnd", [](std::vector<BYTE>& b) { PutLe(b, kCspLen, GetLe(b, kCspLen, 4) + 2, 4); }},
        DamageCase{"CspOffsetWrapsAround",
                   [](std::vector<BYTE>& b) { PutLe(b, kCspBuf, 0xFFFFFFFFFFFFFF00ull, 8); }},
        DamageCase{"CspDataShorterThanItsHeader", [](std::vector<BYTE>& b) { PutLe(b, kCspLen, 39, 4); }},
        DamageCase{"CspInfoLongerThanTheCspData",
                   [](std::vector<BYTE>& b) { PutLe(b, CspAt(b), GetLe(b, kCspLen, 4) + 2, 4); }},
        DamageCase{"CspInfoShorterThanItsHeader", [](std::vector<BYTE>& b) { PutLe(b, CspAt(b), 38, 4); }},
        DamageCase{"CspInfoOfAnotherMessageType", [](std::vector<BYTE>& b) { PutLe(b, CspAt(b) + 4, 2, 4); }},
        DamageCase{"ReaderOffsetOutsideThePool",
                   [](std::vector<BYTE>& b) { PutLe(b, CspAt(b) + 28, (GetLe(b, kCspLen, 4) - 40) / 2, 4); }},
        DamageCase{"ContainerOffsetHuge", [](std::vector<BYTE>& b) { PutLe(b, CspAt(b) + 32, 0xFFFFFFFF, 4); }},
        DamageCase{"CspNameWithoutItsNul",
                   [](std::vector<BYTE>& b) { PutLe(b, b.size() - 2, L'X', 2); }}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.label; });

// --- The logon ---------------------------------------------------------------------

TEST_F(KerberosLogonTest, ArmedCardForTheAccountSignsIn) {
    const std::vector<BYTE> built = BuiltCredential();
    LogonReport report;
    EXPECT_EQ(kLogonSuccess, CertificateLogonStatus(built.data(), built.size(), &report)) << report.failure;
    EXPECT_EQ(kLogonSuccess, report.status);
    EXPECT_EQ("", report.failure);
    ASSERT_FALSE(report.steps.empty());
    // Verification has to be the last step: a success reported without it would fail here.
    EXPECT_EQ("signature verified with the certificate's public key", report.steps.back().text);

    const signing_csp::Record r = signing_csp::Recorded();
    // Fatal, since the lines below index the first entry of each list.
    ASSERT_EQ(1, r.acquireCalls);
    EXPECT_EQ(std::wstring(L"\\\\.\\") + kReader + L"\\" + kContainer, r.containers[0]);
    EXPECT_EQ(static_cast<DWORD>(PROV_RSA_FULL), r.provTypes[0]);
    // With CRYPT_SILENT the CSP may show no window, so a logon can never stop to ask the user for
    // something.
    EXPECT_EQ(static_cast<DWORD>(CRYPT_SILENT), r.flags[0]);
    // One logon leaves two key specs in the record, and both must be the exchange key that the
    // credential names.
    EXPECT_EQ((std::vector<DWORD>{AT_KEYEXCHANGE, AT_KEYEXCHANGE}), r.keySpecs);
    ASSERT_EQ(1u, r.signedHashes.size());
    EXPECT_EQ(32u, r.signedHashes[0].size());  // SHA-256
    ExpectNothingLeftOpen();
}

TEST_F(KerberosLogonTest, EachLogonHasTheCardSignAFreshChallenge) {
    const std::vector<BYTE> built = BuiltCredential();
    ASSERT_EQ(kLogonSuccess, CertificateLogonStatus(built.data(), built.size()));
    ASSERT_EQ(kLogonSuccess, CertificateLogonStatus(built.data(), built.size()));
    const signing_csp::Record r = signing_csp::Recorded();
    ASSERT_EQ(2u, r.signedHashes.size());
    // The credential is the same both times, so only the challenge can make the hashes differ.
    // With a fixed challenge, an old signature would be accepted again.
    EXPECT_NE(r.signedHashes[0], r.signedHashes[1]);
}

TEST_F(KerberosLogonTest, AccountMatchesTheCertificateInAnyLetterCase) {
    const std::wstring shouted = L"JDoe@Corp.Example.COM";
    // Replaces the UPN stored by SetUp, so that the setting and the account given to the builder
    // agree. The card's certificate is left as it was, and only the comparison with it has to
    // ignore case.
    StoreSz(kContainerUpnValue, shouted);
    const std::vector<BYTE> built = BuiltCredential(shouted);
    LogonReport report;
    EXPECT_EQ(kLogonSuccess, CertificateLogonStatus(built.data(), built.size(), &report)) << report.failure;
}

TEST_F(KerberosLogonTest, NoKdcOfTheDomainAnswersNoLogonServersWithoutTouchingTheCard) {
    const std::vector<BYTE> built = BuiltCredential();
    domain_standin::DefaultDc({ERROR_NO_SUCH_DOMAIN});
    LogonReport report;
    EXPECT_EQ(kNoLogonServers, CertificateLogonStatus(built.data(), built.size(), &report));
    EXPECT_EQ("no KDC of the domain 'corp.example.com' could be located: DsGetDcName failed 1355",
              report.failure);
    EXPECT_EQ(0, signing_csp::Recorded().acquireCalls);
    const domain_standin::Record r = domain_standin::Recorded();
    ASSERT_EQ(1u, r.dcCalls.size());
    EXPECT_FALSE(r.dcCalls[0].domainNameNull);
    EXPECT_EQ(static_cast<ULONG>(DS_KDC_REQUIRED), r.dcCalls[0].flags & DS_KDC_REQUIRED);
}

TEST_F(KerberosLogonTest, TheLocatedKdcIsFreedAfterUse) {
    const std::vector<BYTE> built = BuiltCredential();
    LogonReport report;
    ASSERT_EQ(kLogonSuccess, CertificateLogonStatus(built.data(), built.size(), &report)) << report.failure;
    const domain_standin::Record r = domain_standin::Recorded();
    EXPECT_EQ(1u, r.buffersHandedOut);
    EXPECT_EQ(r.buffersHandedOut, r.buffersFreed);
    EXPECT_EQ(0u, r.foreignFrees);
}

struct RefusalCase {
    const char* label;
    std::function<void()> arrange;
    LONG status;
    const char* failure;  // the start of the report's reason
};

class KerberosRefusalTest : public KerberosLogonTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(KerberosRefusalTest, AnswersTheStatusThatApplies) {
    const RefusalCase& c = GetParam();
    const std::vector<BYTE> built = BuiltCredential();
    // Runs after the credential is built, so the builder still succeeds and the fault first shows
    // in the logon.
    c.arrange();
    LogonReport report;
    EXPECT_EQ(c.status, CertificateLogonStatus(built.data(), built.size(), &report)) << report.failure;
    EXPECT_EQ(c.status, report.status);
    // A search backwards from position 0 can match only at the very start, so this tests that the
    // report begins with the expected text.
    EXPECT_EQ(0u, report.failure.rfind(c.failure, 0)) << report.failure;
    ExpectNothingLeftOpen();
}

// The rows follow the logon's order: open the CSP, read the certificate, compare the account,
// sign, verify. A card that does not open, gives no certificate or does not sign is a card
// failure; a certificate with another account or none means no such user. The last row needs a
// certificate that passes the account check but holds a different key, so that only the
// verification can refuse it.
INSTANTIATE_TEST_SUITE_P(
    Rows, KerberosRefusalTest,
    ::testing::Values(
        RefusalCase{"NoCardInTheReader", [] { signing_csp::FailAcquire(SCARD_E_NO_SMARTCARD); }, kCardFailure,
                    "the smart card CSP did not open"},
        RefusalCase{"CardInAnotherReader", [] { signing_csp::SetCard(L"Other Reader 0", kContainer); },
                    kCardFailure, "the smart card CSP did not open"},
        RefusalCase{"CardWithAnotherContainer", [] { signing_csp::SetCard(kReader, L"seldorn-logon-other"); },
                    kCardFailure, "the smart card CSP did not open"},
        RefusalCase{"NoSuchCsp", [] { signing_csp::SetCspName(L"Another Card Provider"); }, kCardFailure,
                    "the smart card CSP did not open"},
        RefusalCase{"CardWithoutCertificate", [] { signing_csp::SetCertificate(signing_csp::CardCert::None); },
                    kCardFailure, "the card gave no certificate"},
        RefusalCase{"CertificateOfAnotherAccount",
                    [] { signing_csp::SetCertificate(signing_csp::CardCert::Asmith); }, kNoSuchUser,
                    "the card's certificate is for 'asmith@corp.example.com', not for the account "
                    "'jdoe@corp.example.com'"},
        RefusalCase{"CertificateWithoutUpn", [] { signing_csp::SetCertificate(signing_csp::CardCert::NoUpn); },
                    kNoSuchUser, "the card's certificate names no account"},
        RefusalCase{"SignGateClosed", [] { signing_csp::CloseSignGate(true); }, kCardFailure,
                    "the card did not sign the challenge: CryptSignHash failed 0x8010006A"},
        RefusalCase{"CertificateOfAnotherKey",
                    [] { signing_csp::SetCertificate(signing_csp::CardCert::JdoeOtherKey); },
                    kSignatureRefused, "the signature does not verify"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.label; });
