#pragma once
// The smart card reader setup class in the test prefix, and its device nodes
// made and read through the real SetupAPI.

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
void RemoveClassDevnodes();
// Removes the class key (as a fresh Wine prefix has none).
void RemoveReaderClass();
