#pragma once
// What the tile says after LogonUI reports a logon's outcome, and the
// "disarm" that follows every attempt.

#include <windows.h>
#include <ntsecapi.h>

// One row of the logon status table: the status's name for the log and the
// sentence for the tile. Constants; never freed.
struct LogonStatusText {
    const wchar_t* name;
    const wchar_t* message;
};

// Every status without a row gives the default row, named "(unmapped)".
LogonStatusText MapLogonStatus(NTSTATUS status);

// Shown in place of the row's sentence when the card's arm window had long
// closed before the domain answered.
extern const wchar_t kArmWindowExpiredMessage[];

// How long after the logon buffer was built a smart-card failure counts as
// an expired arm window rather than a key failure.
inline constexpr DWORD kArmWindowMs = 20000;

// elapsed = now - logonBufferTick in wrapping 32-bit arithmetic, or 0 when no
// buffer was handed over (logonBufferTick 0). True when the logon failed, a
// buffer was handed over at least kArmWindowMs ago and the status or the
// sub-status is the smart card subsystem failure.
bool ArmWindowExpired(NTSTATUS status, NTSTATUS subStatus, DWORD logonBufferTick, DWORD now,
                      DWORD& elapsed);

// Tells the card service to stop the card signing; every outcome is only
// logged. Blocks for the connect wait, then at most kDisarmReadTimeoutMs for
// the whole reply.
inline constexpr DWORD kDisarmReadTimeoutMs = 3000;
void DisarmCardService();
