#pragma once
// The smart card reader setup class in the test prefix, and its device nodes
// made and read through the real SetupAPI.

#include <windows.h>

#include <string>
#include <vector>

// Wine's prefix has no class key for smart card readers; this registers it
// (the class key with its name) for the fixture's life and removes every
// device node of the class at both ends.
class ReaderClassRegistration {
public:
    ReaderClassRegistration();
    ~ReaderClassRegistration();
    ReaderClassRegistration(const ReaderClassRegistration&) = delete;
    ReaderClassRegistration& operator=(const ReaderClassRegistration&) = delete;
};

// A registered root-enumerated device node of the class with these hardware
// ids; its instance id.
std::wstring CreateClassDevnode(const std::vector<std::wstring>& hardwareIds);

// Instance ids of every device node of the class, in enumeration order.
std::vector<std::wstring> ClassDevnodes();
std::vector<std::wstring> HardwareIdsOf(const std::wstring& instanceId);
// The hardware-id value as the registry stores it for the device node, byte
// for byte (no terminator added or taken away); empty when there is none.
std::string StoredHardwareIdBytes(const std::wstring& instanceId, DWORD* type);
void RemoveClassDevnodes();
// Removes the class key (as a fresh Wine prefix has none).
void RemoveReaderClass();
