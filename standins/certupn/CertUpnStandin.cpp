/*
 * Answers CertGetNameStringW for the UPN type by walking the DER bytes of a certificate's
 * alternative name extension. StandinGetNameString passes other types to the real crypt32; for a
 * UPN it lets UpnOfCertificate find the extension, UpnFromAltNames search it and CopyName apply
 * the caller's buffer. ReadElement does the bounds checks for every level of nesting, so each
 * caller must hand it the end of the enclosing element. Bad input at any level ends as an empty
 * name, not as an error.
 */
#include "CertUpnStandin.h"

#include <wincrypt.h>

#include <cstring>
#include <vector>

namespace certupn_standin {

namespace {

// 1.3.6.1.4.1.311.20.2.3, the principal-name other name, as DER content.
constexpr BYTE kPrincipalNameOid[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x14, 0x02, 0x03};

constexpr BYTE kSequence = 0x30;
constexpr BYTE kObjectId = 0x06;
constexpr BYTE kUtf8String = 0x0C;
constexpr BYTE kOtherName = 0xA0;      // [0] constructed, in GeneralName
constexpr BYTE kExplicitValue = 0xA0;  // [0] EXPLICIT value of an other name

// One tag-length-value element inside [pos, end).
struct Element {
    BYTE tag = 0;
    const BYTE* content = nullptr;
    size_t length = 0;
    // First byte after the element, where a sibling would start; it may equal the end of the
    // enclosing element.
    const BYTE* next = nullptr;
};

// Reads the element at pos; false when it is malformed or runs past end.
// Only single-byte tags and definite lengths of up to four bytes occur here.
bool ReadElement(const BYTE* pos, const BYTE* end, Element& out) {
    if (pos >= end || end - pos < 2) return false;
    out.tag = pos[0];
    // All five low bits set announce a tag number that continues in further bytes.
    if ((out.tag & 0x1F) == 0x1F) return false;
    size_t length = pos[1];
    const BYTE* content = pos + 2;
    // With the high bit set, the low seven bits count the length bytes that follow, highest first:
    // 82 01 2C means two bytes and a length of 0x012C, or 300. A count of zero is the indefinite
    // form and is refused.
    if (length & 0x80) {
        const size_t lengthBytes = length & 0x7F;
        if (lengthBytes == 0 || lengthBytes > 4 || static_cast<size_t>(end - content) < lengthBytes) {
            return false;
        }
        length = 0;
        for (size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | content[i];
        content += lengthBytes;
    }
    // Compares against the bytes left instead of computing content + length first, which could
    // point far outside the buffer.
    if (static_cast<size_t>(end - content) < length) return false;
    out.content = content;
    out.length = length;
    out.next = content + length;
    return true;
}

// The UTF-8 text of an other name's content when it is a principal name.
bool PrincipalNameOf(const Element& otherName, std::string& utf8) {
    // The [0] tag of the other name replaces its SEQUENCE tag, so the object identifier comes
    // first in the content, followed by the wrapped value.
    const BYTE* end = otherName.content + otherName.length;
    Element oid;
    if (!ReadElement(otherName.content, end, oid) || oid.tag != kObjectId ||
        oid.length != sizeof(kPrincipalNameOid) ||
        std::memcmp(oid.content, kPrincipalNameOid, sizeof(kPrincipalNameOid)) != 0) {
        return false;
    }
    Element value;
    if (!ReadElement(oid.next, end, value) || value.tag != kExplicitValue) return false;
    Element text;
    if (!ReadElement(value.content, value.content + value.length, text) || text.tag != kUtf8String) {
        return false;
    }
    utf8.assign(reinterpret_cast<const char*>(text.content), text.length);
    return true;
}

std::wstring Widen(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    const int size = static_cast<int>(utf8.size());
    // The explicit size means no terminator is expected or counted. Invalid UTF-8 makes the call
    // return 0, and the name is then empty.
    const int chars = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (chars <= 0) return std::wstring();
    std::wstring wide(static_cast<size_t>(chars), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, &wide[0], chars);
    return wide;
}

std::wstring UpnOfCertificate(PCCERT_CONTEXT cert, bool issuer) {
    if (cert == nullptr || cert->pCertInfo == nullptr) return std::wstring();
    const CERT_INFO* info = cert->pCertInfo;
    // The current extension identifier is tried before the older one. A current extension that is
    // present but yields no name does not end the search.
    const char* oids[] = {issuer ? szOID_ISSUER_ALT_NAME2 : szOID_SUBJECT_ALT_NAME2,
                          issuer ? szOID_ISSUER_ALT_NAME : szOID_SUBJECT_ALT_NAME};
    for (const char* oid : oids) {
        const CERT_EXTENSION* ext = CertFindExtension(oid, info->cExtension, info->rgExtension);
        if (ext == nullptr) continue;
        const std::wstring upn = UpnFromAltNames(ext->Value.pbData, ext->Value.cbData);
        if (!upn.empty()) return upn;
    }
    return std::wstring();
}

using GetNameFn = decltype(&CertGetNameStringW);

GetNameFn RealGetName() {
    // Looked up by name because a plain call to CertGetNameStringW would go through the __imp_
    // pointer below and come straight back here.
    static const GetNameFn real = reinterpret_cast<GetNameFn>(
        reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(L"crypt32.dll"), "CertGetNameStringW")));
    return real;
}

// The counting rules of CertGetNameStringW: with no buffer, the characters
// needed with the terminator; otherwise the text, cut to fit, and the
// characters written with the terminator. No name reads as "".
DWORD CopyName(const std::wstring& name, LPWSTR buffer, DWORD capacity) {
    if (buffer == nullptr || capacity == 0) return static_cast<DWORD>(name.size() + 1);
    // One place is kept for the terminator. With a capacity of 4, a name of 6 characters is cut to
    // 3 and a name of 3 fits whole; both return 4.
    const size_t copied = name.size() < capacity ? name.size() : capacity - 1;
    std::memcpy(buffer, name.data(), copied * sizeof(wchar_t));
    buffer[copied] = L'\0';
    return static_cast<DWORD>(copied + 1);
}

DWORD WINAPI StandinGetNameString(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags,
                                  void* pvTypePara, LPWSTR pszNameString, DWORD cchNameString) {
    if (dwType != CERT_NAME_UPN_TYPE) {
        return RealGetName()(pCertContext, dwType, dwFlags, pvTypePara, pszNameString, cchNameString);
    }
    // The issuer flag is the only flag looked at for a UPN; pvTypePara plays no part.
    const bool issuer = (dwFlags & CERT_NAME_ISSUER_FLAG) != 0;
    return CopyName(UpnOfCertificate(pCertContext, issuer), pszNameString, cchNameString);
}

}  // namespace

std::wstring UpnFromAltNames(const BYTE* der, size_t size) {
    if (der == nullptr) return std::wstring();
    Element names;
    if (!ReadElement(der, der + size, names) || names.tag != kSequence) return std::wstring();
    const BYTE* end = names.content + names.length;
    // Names of other kinds, and other names with a different identifier, are stepped over through
    // next. The first principal name decides the result, even if it widens to an empty string, and
    // a malformed element before it ends the search.
    for (const BYTE* pos = names.content; pos < end;) {
        Element name;
        if (!ReadElement(pos, end, name)) return std::wstring();
        std::string utf8;
        if (name.tag == kOtherName && PrincipalNameOf(name, utf8)) return Widen(utf8);
        pos = name.next;
    }
    return std::wstring();
}

}  // namespace certupn_standin

extern "C" {
// Code that calls the function as a dllimport jumps through this pointer, so defining it here
// redirects those calls in the whole program.
decltype(&CertGetNameStringW) __imp_CertGetNameStringW = certupn_standin::StandinGetNameString;
}
