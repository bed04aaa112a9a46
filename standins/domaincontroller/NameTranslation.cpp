// secur32.dll of the road's domain: TranslateNameW knows the domain's
// accounts; the LSA calls are the system's own.

#define SECURITY_WIN32
#include <windows.h>
#include <ntsecapi.h>
#include <ntstatus.h>
#include <security.h>
#include <secext.h>

#include <cwchar>
#include <string>

#include "RoadDomain.h"

namespace {

using road_domain::SystemFunction;

// CORP\name of one of the domain's accounts -> name@corp.example.com.
bool UserPrincipalName(const wchar_t* samName, std::wstring& upn) {
    // Splits at the first backslash: CORP\jdoe gives the domain CORP and the account jdoe. A name
    // without a backslash is not found.
    const wchar_t* slash = std::wcschr(samName, L'\\');
    if (slash == nullptr) return false;
    const std::wstring domain(samName, slash);
    if (_wcsicmp(domain.c_str(), road_domain::kNetBiosName) != 0) return false;
    for (const wchar_t* account : road_domain::kAccounts) {
        if (_wcsicmp(slash + 1, account) == 0) {
            upn = std::wstring(account) + L"@" + road_domain::kDnsName;
            return true;
        }
    }
    return false;
}

template <typename Fn>
Fn Secur32(const char* name) {
    return SystemFunction<Fn>(L"secur32.dll", name);
}

}  // namespace

// Only the translation that the domain probe asks for (SAM-compatible name
// to UPN); sizes in characters with the terminator, as documented.
extern "C" BOOLEAN SEC_ENTRY TranslateNameW(LPCWSTR accountName, EXTENDED_NAME_FORMAT from,
                                            EXTENDED_NAME_FORMAT to, LPWSTR translated,
                                            PULONG size) {
    if (accountName == nullptr || size == nullptr || to == NameUnknown) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::wstring upn;
    // The formats are checked first, so the name is only looked up for the one supported pair. An
    // unsupported format and an unknown account end in the same error.
    if (from != NameSamCompatible || to != NameUserPrincipal || !UserPrincipalName(accountName, upn)) {
        SetLastError(ERROR_NONE_MAPPED);
        return FALSE;
    }
    const ULONG needed = static_cast<ULONG>(upn.size() + 1);
    // A null buffer with size 0 is a pure size query and succeeds. A null buffer with any other
    // size falls to the next check and fails, though it too learns the size.
    if (translated == nullptr && *size == 0) {
        *size = needed;
        return TRUE;
    }
    if (translated == nullptr || *size < needed) {
        *size = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The count includes the terminator, so the copy is a complete string.
    std::wmemcpy(translated, upn.c_str(), needed);
    *size = needed;
    return TRUE;
}

// Forwards to the system's DLL, looked up once on the first call; if the lookup found nothing,
// every call answers STATUS_NOT_IMPLEMENTED. The two functions below work the same way, so a
// handle opened here is used and closed by the same DLL.
extern "C" NTSTATUS NTAPI LsaConnectUntrusted(PHANDLE lsaHandle) {
    static const auto real = Secur32<decltype(&LsaConnectUntrusted)>("LsaConnectUntrusted");
    return real != nullptr ? real(lsaHandle) : STATUS_NOT_IMPLEMENTED;
}

extern "C" NTSTATUS NTAPI LsaLookupAuthenticationPackage(HANDLE lsaHandle, PLSA_STRING packageName,
                                                         PULONG package) {
    static const auto real =
        Secur32<decltype(&LsaLookupAuthenticationPackage)>("LsaLookupAuthenticationPackage");
    return real != nullptr ? real(lsaHandle, packageName, package) : STATUS_NOT_IMPLEMENTED;
}

extern "C" NTSTATUS NTAPI LsaDeregisterLogonProcess(HANDLE lsaHandle) {
    static const auto real = Secur32<decltype(&LsaDeregisterLogonProcess)>("LsaDeregisterLogonProcess");
    return real != nullptr ? real(lsaHandle) : STATUS_NOT_IMPLEMENTED;
}
