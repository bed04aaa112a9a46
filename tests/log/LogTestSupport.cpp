/*
 * Gives each log test a ProgramData folder of its own, then reads back and takes apart what the
 * logger left there. ScopedProgramData redirects the environment variable, which is shared by the
 * whole process, so two live objects must end in reverse order of their creation. File bytes go
 * from ReadBytes through SplitCrLfLines to ParseLine, which checks the header column by column
 * with a position that moves only forward. StartHelper and WaitForExit run the second process, and
 * troubles on the way are recorded as gtest failures rather than thrown.
 */
#include "LogTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>

namespace logtest {

namespace {

std::wstring TempFolder() {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    std::wstring folder(buffer, length);
    // GetTempPathW ends its path with a backslash; it is dropped because callers add their own.
    if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
    return folder;
}

// With no buffer the call returns the size including the terminating null, afterwards the length
// without it: "C:\Data" gives 8, then 7. A variable that is set but empty still gives 1, so it is
// told apart from a missing one.
bool ReadEnvironment(const wchar_t* name, std::wstring& value) {
    const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0) return false;
    value.resize(needed);
    const DWORD length = GetEnvironmentVariableW(name, &value[0], needed);
    value.resize(length);
    return true;
}

// Leaves out untouched on failure. Callers ask for at most four digits, so the value fits a WORD.
bool ParseDigits(const std::string& text, size_t at, size_t count, WORD& out) {
    if (at + count > text.size()) return false;
    unsigned value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    out = static_cast<WORD>(value);
    return true;
}

// Moves at past the literal only on a match. at must not exceed the text's size, or compare
// throws; at the very end it simply fails to match.
bool Expect(const std::string& text, size_t& at, const std::string& literal) {
    if (text.compare(at, literal.size(), literal) != 0) return false;
    at += literal.size();
    return true;
}

// "yyyy-mm-dd hh:mm:ss.mmm", all fields zero-padded.
bool ParseTimestamp(const std::string& line, SYSTEMTIME& t) {
    // The length test comes first because it guards the fixed indexes after it. Only the form is
    // checked, not the range of a month or an hour.
    return line.size() >= 23 && line[4] == '-' && line[7] == '-' && line[10] == ' ' &&
           line[13] == ':' && line[16] == ':' && line[19] == '.' &&
           ParseDigits(line, 0, 4, t.wYear) && ParseDigits(line, 5, 2, t.wMonth) &&
           ParseDigits(line, 8, 2, t.wDay) && ParseDigits(line, 11, 2, t.wHour) &&
           ParseDigits(line, 14, 2, t.wMinute) && ParseDigits(line, 17, 2, t.wSecond) &&
           ParseDigits(line, 20, 3, t.wMilliseconds);
}

// An id in a left-justified field of five: the digits, then spaces up to five
// characters, then the single separating space.
bool ParseIdField(const std::string& text, size_t& at, unsigned long& id) {
    const size_t start = at;
    unsigned long value = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
        value = value * 10 + static_cast<unsigned long>(text[at++] - '0');
    if (at == start) return false;
    // Id 1234 takes one padding space here, 123456 takes none. The separating space stays unread,
    // for the literal the caller expects next.
    while (at - start < 5) {
        if (at >= text.size() || text[at] != ' ') return false;
        ++at;
    }
    id = value;
    return true;
}

}  // namespace

std::wstring UniqueName(const wchar_t* stem) {
    // The process id keeps test programs running side by side apart, the counter the calls within
    // one of them; it is atomic so threads can share it.
    static std::atomic<unsigned> counter{0};
    return std::wstring(stem) + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(++counter);
}

ScopedProgramData::ScopedProgramData()
    : root_(TempFolder() + L"\\" + UniqueName(L"seldorn-logtest")) {
    // The old value must be read before Set overwrites it.
    hadPrevious_ = ReadEnvironment(L"ProgramData", previous_);
    CreateFolders(root_);
    Set(root_);
}

ScopedProgramData::~ScopedProgramData() {
    // A null value deletes the variable, so one that was missing before is missing again, not
    // empty.
    SetEnvironmentVariableW(L"ProgramData", hadPrevious_ ? previous_.c_str() : nullptr);
    RemoveTree(root_);
}

void ScopedProgramData::Set(const std::wstring& value) const {
    SetEnvironmentVariableW(L"ProgramData", value.c_str());
}

void ScopedProgramData::Unset() const { SetEnvironmentVariableW(L"ProgramData", nullptr); }

std::wstring LogFolderOf(const std::wstring& base) { return base + L"\\Seldorn\\Logs"; }

