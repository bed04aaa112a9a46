#pragma once
// Fixture of the certificate logon tests: everything of the FIDO step
// fixture (settings in the real registry, the card-service stand-in on the
// real control pipe, the FIDO library stand-in, a private log folder), plus
// the smart card service and CSP stand-ins with one reader holding the
// virtual card and one logon certificate, and readers of the packed
// credential that go by the layout's byte offsets alone.

#include <windows.h>
#include <objbase.h>
#include <ntsecapi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CertificateLogon.h"
#include "CspStandin.h"
#include "FidoStepFixture.h"
#include "WinSCardStandin.h"

namespace logontest {

inline const wchar_t kReaderName[] = L"Tavlin Virtual Smart Card Reader 0";
inline const wchar_t kCardName[] = L"Seldorn Virtual Card";
inline const wchar_t kContainer[] = L"seldorn-logon-jdoe";
inline const wchar_t kCertUpn[] = L"jdoe@corp.example.com";  // of TestCert::LogonWithUpn
// T=0 and T=1, historical bytes "SELDORNCRD", check byte.
inline const std::vector<BYTE> kCardAtr = {0x3B, 0x8A, 0x80, 0x01, 0x53, 0x45, 0x4C, 0x44,
                                           0x4F, 0x52, 0x4E, 0x43, 0x52, 0x44, 0x13};

// The Kerberos package id as Wine's LSA answers it to the test itself.
inline ULONG RealKerberosPackage() {
    HANDLE lsa = nullptr;
    if (LsaConnectUntrusted(&lsa) < 0) return 0;
    char name[] = "Kerberos";
    LSA_STRING package;
    package.Buffer = name;
    package.Length = 8;
    package.MaximumLength = 9;
    ULONG id = 0;
    const NTSTATUS status = LsaLookupAuthenticationPackage(lsa, &package, &id);
    LsaDeregisterLogonProcess(lsa);
    return status < 0 ? 0 : id;
}

class Bytes {
public:
    Bytes() = default;
    explicit Bytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    size_t size() const { return bytes_.size(); }
    const std::vector<std::uint8_t>& all() const { return bytes_; }
    std::uint64_t Le(size_t at, size_t width) const {
        std::uint64_t value = 0;
        for (size_t i = 0; i < width; ++i)
            if (at + i < bytes_.size()) value |= std::uint64_t(bytes_[at + i]) << (8 * i);
        return value;
    }
    std::uint16_t U16(size_t at) const { return static_cast<std::uint16_t>(Le(at, 2)); }
    std::uint32_t U32(size_t at) const { return static_cast<std::uint32_t>(Le(at, 4)); }
    std::uint64_t U64(size_t at) const { return Le(at, 8); }
    // count UTF-16 units from byte offset at.
    std::wstring Chars(size_t at, size_t count) const {
        std::wstring text;
        for (size_t i = 0; i < count; ++i) text += static_cast<wchar_t>(U16(at + 2 * i));
        return text;
    }
    Bytes Slice(size_t at, size_t count) const {
        if (at > bytes_.size()) return Bytes();
        const size_t end = std::min(bytes_.size(), at + count);
        return Bytes(std::vector<std::uint8_t>(bytes_.begin() + at, bytes_.begin() + end));
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// KERB_SMARTCARD_CSP_INFO: header fields by offset, names by their
// character offsets into the pool at byte 40.
struct CspBlock : Bytes {
    using Bytes::Bytes;
    explicit CspBlock(const Bytes& b) : Bytes(b) {}
    std::uint32_t CspInfoLen() const { return U32(0); }
    std::uint32_t MessageType() const { return U32(4); }
    std::uint64_t ContextInformation() const { return U64(8); }
    std::uint32_t Flags() const { return U32(16); }
    std::uint32_t KeySpec() const { return U32(20); }
    std::uint32_t CardOffset() const { return U32(24); }
    std::uint32_t ReaderOffset() const { return U32(28); }
    std::uint32_t ContainerOffset() const { return U32(32); }
    std::uint32_t CspOffset() const { return U32(36); }
    // The NUL-terminated name that starts at character offset chars.
    std::wstring NameAt(std::uint32_t chars) const {
        std::wstring name;
        for (size_t at = 40 + 2 * size_t(chars); at + 1 < size() && U16(at) != 0; at += 2)
            name += static_cast<wchar_t>(U16(at));
        return name;
    }
    std::wstring Pool() const { return Chars(40, (size() - 40) / 2); }
};

struct PackedString {
    std::uint16_t length = 0;
    std::uint16_t maximumLength = 0;
    std::uint64_t offset = 0;
};

// KERB_CERTIFICATE_LOGON in its packed form.
struct PackedLogon : Bytes {
    using Bytes::Bytes;
    std::uint32_t MessageType() const { return U32(0); }
    PackedString Domain() const { return {U16(8), U16(10), U64(16)}; }
    PackedString User() const { return {U16(24), U16(26), U64(32)}; }
    PackedString Pin() const { return {U16(40), U16(42), U64(48)}; }
    std::uint32_t Flags() const { return U32(56); }
    std::uint32_t CspDataLength() const { return U32(60); }
    std::uint64_t CspData() const { return U64(64); }
    // The string's Length bytes, and whether a NUL follows them.
    std::wstring Text(const PackedString& s) const { return Chars(size_t(s.offset), s.length / 2); }
    bool NulAfter(const PackedString& s) const { return U16(size_t(s.offset) + s.length) == 0; }
    bool PaddingIsZero() const {
        return U32(4) == 0 && U32(12) == 0 && U32(28) == 0 && U32(44) == 0;
    }
    CspBlock Csp() const { return CspBlock(Slice(size_t(CspData()), CspDataLength())); }
};

// What a credential holds, to be checked against the layout's formulas.
struct ExpectedLogon {
    std::wstring domain;
    std::wstring user;
    std::wstring card;
    std::wstring reader;
    std::wstring container;
    std::wstring csp;
};

// Every field of the credential and of its CSP block, at the offsets that
// the layout gives for these names.
inline void ExpectLogon(const PackedLogon& logon, const ExpectedLogon& e) {
    const size_t d = e.domain.size(), u = e.user.size();
    const size_t n = 6 + e.card.size() + e.reader.size() + e.container.size() + e.csp.size();
    const size_t c = 40 + 2 * n;
    ASSERT_EQ(78 + 2 * d + 2 * u + c, logon.size());
    EXPECT_EQ(13u, logon.MessageType());
    EXPECT_TRUE(logon.PaddingIsZero());
    EXPECT_EQ(2 * d, logon.Domain().length);
    EXPECT_EQ(2 * d + 2, logon.Domain().maximumLength);
    EXPECT_EQ(72u, logon.Domain().offset);
    EXPECT_EQ(e.domain, logon.Text(logon.Domain()));
    EXPECT_TRUE(logon.NulAfter(logon.Domain()));
    EXPECT_EQ(2 * u, logon.User().length);
    EXPECT_EQ(2 * u + 2, logon.User().maximumLength);
    EXPECT_EQ(74 + 2 * d, logon.User().offset);
    EXPECT_EQ(e.user, logon.Text(logon.User()));
    EXPECT_TRUE(logon.NulAfter(logon.User()));
    EXPECT_EQ(0u, logon.Pin().length);
    EXPECT_EQ(2u, logon.Pin().maximumLength);
    EXPECT_EQ(76 + 2 * d + 2 * u, logon.Pin().offset);
    EXPECT_TRUE(logon.NulAfter(logon.Pin()));
    EXPECT_EQ(0u, logon.Flags());
    EXPECT_EQ(c, logon.CspDataLength());
    EXPECT_EQ(78 + 2 * d + 2 * u, logon.CspData());

    const CspBlock csp = logon.Csp();
    EXPECT_EQ(c, csp.CspInfoLen());
    EXPECT_EQ(1u, csp.MessageType());
    EXPECT_EQ(0u, csp.ContextInformation());
    EXPECT_EQ(0u, csp.Flags());
    EXPECT_EQ(1u, csp.KeySpec());
    EXPECT_EQ(2u, csp.CardOffset());
    EXPECT_EQ(3 + e.card.size(), csp.ReaderOffset());
    EXPECT_EQ(4 + e.card.size() + e.reader.size(), csp.ContainerOffset());
    EXPECT_EQ(5 + e.card.size() + e.reader.size() + e.container.size(), csp.CspOffset());
    const std::wstring nul(1, L'\0');
    EXPECT_EQ(nul + nul + e.card + nul + e.reader + nul + e.container + nul + e.csp + nul,
              csp.Pool());
}

// The credential and the other outputs of one BuildCertificateLogon call.
struct LogonCall {
    HRESULT hr = E_UNEXPECTED;
    BYTE* buf = reinterpret_cast<BYTE*>(1);  // the call must clear these
    ULONG size = 0xFFFFFFFF;
    ULONG authPackage = 0xFFFFFFFF;
    std::wstring err = L"stale";

    LogonCall() = default;
    LogonCall(const LogonCall&) = delete;
    LogonCall& operator=(const LogonCall&) = delete;
    ~LogonCall() {
        if (hr == S_OK && buf) CoTaskMemFree(buf);
    }
    PackedLogon Credential() const {
        return buf && size ? PackedLogon(std::vector<std::uint8_t>(buf, buf + size))
                           : PackedLogon();
    }
};

}  // namespace logontest

class LogonTest : public FidoStepTest {
protected:
    void SetUp() override {
        FidoStepTest::SetUp();
        winscard_standin::Reset();
        csp_standin::Reset();
        reader_ = winscard_standin::AddScriptedReader(logontest::kReaderName);
        reader_->InsertCard(logontest::kCardAtr);
        winscard_standin::RegisterCard(logontest::kCardAtr, logontest::kCardName);
        csp_standin::SetStore(
            {csp_standin::Cert(csp_standin::TestCert::LogonWithUpn, logontest::kContainer)});
    }
    void TearDown() override {
        winscard_standin::Reset();
        csp_standin::Reset();
        FidoStepTest::TearDown();
    }

