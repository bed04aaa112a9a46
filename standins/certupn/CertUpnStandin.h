#pragma once
// Test stand-in for CertGetNameStringW. Wine's crypt32 gives no name for
// CERT_NAME_UPN_TYPE, and its CryptDecodeObjectEx fails on the alternative
// name extension that holds one. Linked as an object into a test program, it
// defines __imp_CertGetNameStringW: CERT_NAME_UPN_TYPE is answered here from
// the principal-name other name (1.3.6.1.4.1.311.20.2.3) of the subject's
// alternative name (the issuer's with CERT_NAME_ISSUER_FLAG), read straight
// from the extension's DER bytes; every other type goes to the real crypt32.

#include <windows.h>

#include <cstddef>
#include <string>

namespace certupn_standin {

// The UTF-8 principal name of a DER GeneralNames sequence, widened; empty
// when there is none or the bytes do not parse within size.
std::wstring UpnFromAltNames(const BYTE* der, size_t size);

}  // namespace certupn_standin
