#pragma once
// A netapi32.dll of our own for programs that load the real Quessant.dll:
// its DsGetDcNameW waits, like a lookup of a domain controller that takes
// long, until the test releases it. Wine's own DsGetDcNameW answers at once,
// so only this shows a domain probe still waiting when the DLL is unloaded.
//
// Used by a child process started with WINEDLLOVERRIDES holding
// "netapi32=n,b" and this DLL beside its executable (Wine then prefers it to
// its builtin one). Exports only what Quessant.dll imports from netapi32.
//
// DsGetDcNameW signals kNetapiStandinEntered, waits at most 120 s for
// kNetapiStandinRelease and answers ERROR_NO_SUCH_DOMAIN with no information.

inline constexpr wchar_t kNetapiStandinEntered[] = L"Local\\SeldornNetapiStandinEntered";
inline constexpr wchar_t kNetapiStandinRelease[] = L"Local\\SeldornNetapiStandinRelease";
