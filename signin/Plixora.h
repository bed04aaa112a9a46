#pragma once
// The FIDO access library Plixora.dll: key presence and one assertion with
// the hmac-secret extension, read statement by statement. The credential
// provider imports these seven functions by name at load time through the
// import library made from Plixora.def.
//
// Declared without dllimport on purpose: the product calls through the
// import library's thunks, and a test program's own definitions win at link
// time.
//
// Results: 0 is success; positive values are the key's CTAP2 status codes,
// -1 to -4 the library's failures to exchange data with the key.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Non-zero while a FIDO key is present.
int32_t prov_has_fido_device(void);

// Non-zero when the present key is on NFC.
int32_t prov_has_nfc_device(void);

// Waits for one touch and runs one assertion over clientDataHash (32 bytes)
// with hmac-secret. rpId may be empty; pin is NULL when the user gave none;
// reserved1..3 are always 0. On 0, *handle and *count are set and the
// handle must be freed; on failure there is nothing to free.
int32_t prov_assert_hmac_begin(const char* rpId, uintptr_t reserved1, uintptr_t reserved2,
                               uintptr_t reserved3, const uint8_t* clientDataHash,
                               const char* pin, void** handle, uint64_t* count);

// 0 and the authenticator-data flags byte of statement index (0x04 = user
// verified).
int32_t prov_assert_hmac_flags(void* handle, uint64_t index, uint8_t* flags);

// Reads statement index. Each length goes in as its buffer's capacity and
// comes back cut to the bytes written; each name comes back NUL-terminated
// UTF-8 within its capacity. Non-zero: this statement is unusable, the
// others stay readable.
int32_t prov_assert_hmac_get(void* handle, uint64_t index,
                             uint8_t* credentialId, uint64_t* credentialIdLength,
                             uint8_t* authenticatorData, uint64_t* authenticatorDataLength,
                             uint8_t* signature, uint64_t* signatureLength,
                             uint8_t* hmacSecret, uint64_t* hmacSecretLength,
                             char* userName, uint64_t* userNameCapacity,
                             char* displayName, uint64_t* displayNameCapacity);

// Releases the assertion.
int32_t prov_assert_hmac_free(void* handle);

// A text owned by the library for a result code; may be NULL or empty.
const char* prov_strerr(int32_t rc);

#ifdef __cplusplus
}
#endif
