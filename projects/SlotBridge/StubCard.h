#pragma once
// The driver's built-in card, a mode of the card channel: present from the
// channel's start to its stop, with a fixed ATR, an echo command, any SELECT
// of class 00 accepted and every other command refused by its status word.
// CardChannel::StubAnswer holds its answers.

#include "Driver.h"

// 3B 80 80 01 01: direct convention, T=0 and T=1 offered, no historical
// bytes, TCK the exclusive-or of T0, TD1 and TD2.
inline constexpr BYTE StubAtr[] = {0x3B, 0x80, 0x80, 0x01, 0x01};
inline constexpr ULONG StubAtrLength = sizeof(StubAtr);

// The echo command: CLA 80, INS EE, P1 and P2 any, Lc and the data. The card
// answers the data followed by 90 00.
struct EchoApdu {
    static constexpr BYTE Cla = 0x80;
    static constexpr BYTE Ins = 0xEE;
};
