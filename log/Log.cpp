#include "Log.h"

#include <windows.h>

#include <locale.h>
#include <share.h>
#include <stdio.h>
#include <wchar.h>

#include <cstring>
#include <memory>

#include "UniqueHandle.h"

namespace {

// Every path is built in a buffer of this size, so each is at most 259
// characters long.
constexpr size_t kPathChars = 260;
constexpr size_t kStemChars = 63;
constexpr size_t kLocaleNameChars = 63;
constexpr ULONGLONG kRotationThreshold = 0x100000;
constexpr DWORD kMutexWaitMs = 2000;
constexpr wchar_t kMutexName[] = L"Global\\SeldornLog";
constexpr wchar_t kDefaultBaseFolder[] = L"C:\\ProgramData";

using PathBuffer = wchar_t[kPathChars];

// Formats into a path buffer in truncate mode; false when the result does not
// fit or the formatting fails.
bool FormatPath(PathBuffer& out, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = _vsnwprintf_s(out, kPathChars, _TRUNCATE, format, args);
    va_end(args);
    return written >= 0;
}

void ReadBaseFolder(PathBuffer& out) {
    const DWORD length = GetEnvironmentVariableW(L"ProgramData", out, kPathChars);
    if (length == 0 || length >= kPathChars) wcscpy_s(out, kDefaultBaseFolder);
}

bool IsReparsePoint(const wchar_t* path) {
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Creates base\Seldorn and base\Seldorn\Logs (results ignored: they may exist
// already). False when either level is a reparse point: the writer never
// writes through a junction or symbolic link, so it goes no further.
bool CreateLogFolders(const PathBuffer& logFolder) {
    PathBuffer parent;
    wcscpy_s(parent, logFolder);
    if (wchar_t* lastSlash = wcsrchr(parent, L'\\')) *lastSlash = L'\0';
    CreateDirectoryW(parent, nullptr);
    if (IsReparsePoint(parent)) return false;
    CreateDirectoryW(logFolder, nullptr);
    return !IsReparsePoint(logFolder);
}

// Each tag byte becomes one UTF-16 unit of the same value, no code page.
void WidenTag(const char* tag, wchar_t (&stem)[kStemChars + 1]) {
    size_t i = 0;
    for (; i < kStemChars && tag[i] != '\0'; ++i) stem[i] = static_cast<unsigned char>(tag[i]);
    stem[i] = L'\0';
}

// Holds "Global\SeldornLog" for one line when the bounded wait obtains it.
// A writer that waited in vain goes on without it and releases nothing.
class LogMutexTurn {
public:
    LogMutexTurn() : mutex_(CreateMutexW(nullptr, FALSE, kMutexName)) {
        if (!mutex_) return;
        const DWORD wait = WaitForSingleObject(mutex_.get(), kMutexWaitMs);
        if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) owned_.reset(mutex_.get());
    }

private:
    seldorn::UniqueKernelHandle mutex_;
    // Declared after the handle: released before the handle is closed.
    seldorn::UniqueMutexOwnership owned_;
};

// Whether the file may be written, rotating it first when it has reached the
// threshold. A file that is a reparse point is neither rotated nor written.
bool PrepareLogFile(const PathBuffer& filePath) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(filePath, GetFileExInfoStandard, &data)) return true;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
    const ULONGLONG size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    PathBuffer olderPath;
    if (size >= kRotationThreshold && FormatPath(olderPath, L"%s.1", filePath))
        MoveFileExW(filePath, olderPath, MOVEFILE_REPLACE_EXISTING);
    return true;
}

// Switches the calling thread alone to a UTF-8 character-type locale, so that
// "%ls" arguments come out as UTF-8; restores locale and per-thread mode.
class ThreadUtf8Locale {
public:
    ThreadUtf8Locale() : previousMode_(_configthreadlocale(_ENABLE_PER_THREAD_LOCALE)) {
        if (const char* current = setlocale(LC_CTYPE, nullptr))
            strncpy_s(previousName_, current, _TRUNCATE);
        setlocale(LC_CTYPE, ".utf8");
    }
    ~ThreadUtf8Locale() {
        if (previousName_[0] != '\0') setlocale(LC_CTYPE, previousName_);
        if (previousMode_ != -1) _configthreadlocale(previousMode_);
    }
    ThreadUtf8Locale(const ThreadUtf8Locale&) = delete;
    ThreadUtf8Locale& operator=(const ThreadUtf8Locale&) = delete;

private:
    int previousMode_;
    char previousName_[kLocaleNameChars + 1] = {};
};

struct FileCloser {
    void operator()(FILE* file) const noexcept { fclose(file); }
};
using UniqueStdioFile = std::unique_ptr<FILE, FileCloser>;

// The C runtime's own narrow formatter. <stdio.h>'s fprintf and vfprintf
// cannot be used: libstdc++ switches them to mingw-w64's replacement printf in
// every C++ file.
void CrtPrintV(FILE* file, const char* format, va_list args) SELDORN_PRINTF(2, 0);
void CrtPrintV(FILE* file, const char* format, va_list args) {
    __stdio_common_vfprintf(0, file, format, nullptr, args);
}

void CrtPrint(FILE* file, const char* format, ...) SELDORN_PRINTF(2, 3);
void CrtPrint(FILE* file, const char* format, ...) {
    va_list args;
    va_start(args, format);
    CrtPrintV(file, format, args);
    va_end(args);
}

void WriteLine(FILE* file, const char* level, const char* format, va_list args) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    CrtPrint(file, "%04u-%02u-%02u %02u:%02u:%02u.%03u  pid=%-5lu tid=%-5lu  %-5s  ",
             static_cast<unsigned>(now.wYear), static_cast<unsigned>(now.wMonth),
             static_cast<unsigned>(now.wDay), static_cast<unsigned>(now.wHour),
             static_cast<unsigned>(now.wMinute), static_cast<unsigned>(now.wSecond),
             static_cast<unsigned>(now.wMilliseconds), GetCurrentProcessId(),
             GetCurrentThreadId(), level ? level : "INFO");
    CrtPrintV(file, format, args);
    fputc('\n', file);
}

}  // namespace

void LogWrite(const char* tag, const char* level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogWriteV(tag, level, format, args);
    va_end(args);
}

void LogWriteV(const char* tag, const char* level, const char* format, va_list args) {
    if (!tag || !format) return;

    PathBuffer baseFolder;
    ReadBaseFolder(baseFolder);
    PathBuffer logFolder;
    if (!FormatPath(logFolder, L"%s\\Seldorn\\Logs", baseFolder)) return;
    if (!CreateLogFolders(logFolder)) return;

    wchar_t stem[kStemChars + 1];
    WidenTag(tag, stem);
    PathBuffer filePath;
    if (!FormatPath(filePath, L"%s\\%s.log", logFolder, stem)) return;

    const LogMutexTurn turn;
    if (!PrepareLogFile(filePath)) return;
    const ThreadUtf8Locale utf8;
    // Text mode turns every line feed into CR LF; sharing nothing means a
    // writer that went ahead without the mutex loses its line rather than
    // mixing it into another's.
    const UniqueStdioFile file(_wfsopen(filePath, L"at", _SH_DENYRW));
    if (file) WriteLine(file.get(), level, format, args);
}
