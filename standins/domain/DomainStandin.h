#pragma once
// Test stand-in for the domain functions of the domain probe: DsGetDcNameW,
// NetApiBufferFree and TranslateNameW. Wine has no domain (DsGetDcNameW
// answers 9003, TranslateNameW fails), so a test scripts each call: its
// result, the UPN it translates to and how long it takes. Calls beyond the
// script get the default answer, which is Wine's own function.
//
// Linked as objects into a test program. DsGetDcNameW is dllimport in the
// mingw headers, so its __imp_ pointer is defined; the other two are plain
// declarations and are defined themselves.

#include <windows.h>

#include <string>
#include <vector>

namespace domain_standin {

struct DcAnswer {
    DWORD result = ERROR_SUCCESS;  // ERROR_SUCCESS hands out a controller record
    DWORD delayMs = 0;
};

struct TranslateAnswer {
    bool succeeds = true;
    std::wstring upn;  // written into the caller's buffer on success (may be empty)
    DWORD delayMs = 0;
};

struct DcCall {
    DWORD threadId;
    bool computerNameNull, domainNameNull, domainGuidNull, siteNameNull;
    ULONG flags;
    DWORD answered;
};

struct TranslateCall {
    DWORD threadId;
    std::wstring name;
    int from, to;  // EXTENDED_NAME_FORMAT values
    ULONG bufferSize;
    bool bufferZeroed;  // every character of the offered buffer was 0
    bool answered;
};

struct Record {
    std::vector<DcCall> dcCalls;
    std::vector<TranslateCall> translateCalls;
    unsigned buffersHandedOut = 0;
    unsigned buffersFreed = 0;  // of those handed out by the stand-in
    unsigned foreignFrees = 0;  // NetApiBufferFree of any other pointer
};

// Script emptied, defaults back to Wine, nothing held, record emptied.
void Reset();
// Each call takes the next scripted answer in order.
void ScriptDc(const DcAnswer& answer);
void ScriptTranslate(const TranslateAnswer& answer);
// Calls past the script answer this instead of going to Wine.
void DefaultDc(const DcAnswer& answer);
void DefaultTranslate(const TranslateAnswer& answer);
// While held, DsGetDcNameW calls wait (after any scripted delay) until
// ReleaseHeld; lets a test act while a lookup is under way.
void HoldDc();
void ReleaseHeld();
// Number of DsGetDcNameW calls waiting in HoldDc right now.
unsigned CallsHeld();

Record Recorded();

}  // namespace domain_standin
