#pragma once
// Shared fixtures of the log tests: a ProgramData folder of the test's own,
// file helpers and the helper process.

#include <windows.h>

#include <string>
#include <vector>

#include "UniqueHandle.h"

namespace logtest {

// Points ProgramData at a fresh folder of this process (or at a value of the
// caller's choice) for the life of the object; restores the previous value
// and removes the folder afterwards.
class ScopedProgramData {
public:
    ScopedProgramData();
    ~ScopedProgramData();
    ScopedProgramData(const ScopedProgramData&) = delete;
    ScopedProgramData& operator=(const ScopedProgramData&) = delete;

    // The folder created for this object; ProgramData points at it unless
    // Set/Unset changed that.
    const std::wstring& Root() const { return root_; }
    void Set(const std::wstring& value) const;
    void Unset() const;

private:
    std::wstring root_;
    bool hadPrevious_ = false;
    std::wstring previous_;
};

std::wstring LogFolderOf(const std::wstring& base);
std::wstring LogFileOf(const std::wstring& base, const std::wstring& stem);

bool Exists(const std::wstring& path);
bool IsDirectory(const std::wstring& path);
std::string ReadBytes(const std::wstring& path);
void WriteBytes(const std::wstring& path, const std::string& bytes);
// Names of the entries of a folder, without "." and "..".
std::vector<std::wstring> ListFolder(const std::wstring& folder);
// Creates the folder and its missing parents.
void CreateFolders(const std::wstring& path);
// Deletes a tree; reparse points are removed, never followed.
void RemoveTree(const std::wstring& path);

// Splits file text at CR LF; the text must end with one.
std::vector<std::string> SplitCrLfLines(const std::string& text);

// A line taken apart at the columns of its header; ok only when every column
// has its exact form (zero-padded time, ids and level left-justified in
// fields of five, the separating blanks).
struct ParsedLine {
    bool ok = false;
    SYSTEMTIME time = {};
    unsigned long pid = 0;
    unsigned long tid = 0;
    std::string level;
    std::string message;
};
ParsedLine ParseLine(const std::string& line);

// Pads on the right to a field width, the way "%-5s" does.
std::string LeftJustified(const std::string& text, size_t width);

// The helper program that sits beside the test program.
std::wstring HelperPath();
struct Process {
    seldorn::UniqueKernelHandle process;
    seldorn::UniqueKernelHandle thread;
};
Process StartHelper(const std::wstring& arguments);
// Waits for the process; its exit code, or ~0u when it did not end in time.
DWORD WaitForExit(const Process& process, DWORD timeoutMs);

std::wstring UniqueName(const wchar_t* stem);

}  // namespace logtest