    void GateOn() { StoreDword(kFidoGateValue, 1); }

    // One credential that the key holds and the card service accepts: the
    // challenge, the filter and the arming reply, in the order asked.
    void ScriptFreshTouch(const std::vector<fidotest::KeyCredential>& credentials,
                          const std::string& armReply) {
        fidotest::ScriptKey(credentials);
        ambrel_.Queue(ambrel::Line(fidotest::ChallengeReply()));
        std::vector<std::string> ids;
        for (const fidotest::KeyCredential& c : credentials)
            ids.push_back(Base64Encode(c.credentialId.data(),
                                       static_cast<std::uint32_t>(c.credentialId.size())));
        ambrel_.Queue(ambrel::Line(fidotest::AllEligible(ids)));
        ambrel_.Queue(ambrel::Line(armReply));
    }

    // Calls the builder with the arguments in their order; onTapped counts
    // its calls.
    void Build(logontest::LogonCall& call, const std::wstring& domain, const std::wstring& user,
               const std::wstring* preArmedUpn, std::wstring* resolvedUpn,
               FidoTapState* tap = nullptr, const std::string& pin = "1234") {
        const std::function<void()> onTapped = [this] { ++tapped_; };
        call.hr = BuildCertificateLogon(domain, user, &call.buf, &call.size, &call.authPackage,
                                        &call.err, preArmedUpn, pin, resolvedUpn, tap,
                                        &onTapped);
    }

    static void ExpectNoCredential(const logontest::LogonCall& call) {
        EXPECT_EQ(nullptr, call.buf);
        EXPECT_EQ(0u, call.size);
        EXPECT_EQ(0u, call.authPackage);
    }

    bool Logged(const std::string& level, const std::string& message) const {
        for (const fidotest::LogLine& line : NewLogLines())
            if (line.level == level && line.message == message) return true;
        return false;
    }

    std::shared_ptr<winscard_standin::ScriptedReader> reader_;
    int tapped_ = 0;
};
