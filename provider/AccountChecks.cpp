/*
 * Judges accounts by their names alone: whether a qualified name belongs to a domain, and whether
 * a tile and a resolved account are the same. Comparisons ignore case, and the computer name is
 * read once and then shared by later calls.
 */
#include "AccountChecks.h"

#include <windows.h>

#include <cwchar>

namespace {

std::wstring ReadNetBiosName() {
    wchar_t buffer[16] = {};
    DWORD size = 16;
    if (!GetComputerNameExW(ComputerNameNetBIOS, buffer, &size)) return std::wstring();
    // On success size is the length without the terminator; 16 leaves room for 15 characters and
    // the terminator.
    return std::wstring(buffer, size);
}

// Domain parts of accounts that are not Active Directory domain accounts.
constexpr const wchar_t* kNonDomainParts[] = {
    L"MicrosoftAccount", L"AzureAD", L".", L"BUILTIN", L"NT AUTHORITY",
};

bool EqualIgnoringCase(const std::wstring& a, const wchar_t* b) {
    return _wcsicmp(a.c_str(), b) == 0;
}

// Ordinal comparison ignoring case, of two texts of the same length.
bool SameOrdinalIgnoringCase(const wchar_t* a, const wchar_t* b, size_t length) {
    return CompareStringOrdinal(a, static_cast<int>(length), b, static_cast<int>(length), TRUE) ==
           CSTR_EQUAL;
}

}  // namespace

const std::wstring& GetComputerNetBiosName() {
    static const std::wstring name = ReadNetBiosName();
    return name;
}

bool IsNonDomainAccount(const wchar_t* qualifiedName) {
    if (!qualifiedName || !*qualifiedName) return true;
    const wchar_t* backslash = std::wcschr(qualifiedName, L'\\');
    if (!backslash) return true;
    const std::wstring domain(qualifiedName, backslash);
    for (const wchar_t* part : kNonDomainParts)
        if (EqualIgnoringCase(domain, part)) return true;
    const std::wstring& pcName = GetComputerNetBiosName();
    // An empty name means the read failed; without this test it would match an empty domain part.
    if (!pcName.empty() && EqualIgnoringCase(domain, pcName.c_str())) return true;
    return false;
}

int CompareTileToResolved(const wchar_t* tileUser, const std::wstring& resolved,
                          const wchar_t* tileUpn) {
    if (!tileUser || !*tileUser || resolved.empty()) return 2;
    if (tileUpn && *tileUpn) {
        const size_t upnLength = std::wcslen(tileUpn);
        // The comparison takes one length for both texts, so unequal lengths are settled first.
        if (upnLength != resolved.size()) return 1;
        return SameOrdinalIgnoringCase(tileUpn, resolved.c_str(), upnLength) ? 0 : 1;
    }
    const wchar_t* lastBackslash = std::wcsrchr(tileUser, L'\\');
    const std::wstring tileLeaf(lastBackslash ? lastBackslash + 1 : tileUser);
    const std::wstring resolvedLeaf = resolved.substr(0, resolved.find(L'@'));
    if (tileLeaf.empty() || resolvedLeaf.empty()) return 2;
    if (tileLeaf.size() != resolvedLeaf.size()) return 1;
    return SameOrdinalIgnoringCase(tileLeaf.c_str(), resolvedLeaf.c_str(), tileLeaf.size()) ? 0
                                                                                           : 1;
}
