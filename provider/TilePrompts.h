#pragma once
// Status-line sentences that more than one routine of the tile shows.

inline constexpr wchar_t kPromptEnterPin[] =
    L"Enter your security key PIN, then click Sign In and touch your key when it flashes.";
inline constexpr wchar_t kPromptInsertKey[] =
    L"Insert your security key or tap it on an NFC reader to continue.";
