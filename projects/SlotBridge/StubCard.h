#pragma once
// The built-in stub card.

#include <windows.h>

// The stub card's ATR.
extern const BYTE StubAtr[5];
