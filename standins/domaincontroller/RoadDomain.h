#pragma once
// The Active Directory domain that the road plays: CORP, DNS name
// corp.example.com, one domain controller, the accounts whose cards the card
// service holds.
//
// Wine finds no domain (DsGetDcNameW answers 9003, TranslateNameW fails), so
// the road gives LogonUI's part a netapi32.dll and a secur32.dll of our own,
// beside its program, that answer as this domain: the domain probe of the
// unchanged Quessant.dll then finds a controller and the tile's UPN. Each
// exports what that process imports from the system's DLL of the same name;
// what this domain does not play (the LSA calls, the buffer frees) goes to
// the system's own DLL.

#include <windows.h>

namespace road_domain {

inline constexpr wchar_t kNetBiosName[] = L"CORP";
inline constexpr wchar_t kDnsName[] = L"corp.example.com";
inline constexpr wchar_t kControllerName[] = L"\\\\dc01.corp.example.com";
inline constexpr wchar_t kControllerAddress[] = L"\\\\192.0.2.10";
inline constexpr wchar_t kSiteName[] = L"Default-First-Site-Name";
inline constexpr const wchar_t* kAccounts[] = {L"jdoe", L"asmith"};

// The system's own copy of a DLL whose name the road's overrides give to
// ours: loaded by its full path, which Wine serves with its builtin DLL.
inline HMODULE SystemModule(const wchar_t* name) {
    wchar_t path[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryW(path, MAX_PATH);
    if (length == 0 || length + 1 + lstrlenW(name) >= MAX_PATH) return nullptr;
    path[length] = L'\\';
    lstrcpyW(path + length + 1, name);
    return LoadLibraryW(path);
}

template <typename Fn>
Fn SystemFunction(const wchar_t* module, const char* name) {
    HMODULE handle = SystemModule(module);
    return handle != nullptr
               ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(handle, name)))
               : nullptr;
}

}  // namespace road_domain
