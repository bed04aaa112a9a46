#pragma once
// A reference-counted record that one detached thread fills while a tile is
// selected: whether a domain controller can be located, how long that took,
// and the tile user's UPN. Holders: the tile (one reference in domainProbe),
// the probe thread for its whole run, and each reader while it reads.
//
// dcFound, elapsedMs, tileUpn and failureReason are written only by the probe
// thread before its release store of done; read them only after an acquire
// load of done has returned 1.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

struct DomainProbe {
    volatile LONG refCount = 1;
    std::atomic<std::uint8_t> done{0};
    // What the watcher reported: 0 nothing, 1 the slow warning, 2 the final
    // result. Only the tile's watcher touches it.
    std::atomic<std::int32_t> reportStage{0};
    DWORD createdTick = 0;
    std::wstring tileUser;  // empty on the "Other user" tile
    std::uint8_t dcFound = 0;
    DWORD elapsedMs = 0;
    std::wstring tileUpn;
    std::wstring failureReason;
};

// A new record for tileUser (NULL or empty on the "Other user" tile) with one
// reference and its createdTick set, or NULL when it cannot be allocated.
DomainProbe* CreateDomainProbe(const wchar_t* tileUser);

// Drops one reference; the last one frees the record. Never NULL.
void ReleaseDomainProbe(DomainProbe* probe);

// The thread routine: owns one reference and drops it at its end. Returns 0.
DWORD WINAPI DomainProbeThread(LPVOID probe);
