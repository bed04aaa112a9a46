/*
 * Matches the first argument, in any letter case, to a command and returns that command's exit
 * code. Elevation is tested first, so `install` without a path at an ordinary prompt reports the
 * missing elevation, not the missing path. A missing or unknown word prints the usage and returns
 * 2.
 */
#include <wchar.h>

#include "Commands.h"
#include "Output.h"

namespace {

constexpr wchar_t kUsage[] =
    L"cardbench - Tavlin virtual smart card reader control\n"
    L"\n"
    L"  cardbench install <path-to-inf>   create/reuse the devnode, bind the driver (admin)\n"
    L"  cardbench remove                  remove every devnode of ours             (admin)\n"
    L"  cardbench stub on|off             toggle the built-in stub card           (admin)\n"
    L"  cardbench status                  list PC/SC readers and card state\n"
    L"  cardbench probe                   SCardConnect, read the ATR, transmit\n";

int Usage() {
    Out(kUsage);
    return kExitUsage;
}

bool Is(const wchar_t* word, const wchar_t* command) { return _wcsicmp(word, command) == 0; }

}  // namespace

extern "C" int wmain(int argc, wchar_t* argv[]) {
    if (argc < 2) return Usage();
    const wchar_t* word = argv[1];
    // A new command that changes the system must be listed here as well as in the dispatch below,
    // or it would start without the elevation check.
    const bool changesSystem = Is(word, L"install") || Is(word, L"remove") || Is(word, L"stub");
    // Elevation comes before any argument is looked at.
    if (changesSystem && !IsElevated()) {
        Err(L"`cardbench %s` needs an elevated command prompt.\n", word);
        return kExitUsage;
    }
    if (Is(word, L"install")) return CmdInstall(argc, argv);
    if (Is(word, L"remove")) return CmdRemove();
    if (Is(word, L"stub")) return CmdStub(argc, argv);
    if (Is(word, L"status")) return CmdStatus();
    if (Is(word, L"probe")) return CmdProbe();
    return Usage();
}
