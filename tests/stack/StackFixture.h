#pragma once
// Shared pieces of the smart card stack tests: the registrations a Windows
// installation would make, and hex text as the child programs print it.

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace stacktest {

std::string Hex(const std::vector<BYTE>& bytes);
std::vector<BYTE> FromHex(const std::string& text);
// The value of the first "<name> <value>" line of a child's output; empty
// when there is none.
std::string Field(const std::string& output, const std::string& name);

// Registers the CSP DLL beside the test program and the signing card's type
// for the test's lifetime.
class Registrations {
public:
    Registrations();
    ~Registrations();
};

// Verifies a CryptoAPI-order signature of text's hash with the public key of
// a DER certificate, through the system's RSA provider.
bool VerifiesWithCertificate(const std::vector<BYTE>& certificate, ALG_ID algorithm,
                             const std::string& text, const std::vector<BYTE>& signature);

}  // namespace stacktest
