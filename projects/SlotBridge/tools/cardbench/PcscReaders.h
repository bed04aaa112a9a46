#pragma once
// The system's reader among the PC/SC readers: Windows names it after the
// driver's vendor name, so its name begins with "Tavlin".

#include <windows.h>
#include <winscard.h>

#include "UniqueHandle.h"

// The first name in a reader multi-string that begins with "Tavlin" in any
// letter case, or null.
const wchar_t* FindTavlinReader(const wchar_t* readers);

// A system-scope context, or a failure line on standard error and false.
bool EstablishSystemContext(seldorn::UniqueSCardContext& context);

// Every reader, in a list that PC/SC allocated; false when the call fails or
// gives no list.
bool ListAllReaders(SCARDCONTEXT context, seldorn::SCardAutoList& readers);
