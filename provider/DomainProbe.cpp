/*
 * Finds out on a detached thread whether a domain controller answers and what UPN the tile user
 * has, and leaves the result in a shared, counted record. CreateDomainProbe fills in the name and
 * start tick; the thread then locates a controller, translates the name, publishes through done
 * and drops its own reference.
 */
#include "DomainProbe.h"

#define SECURITY_WIN32
#include <windows.h>
#include <dsgetdc.h>
#include <lmcons.h>
#include <lmapibuf.h>
#include <secext.h>
#include <strsafe.h>

#include <new>

DomainProbe* CreateDomainProbe(const wchar_t* tileUser) {
    DomainProbe* probe = new (std::nothrow) DomainProbe();
    if (!probe) return nullptr;
    try {
        if (tileUser && *tileUser) probe->tileUser = tileUser;
    } catch (const std::bad_alloc&) {
        delete probe;
        return nullptr;
    }
    probe->createdTick = GetTickCount();
    return probe;
}

void ReleaseDomainProbe(DomainProbe* probe) {
    // Holders let go in any order on different threads, so whichever brings the count to 0 deletes
    // the record.
    if (InterlockedDecrement(&probe->refCount) == 0) delete probe;
}

namespace {

void LocateController(DomainProbe& probe) {
    PDOMAIN_CONTROLLER_INFOW info = nullptr;
    const DWORD rc = DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, DS_RETURN_DNS_NAME, &info);
    if (rc == ERROR_SUCCESS) {
        probe.dcFound = 1;
        // Only the controller's existence matters; the buffer DsGetDcNameW allocated goes straight
        // back.
        if (info) NetApiBufferFree(info);
        return;
    }
    probe.dcFound = 0;
    wchar_t reason[64] = {};
    StringCchPrintfW(reason, 64, L"DsGetDcName failed (%lu)", rc);
    probe.failureReason = reason;
}

void TranslateTileUser(DomainProbe& probe) {
    wchar_t upn[512] = {};
    ULONG size = 512;
    if (TranslateNameW(probe.tileUser.c_str(), NameSamCompatible, NameUserPrincipal, upn, &size) &&
        upn[0] != L'\0') {
        probe.tileUpn = upn;
    } else if (probe.failureReason.empty()) {
        probe.failureReason = L"TranslateName could not map the tile name to a UPN";
    }
}

}  // namespace

DWORD WINAPI DomainProbeThread(LPVOID parameter) {
    DomainProbe* probe = static_cast<DomainProbe*>(parameter);
    const DWORD start = GetTickCount();
    try {
        LocateController(*probe);
        // The translation is tried only with a controller found and a name to map; otherwise
        // tileUpn stays empty.
        if (probe->dcFound && !probe->tileUser.empty()) TranslateTileUser(*probe);
    } catch (const std::bad_alloc&) {
        // A reason or UPN that cannot be stored leaves the probe as answered
        // with what it has; the sign-in then compares leaf names.
    }
    probe->elapsedMs = GetTickCount() - start;
    // Must stay after every result write, elapsedMs included, because readers take done == 1 as
    // leave to read them without a lock.
    probe->done.store(1, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    ReleaseDomainProbe(probe);
    return 0;
}
