/*
 * Tries to remove each device that FindReaderDevnodes reports, one at a time, and prints what
 * happened to it. A failed removal is reported and the loop goes on, so one stuck device does not
 * keep the others.
 */
#include <windows.h>
#include <setupapi.h>

#include "Commands.h"
#include "Devnodes.h"
#include "Output.h"

int CmdRemove() {
    UniqueDevInfo set;
    FoundDevnodes found;
    const int count = FindReaderDevnodes(set, found);
    if (count == 0) {
        Out(L"No %s device found; nothing to remove.\n", kHardwareId);
        return kExitSuccess;
    }
    int removed = 0;
    for (int i = 0; i < count; ++i) {
        wchar_t instanceId[kInstanceIdChars];
        ReadInstanceId(set.get(), found[i], instanceId);
        if (SetupDiCallClassInstaller(DIF_REMOVE, set.get(), &found[i])) {
            Out(L"Removed %s.\n", instanceId);
            ++removed;
        } else {
            PrintLastError("SetupDiCallClassInstaller(DIF_REMOVE)");
        }
    }
    set.reset();
    // The driver package itself stays in the driver store.
    if (removed > 0) {
        Out(L"%d device%s removed. The driver package stays in the driver store;\n"
            L"use `pnputil /delete-driver <oemNN.inf> /uninstall` to purge it.\n",
            removed, removed == 1 ? L"" : L"s");
    }
    // With three devices found and two removed, the summary says 2 but the command still fails.
    return removed == count ? kExitSuccess : kExitFailed;
}
