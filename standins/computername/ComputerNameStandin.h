#pragma once
// Pass-through of GetComputerNameExW for tests: by default every call goes to
// Wine's own function; a test may make the NetBIOS name read answer a name of
// its choosing or fail, to show another PC than the one the tests run on.
// Other name types always go to Wine.
//
// Linked as objects into a test program; GetComputerNameExW is dllimport in
// the mingw headers, so its __imp_ pointer is defined.

#include <windows.h>

#include <string>

namespace computername_standin {

// Wine answers again.
void Reset();
// ComputerNameNetBIOS reads answer this name.
void AnswerNetBios(const std::wstring& name);
// ComputerNameNetBIOS reads fail with error.
void FailNetBios(DWORD error);
// NetBIOS reads made so far.
unsigned NetBiosReads();

}  // namespace computername_standin
