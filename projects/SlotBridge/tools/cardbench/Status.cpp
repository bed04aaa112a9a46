#include <windows.h>
#include <winscard.h>

#include <wchar.h>

#include "Commands.h"
#include "Output.h"
#include "PcscReaders.h"

namespace {

// One reader's line: its name, whether a card is in it and the card's ATR.
// A state that cannot be read leaves the record zeroed: an empty reader.
void PrintReaderLine(SCARDCONTEXT context, const wchar_t* name) {
    SCARD_READERSTATEW state = {};
    state.szReader = name;
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    SCardGetStatusChangeW(context, 0, &state, 1);
    const bool present = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
    Out(L"  %-45s  %s", name, present ? L"card present" : L"empty");
    if (present && state.cbAtr >= 1) {
        Out(L"  ATR ");
        const DWORD length = state.cbAtr < sizeof(state.rgbAtr) ? state.cbAtr : sizeof(state.rgbAtr);
        PrintHex(state.rgbAtr, length);
    }
    Out(L"\n");
}

}  // namespace

int CmdStatus() {
    seldorn::UniqueSCardContext context;
    if (!EstablishSystemContext(context)) return kExitFailed;
    seldorn::SCardAutoList readers(context.get());
    if (!ListAllReaders(context.get(), readers)) {
        Out(L"No PC/SC readers are present.\n");
        return kExitFailed;
    }
    Out(L"PC/SC readers:\n");
    for (const wchar_t* name = readers.text(); *name != L'\0'; name += wcslen(name) + 1)
        PrintReaderLine(context.get(), name);
    const bool found = FindTavlinReader(readers.text()) != nullptr;
    Out(L"\n%s\n", found ? L"Tavlin reader found."
                         : L"Tavlin reader NOT found - check Device Manager and setupapi.dev.log.");
    return found ? kExitSuccess : kExitFailed;
}
