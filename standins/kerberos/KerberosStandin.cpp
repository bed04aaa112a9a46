#include "KerberosStandin.h"

#include <bcrypt.h>
#include <dsgetdc.h>
#include <lm.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "CertUpnStandin.h"
#include "UniqueHandle.h"

namespace kerberos_standin {

namespace {

// Byte offsets of the packed credential (the x64 form of the structure with
// offsets in its pointer fields) and of its CSP block.
constexpr size_t kLogonHeaderSize = 72;
// The three strings take 16 bytes each, at 8, 24 and 40, which leads to the flags at 56, the CSP
// length at 60 and an 8-byte offset at 64, ending at the 72-byte header size.
constexpr size_t kMessageTypeAt = 0;
constexpr size_t kDomainAt = 8;
constexpr size_t kUserAt = 24;
constexpr size_t kPinAt = 40;
constexpr size_t kFlagsAt = 56;
constexpr size_t kCspDataLengthAt = 60;
constexpr size_t kCspDataAt = 64;

// The four name fields at 24 to 36 hold character offsets into the pool that starts right after
// this header.
constexpr size_t kCspHeaderSize = 40;
constexpr size_t kCspInfoLenAt = 0;
constexpr size_t kCspMessageTypeAt = 4;
constexpr size_t kKeySpecAt = 20;
constexpr size_t kCardNameAt = 24;
constexpr size_t kReaderNameAt = 28;
constexpr size_t kContainerNameAt = 32;
constexpr size_t kCspNameAt = 36;

constexpr DWORD kChallengeBytes = 32;

// Little-endian reads that never go past the bytes they were given.
class Bytes {
public:
    // Keeps a pointer without owning the data, so the buffer must outlive this view and the slices
    // made from it.
    Bytes(const BYTE* data, size_t size) : data_(data), size_(size) {}

    size_t size() const { return size_; }
    bool Fits(std::uint64_t at, std::uint64_t count) const {
        // Written as a subtraction because at + count could wrap: an offset of 2^64 - 16 plus 32
        // would come out as 16 and seem to fit. The first test keeps size_ - at from going below
        // zero.
        return at <= size_ && count <= size_ - at;
    }
    // Builds the value byte by byte, so the field needs no alignment. The width may be at most 8,
    // and value is left alone when the field does not fit.
    bool Read(size_t at, size_t width, std::uint64_t& value) const {
        if (!Fits(at, width)) return false;
        value = 0;
        for (size_t i = 0; i < width; ++i) value |= std::uint64_t(data_[at + i]) << (8 * i);
        return true;
    }
    // count UTF-16 units starting at byte at (checked by the caller).
    std::wstring Chars(size_t at, size_t count) const {
        std::wstring text(count, L'\0');
        if (count != 0) std::memcpy(&text[0], data_ + at, count * sizeof(wchar_t));
        return text;
    }
    // Makes no bounds check of its own; callers test the range first.
    Bytes Slice(size_t at, size_t count) const { return Bytes(data_ + at, count); }

private:
    const BYTE* data_;
    size_t size_;
};

// Returns false so that a caller can set the reason and leave in one statement.
bool Fail(std::string& reason, std::string text) {
    reason = std::move(text);
    return false;
}

// Prints the low 32 bits as eight digits, from the top nibble at shift 28 down, so 5 becomes
// 0x00000005.
std::string Hex32(std::uint64_t value) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text = "0x";
    for (int shift = 28; shift >= 0; shift -= 4) text += digits[(value >> shift) & 0xF];
    return text;
}

std::string Utf8(const std::wstring& text) {
    // WideCharToMultiByte treats a length of 0 as an error, so empty text is answered before the
    // call.
    if (text.empty()) return std::string();
    const int size = static_cast<int>(text.size());
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::string();
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, &out[0], bytes, nullptr, nullptr);
    return out;
}

