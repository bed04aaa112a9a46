#pragma once
// The reader's device nodes: the smart card reader class elements whose
// hardware ids name the reader.

#include <windows.h>
#include <setupapi.h>

#include "UniqueHandle.h"

inline constexpr wchar_t kHardwareId[] = L"root\\Morvane";
inline constexpr int kMaxDevnodes = 16;
inline constexpr DWORD kInstanceIdChars = 200;

struct DevInfoSetTraits {
    static HDEVINFO invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static bool valid(HDEVINFO h) noexcept { return h != INVALID_HANDLE_VALUE && h != nullptr; }
    static void close(HDEVINFO h) noexcept { ::SetupDiDestroyDeviceInfoList(h); }
};
using UniqueDevInfo = seldorn::Unique<HDEVINFO, DevInfoSetTraits>;

using FoundDevnodes = SP_DEVINFO_DATA[kMaxDevnodes];

// The smart card reader setup class, {50DD5230-BA8A-11D1-BF5D-0000F805F530}.
const GUID& SmartCardReaderClass();

// Collects up to 16 device nodes of the reader, present or not, in
// enumeration order. The set that holds them is handed over only when the
// count is above 0.
int FindReaderDevnodes(UniqueDevInfo& set, FoundDevnodes& found);

// The first found device node that is started without a problem, else the first.
int PickKeeperDevnode(const SP_DEVINFO_DATA* found, int count);

// The element's device instance id, or "<unknown>" when it cannot be read.
void ReadInstanceId(HDEVINFO set, SP_DEVINFO_DATA& element, wchar_t (&id)[kInstanceIdChars]);
