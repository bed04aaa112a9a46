#pragma once
// No C++ exception may leave a COM slot or a thread routine of the provider:
// LogonUI would end with it. Where a step can throw (a string copy, a vector
// that grows), it runs inside GuardedCall, which logs the failure under the
// step's prefix and answers it as an HRESULT.

#include <windows.h>

#include <new>

#include "Log.h"
#include "SignInLog.h"

// body() -> HRESULT. std::bad_alloc becomes E_OUTOFMEMORY, anything else
// E_UNEXPECTED; both are logged with the prefix (for example
// "GetSerialization").
template <typename Body>
HRESULT GuardedCall(const char* prefix, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        LogWrite(kSignInLogTag, "ERROR", "%s: out of memory - this step ends with E_OUTOFMEMORY.",
                 prefix);
        return E_OUTOFMEMORY;
    } catch (...) {
        LogWrite(kSignInLogTag, "ERROR",
                 "%s: unexpected C++ exception - this step ends with E_UNEXPECTED.", prefix);
        return E_UNEXPECTED;
    }
}
