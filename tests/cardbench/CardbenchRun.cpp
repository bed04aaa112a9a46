/*
 * Runs the cardbench tool for tests and captures its output in one of two ways: as a child process
 * whose streams are drained from pipes, or by calling its wmain here while descriptors 1 and 2
 * point at temporary files. Both fill a CardbenchRun whose exit code stays -1 until the tool has
 * really ended. The in-process route needs the C runtime flushed before redirecting and again
 * before restoring. The other helpers move raw bytes to and from files and build the text that the
 * output is compared with.
 */
#include "CardbenchRun.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <sys/stat.h>

#include <thread>

#include "Commands.h"
#include "UniqueHandle.h"

using seldorn::UniqueFile;
using seldorn::UniqueKernelHandle;

namespace {

// Long enough for a loaded machine; a run that takes longer has hung.
constexpr DWORD kChildTimeoutMs = 120000;
constexpr int kStartAttempts = 3;

// Quotes each argument so that one with spaces stays whole and an empty one still arrives, as "".
std::wstring CommandLine(const std::wstring& exe, const std::vector<std::wstring>& args) {
    std::wstring line = L"\"" + exe + L"\"";
    for (const std::wstring& arg : args) line += L" \"" + arg + L"\"";
    return line;
}

// Serves files and pipes alike: at the end of a file ReadFile succeeds with zero bytes, while a
// pipe whose write ends are all closed makes it fail. Either one ends the loop.
std::string ReadAll(HANDLE pipe) {
    std::string bytes;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(pipe, chunk, sizeof(chunk), &got, nullptr) && got > 0) bytes.append(chunk, got);
    return bytes;
}

std::wstring FreshTempFile() {
    wchar_t folder[MAX_PATH + 1];
    wchar_t path[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, folder);
    // A unique number of 0 makes the system pick an unused name and create the file, which
    // reserves the name.
    GetTempFileNameW(folder, L"cbt", 0, path);
    return path;
}

// Points one C runtime descriptor at a fresh file until Restore.
class DescriptorRedirect {
public:
    explicit DescriptorRedirect(int fd) : fd_(fd), path_(FreshTempFile()) {
        const int file = _wopen(path_.c_str(), _O_CREAT | _O_TRUNC | _O_RDWR | _O_TEXT,
                                _S_IREAD | _S_IWRITE);
        // The duplicate keeps the original target open while fd_ points at the file; closing the
        // extra descriptor afterwards leaves fd_ as the file's only one.
        saved_ = _dup(fd_);
        _dup2(file, fd_);
        _close(file);
    }
    ~DescriptorRedirect() { Restore(); }
    DescriptorRedirect(const DescriptorRedirect&) = delete;
    DescriptorRedirect& operator=(const DescriptorRedirect&) = delete;

    // A negative saved_ marks the work as done, so the destructor's call after an explicit one
    // changes nothing. Putting the old target back closes the file's last descriptor, which has to
    // happen before the file is read and deleted.
    std::string Restore() {
        if (saved_ < 0) return bytes_;
        _dup2(saved_, fd_);
        _close(saved_);
        saved_ = -1;
        bytes_ = ReadFileBytes(path_);
        DeleteFileW(path_.c_str());
        return bytes_;
    }

private:
    int fd_;
    std::wstring path_;
    int saved_ = -1;
    std::string bytes_;
};

}  // namespace

std::string ReadFileBytes(const std::wstring& path) {
    // CreateFileW bypasses the C runtime's text mode, so CR LF pairs come back unchanged.
    const UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(file) << "cannot open " << Narrow(path);
    return file ? ReadAll(file.get()) : std::string();
}

void WriteFileBytes(const std::wstring& path, const std::string& bytes) {
    const UniqueFile file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    EXPECT_TRUE(file && WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()),
                                  &written, nullptr) &&
                written == bytes.size())
        << "cannot write " << Narrow(path);
}