std::wstring LogFileOf(const std::wstring& base, const std::wstring& stem) {
    return LogFolderOf(base) + L"\\" + stem + L".log";
}

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsDirectory(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string ReadBytes(const std::wstring& path) {
    // Sharing for writing lets the file be read while a writer still has it open.
    seldorn::UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         OPEN_EXISTING, 0, nullptr));
    if (!file) {
        ADD_FAILURE() << "cannot open " << std::string(path.begin(), path.end());
        return {};
    }
    std::string bytes;
    char chunk[65536];
    DWORD got = 0;
    // At the end of the file ReadFile succeeds with zero bytes, which is what stops the loop.
    while (ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr) && got > 0)
        bytes.append(chunk, got);
    return bytes;
}

// Replaces an existing file. A failed ASSERT leaves only this function, so the calling test runs
// on with the failure recorded.
void WriteBytes(const std::wstring& path, const std::string& bytes) {
    seldorn::UniqueFile file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(file) << "cannot create file, error " << GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                          nullptr));
    ASSERT_EQ(written, bytes.size());
}

std::vector<std::wstring> ListFolder(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    // A missing folder gives the same empty list as an empty one.
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return names;
}

void CreateFolders(const std::wstring& path) {
    if (IsDirectory(path)) return;
    const size_t slash = path.find_last_of(L'\\');
    // Stops at the drive root: "C:\a" has its last backslash at index 2, so only the folder itself
    // is made, while "C:\a\b" has it at 4 and makes "C:\a" first.
    if (slash != std::wstring::npos && slash > 2) CreateFolders(path.substr(0, slash));
    CreateDirectoryW(path.c_str(), nullptr);
}

void RemoveTree(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        // DeleteFileW refuses a read-only file, so the attributes are reset first.
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
        return;
    }
    // Listing a linked folder would show the entries of its target, and the recursion would delete
    // those.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        for (const std::wstring& name : ListFolder(path)) RemoveTree(path + L"\\" + name);
    }
    RemoveDirectoryW(path.c_str());
}

// "a\r\n\r\n" gives "a" and an empty line; empty text gives no lines. A tail without CR LF is left
// out and fails the test.
std::vector<std::string> SplitCrLfLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "text does not end with CR LF";
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

ParsedLine ParseLine(const std::string& line) {
    ParsedLine parsed;
    // The timestamp is 23 characters long, and its check also proves the line reaches that far.
    size_t at = 23;
    // Each step starts where the one before stopped, so the order is that of the columns. On a
    // mismatch ok stays false, though earlier fields may already be filled.
    if (!ParseTimestamp(line, parsed.time) || !Expect(line, at, "  pid=") ||
        !ParseIdField(line, at, parsed.pid) || !Expect(line, at, " tid=") ||
        !ParseIdField(line, at, parsed.tid) || !Expect(line, at, "  "))
        return parsed;
    const size_t levelStart = at;
    while (at < line.size() && line[at] != ' ') ++at;
    parsed.level = line.substr(levelStart, at - levelStart);
    // "INFO" takes one padding space and "ERROR" none; the two separating blanks follow in either
    // case.
    while (at - levelStart < 5) {
        if (at >= line.size() || line[at] != ' ') return parsed;
        ++at;
    }
    if (!Expect(line, at, "  ")) return parsed;
    parsed.message = line.substr(at);
    parsed.ok = true;
    return parsed;
}

std::string LeftJustified(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::wstring HelperPath() {
    wchar_t self[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    std::wstring path(self, length);
    return path.substr(0, path.find_last_of(L'\\') + 1) + L"log_test_helper.exe";
}

Process StartHelper(const std::wstring& arguments) {
    const std::wstring helper = HelperPath();
    // The quotes keep a helper path with spaces in one piece. The arguments are not quoted, so a
    // space always separates two of them. CreateProcessW may write to this buffer, hence the
    // non-const string.
    std::wstring commandLine = L"\"" + helper + L"\" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    Process process;
    if (!CreateProcessW(helper.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &info)) {
        ADD_FAILURE() << "cannot start the helper, error " << GetLastError();
        // The empty handles make a later WaitForExit return ~0u at once.
        return process;
    }
    process.process.reset(info.hProcess);
    process.thread.reset(info.hThread);
    return process;
}

DWORD WaitForExit(const Process& process, DWORD timeoutMs) {
    if (!process.process) return ~0u;
    if (WaitForSingleObject(process.process.get(), timeoutMs) != WAIT_OBJECT_0) {
        // Ends a stuck helper so that it cannot go on holding the mutex into later tests; the 99
        // is not what the caller gets.
        TerminateProcess(process.process.get(), 99);
        return ~0u;
    }
    DWORD code = ~0u;
    GetExitCodeProcess(process.process.get(), &code);
    return code;
}

}  // namespace logtest