// A UNICODE_STRING whose Buffer field holds a byte offset into the credential.
bool ReadPackedString(const Bytes& logon, size_t at, const char* name, std::wstring* text,
                      std::uint16_t& length, std::string& reason) {
    std::uint64_t len = 0, maximum = 0, offset = 0;
    // The layout is a 2-byte length, a 2-byte maximum, 4 bytes of padding and an 8-byte offset,
    // hence the steps of 2 and 8.
    if (!logon.Read(at, 2, len) || !logon.Read(at + 2, 2, maximum) || !logon.Read(at + 8, 8, offset))
        return Fail(reason, std::string(name) + " lies outside the credential");
    if (len % 2 != 0) return Fail(reason, std::string(name) + " has an odd byte count");
    if (len > maximum) return Fail(reason, std::string(name) + " is longer than its maximum length");
    // Text must start after the fixed header and end inside the credential. An empty string may
    // carry any offset, because nothing is read through it.
    if (len != 0 && (offset < kLogonHeaderSize || !logon.Fits(offset, len)))
        return Fail(reason, std::string(name) + " text runs outside the credential");
    length = static_cast<std::uint16_t>(len);
    // A null text asks for the checks and the length only, which is how the PIN is handled: its
    // characters are not copied. The length is in bytes, so 10 gives 5 units.
    if (text) *text = logon.Chars(static_cast<size_t>(offset), len / 2);
    return true;
}

// A name of the CSP block's pool: offset in characters, ending at a NUL
// inside the pool.
bool ReadPoolName(const Bytes& block, size_t offsetAt, const char* name, std::wstring& text,
                  std::string& reason) {
    std::uint64_t offset = 0;
    block.Read(offsetAt, 4, offset);  // inside the checked header
    // The pool size is in UTF-16 units. A 60-byte block has (60 - 40) / 2 = 10 of them, so offset
    // 10 is refused, and offset 3 starts at byte 40 + 6 = 46.
    const size_t poolChars = (block.size() - kCspHeaderSize) / 2;
    if (offset >= poolChars) return Fail(reason, std::string(name) + " offset lies outside the name pool");
    text.clear();
    // The bound at + 2 leaves out an odd last byte. A NUL at the very start is accepted and gives
    // an empty name.
    for (size_t at = kCspHeaderSize + 2 * static_cast<size_t>(offset); at + 2 <= block.size(); at += 2) {
        std::uint64_t unit = 0;
        block.Read(at, 2, unit);
        if (unit == 0) return true;
        text += static_cast<wchar_t>(unit);
    }
    return Fail(reason, std::string(name) + " has no NUL inside the name pool");
}

bool UnpackCspInfo(const Bytes& block, CertificateLogon& logon, std::string& reason) {
    std::uint64_t length = 0, type = 0, keySpec = 0;
    if (block.size() < kCspHeaderSize) return Fail(reason, "the CSP data is shorter than its header");
    // These reads cannot fail, as the size check above covers the whole header, so their results
    // are not tested.
    block.Read(kCspInfoLenAt, 4, length);
    block.Read(kCspMessageTypeAt, 4, type);
    block.Read(kKeySpecAt, 4, keySpec);
    if (length < kCspHeaderSize || length > block.size())
        return Fail(reason, "the CSP information length " + std::to_string(length) +
                                " does not fit its " + std::to_string(block.size()) + " bytes");
    if (type != kCspInfoMessage) return Fail(reason, "the CSP information has message type " + std::to_string(type));
    // From here on the block ends at its own declared length, so a name that reaches past it is
    // refused even if the credential has more bytes there.
    const Bytes info = block.Slice(0, static_cast<size_t>(length));
    logon.keySpec = static_cast<DWORD>(keySpec);
    // Stops at the first name that fails, so the reason belongs to that one and later fields stay
    // empty.
    return ReadPoolName(info, kCardNameAt, "the card name", logon.card, reason) &&
           ReadPoolName(info, kReaderNameAt, "the reader name", logon.reader, reason) &&
           ReadPoolName(info, kContainerNameAt, "the container name", logon.container, reason) &&
           ReadPoolName(info, kCspNameAt, "the CSP name", logon.csp, reason);
}

