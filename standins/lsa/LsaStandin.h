#pragma once
// Test stand-in for the three LSA calls of the logon builder. Wine's own
// secur32 connects and finds "Kerberos" (package 1), so by default every call
// goes through to it; the stand-in exists only to make a call fail with a
// chosen NTSTATUS and to record what the product passed.
//
// Linked as objects into a test program, its definitions replace the import
// library's LsaConnectUntrusted, LsaLookupAuthenticationPackage and
// LsaDeregisterLogonProcess.

#include <windows.h>
#include <ntsecapi.h>

#include <string>
#include <vector>

namespace lsa_standin {

// A failed connect still writes this into the caller's handle, so that a
// caller that deregisters a failed connection is caught.
inline const HANDLE kFailedConnectHandle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x5EED));

struct Record {
    int connectCalls = 0;
    int lookupCalls = 0;
    std::vector<HANDLE> connected;     // handles handed out by successful connects
    std::vector<HANDLE> deregistered;  // handles passed to LsaDeregisterLogonProcess
    std::string lookupName;            // the LSA_STRING of the last lookup, Length bytes
    USHORT lookupLength = 0;
    USHORT lookupMaximumLength = 0;
};

// Everything goes to Wine again; the record is emptied.
void Reset();
void FailConnect(NTSTATUS status);
void FailLookup(NTSTATUS status);
Record Recorded();

}  // namespace lsa_standin