std::wstring ProgramFolder() {
    wchar_t self[MAX_PATH + 1] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    std::wstring folder(self);
    // The + 1 keeps the backslash: for C:\t\a.exe the last one is at index 4, and five characters,
    // C:\t\, remain.
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

CardbenchRun RunCardbenchProcess(const std::vector<std::wstring>& args) {
    CardbenchRun run;
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    UniqueKernelHandle outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(outRead.put(), outWrite.put(), &inherit, 0) ||
        !CreatePipe(errRead.put(), errWrite.put(), &inherit, 0)) {
        ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
        return run;
    }
    // The pipes were made inheritable for the sake of the write ends; the read ends stay private
    // to this process.
    SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0);
    // Standard input from NUL reports end of file at once, so the child can't wait for typing.
    const UniqueFile input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inherit, OPEN_EXISTING, 0, nullptr));

    const std::wstring exe = ProgramFolder() + L"cardbench.exe";
    // Not const, because CreateProcessW may write into the command line buffer it is given.
    std::wstring line = CommandLine(exe, args);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = outWrite.get();
    startup.hStdError = errWrite.get();
    PROCESS_INFORMATION process = {};
    // Under heavy load Wine now and then fails to start a process at all
    // (ERROR_INTERNAL_ERROR); that start alone is tried again, as the test
    // script does for test programs.
    bool started = false;
    DWORD startError = 0;
    for (int attempt = 0; attempt < kStartAttempts && !started; ++attempt) {
        started = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                 nullptr, &startup, &process) != FALSE;
        // Fetched before printf, which could change the thread's last error.
        startError = started ? 0 : GetLastError();
        if (!started) printf("cardbench did not start (%lu), starting it again\n", startError);
    }
    if (!started) {
        ADD_FAILURE() << "CreateProcessW failed: " << startError;
        return run;
    }
    const UniqueKernelHandle child(process.hProcess);
    const UniqueKernelHandle childThread(process.hThread);
    // Only the child holds the write ends now, so the reads end with it.
    outWrite.reset();
    errWrite.reset();
    // Both pipes are drained at the same time. Read one after the other, the child could block on
    // a full error pipe while this side still waited for its output to end.
    std::thread errReader([&] { run.err = ReadAll(errRead.get()); });
    run.out = ReadAll(outRead.get());
    errReader.join();
    if (WaitForSingleObject(child.get(), kChildTimeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(child.get(), 99);
        ADD_FAILURE() << "cardbench did not end";
        return run;
    }
    DWORD code = 0;
    GetExitCodeProcess(child.get(), &code);
    run.exitCode = static_cast<int>(code);
    return run;
}

CardbenchRun RunCardbenchHere(const std::vector<std::wstring>& args) {
    std::vector<std::wstring> storage = {L"cardbench"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<wchar_t*> argv;
    // The pointers refer into storage, so it must be complete by now and must not grow until wmain
    // returns.
    for (std::wstring& arg : storage) argv.push_back(arg.data());
    // The closing null is not counted in argc: two arguments give argc 3 and four entries in argv.
    argv.push_back(nullptr);

    // Text already buffered belongs to the test program; unflushed, it would land in the capture
    // files.
    fflush(stdout);
    fflush(stderr);
    CardbenchRun run;
    DescriptorRedirect out(1);
    DescriptorRedirect err(2);
    run.exitCode = wmain(static_cast<int>(storage.size()), argv.data());
    // Pushes out what the tool left in the buffers while the descriptors still point at the files.
    fflush(stdout);
    fflush(stderr);
    run.err = err.Restore();
    run.out = out.Restore();
    return run;
}

// A CR already present is not merged: "a\r\n" becomes "a\r\r\n", just as a text-mode stream writes
// it.
std::string Crlf(const std::string& text) {
    std::string converted;
    for (char c : text) {
        if (c == '\n') converted += '\r';
        converted += c;
    }
    return converted;
}

// Cuts each wide character down to one char, so only ASCII survives intact.
std::string Narrow(const std::wstring& ascii) { return std::string(ascii.begin(), ascii.end()); }

std::string SystemText(unsigned long code) {
    char* text = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in text, hence the cast
    // and the LocalFree. IGNORE_INSERTS leaves placeholders such as %1 as they are, since no
    // arguments are passed.
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                   reinterpret_cast<char*>(&text), 0, nullptr);
    std::string copy = text != nullptr ? text : "";
    LocalFree(text);
    return copy;
}

// The name is fixed, so only one InfFile may live at a time in a folder.
InfFile::InfFile() : path_(ProgramFolder() + L"cardbench-test-Morvane.inf") {
    WriteFileBytes(path_, "[Version]\nSignature=\"$Windows NT$\"\n"
                          "[Devices]\n%Reader%=Install, root\\Morvane\n");
}

InfFile::~InfFile() { DeleteFileW(path_.c_str()); }
