#pragma once
// Scripting interface of the Plixora stand-in. The same behaviour is linked
// into test programs (target plixora_standin, which defines the seven library
// functions itself) and built as Plixora.dll (target plixora_standin_dll,
// which also exports these functions by name). Plain C types, so the DLL can
// be scripted through GetProcAddress as well.
//
// Script state is shared by all threads and guarded by one lock, so a
// presence poll may run while another thread sits in prov_assert_hmac_begin.
//
// After PlixoraStandinReset: no key, not on NFC, begin answers 0 with 0
// statements, flags answer 0 with 0x05 (user present, user verified) for an
// index below begin's count, every statement answers 0 with empty buffers and
// names, a failing statement writes nothing, prov_strerr answers NULL for
// every code, begin is not held, and the record is empty.

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef PLIXORA_STANDIN_BUILDING_DLL
#define PLIXORA_STANDIN_API __declspec(dllexport)
#else
#define PLIXORA_STANDIN_API
#endif

#ifdef __cplusplus
#include <string>
#include <vector>
extern "C" {
#endif

// Result of prov_assert_hmac_get when a scripted buffer or name does not fit
// the capacity offered, and of every call on an unknown or freed handle.
#define PLIXORA_STANDIN_TOO_SMALL (-2)
#define PLIXORA_STANDIN_BAD_HANDLE (-3)
// Result of flags and get for an index at or past begin's count, and of any
// call given a NULL out pointer.
#define PLIXORA_STANDIN_BAD_ARGUMENT (-4)

// Statements a script can hold; begin's count may be larger (the rest read as
// defaults).
#define PLIXORA_STANDIN_MAX_STATEMENTS 16
#define PLIXORA_STANDIN_MAX_EVENTS 256

enum PlixoraStandinCall {
    PlixoraCallBegin = 1,
    PlixoraCallFlags = 2,
    PlixoraCallGet = 3,
    PlixoraCallFree = 4,
    PlixoraCallStrerr = 5,
};

// One assertion call in the order made (presence calls are only counted).
struct PlixoraStandinEvent {
    int32_t call;      // PlixoraStandinCall
    uint64_t index;    // statement index (flags, get), else 0
    uintptr_t handle;  // handle passed (flags, get, free) or issued (begin)
    int32_t result;    // what the call answered (strerr: the code asked)
};

struct PlixoraStandinRecord {
    uint32_t hasFidoCalls;
    uint32_t hasNfcCalls;
    uint32_t beginCalls;
    uint32_t flagsCalls;
    uint32_t getCalls;
    uint32_t freeCalls;
    uint32_t strerrCalls;
    uint32_t openHandles;  // issued by begin and not yet freed
    uint32_t badFrees;     // frees of an unknown or already freed handle

    // The last prov_assert_hmac_begin.
    bool rpIdWasNull;
    char rpId[1024];
    uintptr_t reserved[3];
    bool hashWasNull;
    uint8_t clientDataHash[32];
    bool pinWasNull;
    char pin[256];
    bool handleWasNull;  // the out handle pointer
    bool countWasNull;   // the out count pointer

    // The last prov_assert_hmac_get: what it offered, in argument order
    // (credential id, authenticator data, signature, hmac-secret output,
    // user name, display name); lengths/capacities as passed in.
    uint64_t offered[6];
    // False once any get was handed a buffer that was not zero-filled over
    // its offered capacity.
    bool allBuffersZeroFilled;

    uint32_t eventCount;
    bool eventsOverflowed;
    PlixoraStandinEvent events[PLIXORA_STANDIN_MAX_EVENTS];
};

PLIXORA_STANDIN_API void PlixoraStandinReset(void);
PLIXORA_STANDIN_API void PlixoraStandinSetKeyPresent(bool present);
PLIXORA_STANDIN_API void PlixoraStandinSetNfc(bool nfc);
PLIXORA_STANDIN_API void PlixoraStandinSetBeginResult(int32_t code, uint64_t count);
PLIXORA_STANDIN_API void PlixoraStandinSetFlags(uint8_t flags);
// The flags answered for one index instead of those of PlixoraStandinSetFlags
// (index below PLIXORA_STANDIN_MAX_STATEMENTS).
PLIXORA_STANDIN_API void PlixoraStandinSetFlagsOf(uint64_t index, uint8_t flags);
PLIXORA_STANDIN_API void PlixoraStandinSetFlagsResult(int32_t code);
// true: flags answer for any index, also at or past begin's count (a key that
// reports the assertion's flags although it gave no credential).
PLIXORA_STANDIN_API void PlixoraStandinSetFlagsIgnoreCount(bool ignore);
// true: a statement scripted to fail still fills the offered buffers first
// (when its data fits), like a library that fails part-way through.
PLIXORA_STANDIN_API void PlixoraStandinSetFailedGetWrites(bool writes);
// Any pointer may be NULL with its length 0; a NULL name is the empty name.
// index must be below PLIXORA_STANDIN_MAX_STATEMENTS.
PLIXORA_STANDIN_API void PlixoraStandinSetStatementRaw(uint64_t index, int32_t result,
                                   const uint8_t* credentialId, uint64_t credentialIdLength,
                                   const uint8_t* authenticatorData, uint64_t authenticatorDataLength,
                                   const uint8_t* signature, uint64_t signatureLength,
                                   const uint8_t* hmacSecret, uint64_t hmacSecretLength,
                                   const char* userName, const char* displayName);
// NULL text: prov_strerr(code) answers NULL (the default).
PLIXORA_STANDIN_API void PlixoraStandinSetErrorText(int32_t code, const char* text);

// While held, prov_assert_hmac_begin waits (without the lock) until released,
// like a key waiting for its touch.
PLIXORA_STANDIN_API void PlixoraStandinHoldBegin(bool hold);
// True once a begin call is waiting in the hold; false after timeoutMs.
PLIXORA_STANDIN_API bool PlixoraStandinWaitForHeldBegin(uint32_t timeoutMs);

PLIXORA_STANDIN_API void PlixoraStandinGetRecord(PlixoraStandinRecord* out);

#ifdef __cplusplus
}

// Convenience for C++ test programs linked with the stand-in.
inline void PlixoraStandinSetStatement(uint64_t index, int32_t result,
                                       const std::vector<uint8_t>& credentialId,
                                       const std::vector<uint8_t>& authenticatorData,
                                       const std::vector<uint8_t>& signature,
                                       const std::vector<uint8_t>& hmacSecret,
                                       const std::string& userName,
                                       const std::string& displayName) {
    PlixoraStandinSetStatementRaw(index, result, credentialId.data(), credentialId.size(),
                                  authenticatorData.data(), authenticatorData.size(),
                                  signature.data(), signature.size(), hmacSecret.data(),
                                  hmacSecret.size(), userName.c_str(), displayName.c_str());
}

inline PlixoraStandinRecord PlixoraStandinRecorded() {
    PlixoraStandinRecord record;
    PlixoraStandinGetRecord(&record);
    return record;
}
#endif