// Milliseconds since a start, for the report of each step.
class Stopwatch {
public:
    Stopwatch() { QueryPerformanceCounter(&start_); }
    // Restarts the clock on each call, so the result is the time since the previous lap, or since
    // construction for the first.
    double Lap() {
        LARGE_INTEGER now, frequency;
        QueryPerformanceCounter(&now);
        QueryPerformanceFrequency(&frequency);
        const double ms = 1000.0 * double(now.QuadPart - start_.QuadPart) / double(frequency.QuadPart);
        start_ = now;
        return ms;
    }

private:
    LARGE_INTEGER start_;
};

// Collects the steps and the outcome.
class Logon {
public:
    // The report is borrowed and may be null; the logon then runs the same way and only returns
    // its status.
    explicit Logon(LogonReport* report) : report_(report) {}

    void Step(const std::string& text) {
        const double ms = clock_.Lap();
        if (!report_) return;
        report_->steps.push_back({text, ms});
        // Called on the logon's own thread, so time spent in the callback counts toward the next
        // step. The reference is to an element of the steps vector and may not survive a later
        // push_back.
        if (report_->onStep) report_->onStep(report_->steps.back());
    }
    // Hands the status back so that a caller can record the failure and return in one statement.
    // Steps already collected stay in the report.
    LONG Fail(LONG status, const std::string& why) {
        if (report_) {
            report_->status = status;
            report_->failure = why;
        }
        return status;
    }
    LONG Succeed() {
        if (report_) {
            report_->status = kLogonSuccess;
            // Clears text that an earlier run may have left in a reused report.
            report_->failure.clear();
        }
        return kLogonSuccess;
    }

private:
    LogonReport* report_;
    Stopwatch clock_;
};

std::string LastError(const char* call) { return std::string(call) + " failed " + Hex32(GetLastError()); }

// Compares ordinally without regard to case, so the result does not depend on the user's locale:
// USER@LAB equals user@lab.
bool SameName(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() &&
           CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Asks for the size first, then for the data, and trims the buffer to the size the second call
// reports.
bool KeyCertificate(HCRYPTKEY key, std::vector<BYTE>& der) {
    DWORD size = 0;
    if (!CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0) || size == 0) return false;
    der.assign(size, 0);
    if (!CryptGetKeyParam(key, KP_CERTIFICATE, der.data(), &size, 0)) return false;
    der.resize(size);
    return true;
}

bool SignOnCard(HCRYPTPROV card, DWORD keySpec, const std::vector<BYTE>& challenge,
                std::vector<BYTE>& signature, std::string& why) {
    seldorn::UniqueCryptHash hash;
    // The hash is created in the card's provider because CryptSignHash signs a hash object of the
    // provider that holds the key.
    if (!CryptCreateHash(card, CALG_SHA_256, 0, 0, hash.put())) {
        hash.release();
        why = LastError("CryptCreateHash");
        return false;
    }
    if (!CryptHashData(hash.get(), challenge.data(), static_cast<DWORD>(challenge.size()), 0)) {
        why = LastError("CryptHashData");
        return false;
    }
    DWORD size = 0;
    if (!CryptSignHashW(hash.get(), keySpec, nullptr, 0, nullptr, &size) || size == 0) {
        why = LastError("CryptSignHash");
        return false;
    }
    signature.assign(size, 0);
    if (!CryptSignHashW(hash.get(), keySpec, nullptr, 0, signature.data(), &size)) {
        why = LastError("CryptSignHash");
        return false;
    }
    // The first call may report an upper bound, so the signature is cut to the length actually
    // written.
    signature.resize(size);
    return true;
}

// The name of a KDC of domain, as Kerberos finds one; false with the
// locator's code when none answers.
bool LocateKdc(const std::wstring& domain, std::string& controller, DWORD& error) {
    DOMAIN_CONTROLLER_INFOW* info = nullptr;
    error = DsGetDcNameW(nullptr, domain.empty() ? nullptr : domain.c_str(), nullptr, nullptr,
                         DS_KDC_REQUIRED | DS_RETURN_DNS_NAME, &info);
    if (error != ERROR_SUCCESS) return false;
    controller = info && info->DomainControllerName ? Utf8(info->DomainControllerName) : std::string();
    NetApiBufferFree(info);
    return true;
}

}  // namespace

