/*
 * Helpers shared by the stack tests. Child programs print lines of a name and a value; Field picks
 * a value out of that text, FromHex turns it into bytes, and VerifiesWithCertificate checks a
 * signature with a certificate's public key. Registrations sets up the CSP and the card type while
 * a test runs and removes both afterwards.
 */
#include "StackFixture.h"

#include "ChildProcess.h"

#include <StackRegistration.h>
#include <UniqueHandle.h>

#include <wincrypt.h>

namespace stacktest {

std::string Hex(const std::vector<BYTE>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (BYTE b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

std::vector<BYTE> FromHex(const std::string& text) {
    std::vector<BYTE> bytes;
    // Takes two digits at a time, so "3B80" gives 3B and 80. An odd last digit is ignored, and
    // stoul throws if a pair holds no number.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<BYTE>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string Field(const std::string& output, const std::string& name) {
    // The space belongs to the key, and the key must stand at the start of the line, so "cert"
    // does not match a store-cert line. For "fail", the line "fail sign 0x8010006F" gives "sign
    // 0x8010006F".
    const std::string key = name + " ";
    for (size_t start = 0; start < output.size();) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        // A child's stdout in text mode ends its lines with a carriage return and a newline.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
        start = end + 1;
    }
    return {};
}

Registrations::Registrations() {
    // EXPECT is used because GoogleTest's fatal assertions can't be used in a constructor.
    EXPECT_EQ(ERROR_SUCCESS, stackreg::RegisterCsp(ProgramFolder() + L"scardcsp.dll"));
    EXPECT_EQ(ERROR_SUCCESS, stackreg::RegisterCardType());
}

Registrations::~Registrations() {
    stackreg::UnregisterCsp();
    stackreg::UnregisterCardType();
}

bool VerifiesWithCertificate(const std::vector<BYTE>& certificate, ALG_ID algorithm,
                             const std::string& text, const std::vector<BYTE>& signature) {
    seldorn::UniqueCertContext cert(CertCreateCertificateContext(
        X509_ASN_ENCODING, certificate.data(), static_cast<DWORD>(certificate.size())));
    seldorn::UniqueCryptProv prov;
    seldorn::UniqueCryptKey key;
    seldorn::UniqueCryptHash hash;
    // The chain stops at the first failing step, so false can also mean that the certificate or
    // provider could not be used, not just that the signature is wrong.
    return cert &&
           CryptAcquireContextW(prov.put(), nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                CRYPT_VERIFYCONTEXT | CRYPT_SILENT) &&
           CryptImportPublicKeyInfo(prov.get(), X509_ASN_ENCODING,
                                    &cert.get()->pCertInfo->SubjectPublicKeyInfo, key.put()) &&
           CryptCreateHash(prov.get(), algorithm, 0, 0, hash.put()) &&
           CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(text.data()),
                         static_cast<DWORD>(text.size()), 0) &&
           CryptVerifySignatureW(hash.get(), signature.data(),
                                 static_cast<DWORD>(signature.size()), key.get(), nullptr, 0);
}

}  // namespace stacktest
