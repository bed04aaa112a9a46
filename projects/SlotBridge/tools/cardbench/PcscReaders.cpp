/*
 * Opens a system-wide PC/SC context, lists its readers and finds the one whose name starts with
 * the prefix. A caller needs the context first, then the list, then the search, whose result
 * points into that list.
 */
#include "PcscReaders.h"

#include <wchar.h>

#include "Output.h"

namespace {
constexpr wchar_t kReaderPrefix[] = L"Tavlin";
constexpr size_t kReaderPrefixChars = 6;
}  // namespace

const wchar_t* FindTavlinReader(const wchar_t* readers) {
    // An empty name ends the list; the extra one steps over each name's terminator.
    for (const wchar_t* name = readers; *name != L'\0'; name += wcslen(name) + 1) {
        if (_wcsnicmp(name, kReaderPrefix, kReaderPrefixChars) == 0) return name;
    }
    return nullptr;
}

bool EstablishSystemContext(seldorn::UniqueSCardContext& context) {
    SCARDCONTEXT established = 0;
    const LONG result = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &established);
    if (result != SCARD_S_SUCCESS) {
        Err(L"SCardEstablishContext failed: 0x%08X\n", static_cast<unsigned>(result));
        return false;
    }
    context.reset(established);
    return true;
}

bool ListAllReaders(SCARDCONTEXT context, seldorn::SCardAutoList& readers) {
    return SCardListReadersW(context, nullptr, readers.buffer(), readers.length()) ==
               SCARD_S_SUCCESS &&
           readers.text() != nullptr;
}