bool UnpackCertificateLogon(const BYTE* buffer, size_t size, CertificateLogon& logon,
                            std::string& reason) {
    // Starts from an empty result, so values from an earlier credential cannot remain. After a
    // failure the fields read so far may still be filled.
    logon = CertificateLogon();
    if (buffer == nullptr || size < kLogonHeaderSize)
        return Fail(reason, "the credential is " + std::to_string(buffer ? size : 0) +
                                " bytes, shorter than its " + std::to_string(kLogonHeaderSize) +
                                "-byte header");
    const Bytes bytes(buffer, size);
    std::uint64_t type = 0, flags = 0, cspLength = 0, cspOffset = 0;
    bytes.Read(kMessageTypeAt, 4, type);
    bytes.Read(kFlagsAt, 4, flags);
    bytes.Read(kCspDataLengthAt, 4, cspLength);
    bytes.Read(kCspDataAt, 8, cspOffset);
    // The type is checked before the strings, since the other offsets only have a meaning for this
    // kind of message.
    if (type != kCertificateLogonMessage)
        return Fail(reason, "message type " + std::to_string(type) + " is not a certificate logon");
    logon.flags = static_cast<ULONG>(flags);

    std::uint16_t pinLength = 0, unused = 0;
    if (!ReadPackedString(bytes, kDomainAt, "the domain name", &logon.domain, unused, reason) ||
        !ReadPackedString(bytes, kUserAt, "the user name", &logon.user, unused, reason) ||
        !ReadPackedString(bytes, kPinAt, "the PIN", nullptr, pinLength, reason)) {
        return false;
    }
    logon.pinGiven = pinLength != 0;

    // The block must begin after the fixed header and end within the buffer; this check is what
    // allows the unchecked Slice below.
    if (cspOffset < kLogonHeaderSize || !bytes.Fits(cspOffset, cspLength))
        return Fail(reason, "the CSP data runs outside the credential");
    return UnpackCspInfo(bytes.Slice(static_cast<size_t>(cspOffset), static_cast<size_t>(cspLength)),
                         logon, reason);
}

// A user name that already has an @ is taken whole and the domain is ignored. Otherwise user1 with
// domain LAB becomes user1@LAB, and without a domain it stays user1.
std::wstring AccountOf(const CertificateLogon& logon) {
    if (logon.user.find(L'@') != std::wstring::npos || logon.domain.empty()) return logon.user;
    return logon.user + L'@' + logon.domain;
}

// Names both reader and container, so the provider opens that reader: Reader 0 and key1 give
// \\.\Reader 0\key1.
std::wstring FullContainerName(const CertificateLogon& logon) {
    return L"\\\\.\\" + logon.reader + L"\\" + logon.container;
}

std::wstring CertificateUpn(PCCERT_CONTEXT cert) {
    if (cert == nullptr || cert->pCertInfo == nullptr) return std::wstring();
    const CERT_INFO* info = cert->pCertInfo;
    // The current subject alternative name extension is tried before the older one. An extension
    // that is present but yields no UPN does not end the search.
    for (const char* oid : {szOID_SUBJECT_ALT_NAME2, szOID_SUBJECT_ALT_NAME}) {
        const CERT_EXTENSION* ext = CertFindExtension(oid, info->cExtension, info->rgExtension);
        if (ext == nullptr) continue;
        const std::wstring upn = certupn_standin::UpnFromAltNames(ext->Value.pbData, ext->Value.cbData);
        if (!upn.empty()) return upn;
    }
    return std::wstring();
}

LONG CertificateLogonStatus(const BYTE* buffer, size_t size, LogonReport* report) {
    Logon logon(report);

    CertificateLogon credential;
    std::string reason;
    if (!UnpackCertificateLogon(buffer, size, credential, reason))
        return logon.Fail(kMalformedRequest, "the credential does not unpack: " + reason);
    const std::wstring account = AccountOf(credential);
    logon.Step("credential unpacked: account '" + Utf8(account) + "', reader '" +
               Utf8(credential.reader) + "', container '" + Utf8(credential.container) +
               "', CSP '" + Utf8(credential.csp) + "'");

    std::string controller;
    DWORD locatorError = 0;
    if (!LocateKdc(credential.domain, controller, locatorError))
        return logon.Fail(kNoLogonServers, "no KDC of the domain '" + Utf8(credential.domain) +
                                               "' could be located: DsGetDcName failed " +
                                               std::to_string(locatorError));
    logon.Step("KDC located: " + controller);

    seldorn::UniqueCryptProv card;
    const std::wstring container = FullContainerName(credential);
    if (!CryptAcquireContextW(card.put(), container.c_str(), credential.csp.c_str(), PROV_RSA_FULL,
                              CRYPT_SILENT)) {
        card.release();  // a failed acquire hands out nothing to release
        return logon.Fail(kCardFailure, "the smart card CSP did not open '" + Utf8(container) +
                                            "': " + LastError("CryptAcquireContext"));
    }
    seldorn::UniqueCryptKey key;
    if (!CryptGetUserKey(card.get(), credential.keySpec, key.put())) {
        key.release();
        return logon.Fail(kCardFailure, "the card has no key: " + LastError("CryptGetUserKey"));
    }
    std::vector<BYTE> der;
    if (!KeyCertificate(key.get(), der))
        return logon.Fail(kCardFailure, "the card gave no certificate: " + LastError("CryptGetKeyParam"));
    const seldorn::UniqueCertContext cert(
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
    if (!cert) return logon.Fail(kCardFailure, "the card's certificate does not parse");
    const std::wstring upn = CertificateUpn(cert.get());
    logon.Step("certificate read from the card (" + std::to_string(der.size()) + " bytes, UPN '" +
               Utf8(upn) + "')");

    if (upn.empty()) return logon.Fail(kNoSuchUser, "the card's certificate names no account");
    if (!SameName(upn, account))
        return logon.Fail(kNoSuchUser, "the card's certificate is for '" + Utf8(upn) +
                                           "', not for the account '" + Utf8(account) + "'");
    logon.Step("certificate maps to the account '" + Utf8(account) + "'");

    std::vector<BYTE> challenge(kChallengeBytes, 0);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, challenge.data(), kChallengeBytes,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        return logon.Fail(kKdcFailure, "no random challenge could be made");
    std::vector<BYTE> signature;
    if (!SignOnCard(card.get(), credential.keySpec, challenge, signature, reason))
        return logon.Fail(kCardFailure, "the card did not sign the challenge: " + reason);
    logon.Step("the card signed a fresh " + std::to_string(kChallengeBytes) + "-byte challenge (" +
               std::to_string(signature.size()) + "-byte signature)");

    seldorn::UniqueCryptProv verifier;
    if (!CryptAcquireContextW(verifier.put(), nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                              CRYPT_VERIFYCONTEXT)) {
        verifier.release();
        return logon.Fail(kKdcFailure, "no RSA provider to verify with: " + LastError("CryptAcquireContext"));
    }
    seldorn::UniqueCryptKey publicKey;
    if (!CryptImportPublicKeyInfo(verifier.get(), X509_ASN_ENCODING,
                                  &cert.get()->pCertInfo->SubjectPublicKeyInfo, publicKey.put())) {
        publicKey.release();
        return logon.Fail(kSignatureRefused, "the certificate's public key does not import: " +
                                                 LastError("CryptImportPublicKeyInfo"));
    }
    seldorn::UniqueCryptHash hash;
    if (!CryptCreateHash(verifier.get(), CALG_SHA_256, 0, 0, hash.put()) ||
        !CryptHashData(hash.get(), challenge.data(), kChallengeBytes, 0))
        return logon.Fail(kKdcFailure, "the challenge could not be hashed: " + LastError("CryptHashData"));
    if (!CryptVerifySignatureW(hash.get(), signature.data(), static_cast<DWORD>(signature.size()),
                               publicKey.get(), nullptr, 0))
        return logon.Fail(kSignatureRefused, "the signature does not verify with the certificate's "
                                             "public key: " + LastError("CryptVerifySignature"));
    logon.Step("signature verified with the certificate's public key");
    return logon.Succeed();
}

}  // namespace kerberos_standin
