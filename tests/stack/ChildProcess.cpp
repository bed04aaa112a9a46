#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

namespace stacktest {
namespace {

// Wine takes a DLL override for one program from the prefix's registry (a
// WINEDLLOVERRIDES in the child's environment block is not honoured).
bool UseOurWinscardFor(const std::wstring& program) {
    const std::wstring path = L"Software\\Wine\\AppDefaults\\" + program + L"\\DllOverrides";
    seldorn::UniqueRegKey key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                        key.put(), nullptr) != ERROR_SUCCESS)
        return false;
    static const wchar_t value[] = L"native,builtin";
    return RegSetValueExW(key.get(), L"winscard", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                          sizeof value) == ERROR_SUCCESS;
}

std::string HexCode(DWORD code) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
    return text;
}

}  // namespace

std::wstring ProgramFolder() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

ChildProcess::~ChildProcess() {
    if (process_ && !checked_) {
        if (Running())
            TerminateProcess(process_.get(), 1);
        else
            Stop(0);  // reports that it ended unasked
    }
    input_.reset();
    if (process_) WaitForSingleObject(process_.get(), 30000);
    if (collector_.joinable()) collector_.join();
}

bool ChildProcess::Start(const std::wstring& program, const std::wstring& arguments,
                         bool useOurWinscard) {
    name_.assign(program.begin(), program.end());  // our programs' names are ASCII
    job_.reset(CreateJobObjectW(nullptr, nullptr));
    if (!job_) return false;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits,
                            sizeof limits);

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr, ourIn = nullptr, ourOut = nullptr;
    if (!CreatePipe(&childIn, &ourIn, &inherit, 0)) return false;
    seldorn::UniqueFile childInOwner(childIn);
    input_.reset(ourIn);
    if (!CreatePipe(&ourOut, &childOut, &inherit, 0)) return false;
    seldorn::UniqueFile childOutOwner(childOut);
    output_.reset(ourOut);
    SetHandleInformation(ourIn, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(ourOut, HANDLE_FLAG_INHERIT, 0);

    const std::wstring path = ProgramFolder() + program;
    std::wstring commandLine = L"\"" + path + L"\" " + arguments;
    if (useOurWinscard && !UseOurWinscardFor(program)) return false;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = childOut;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED, nullptr,
                        ProgramFolder().c_str(), &startup, &info))
        return false;
    process_.reset(info.hProcess);
    AssignProcessToJobObject(job_.get(), info.hProcess);
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    collector_ = std::thread([this] { Collect(); });
    return true;
}

void ChildProcess::Collect() {
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(output_.get(), buffer, sizeof buffer, &count, nullptr) && count > 0) {
        std::lock_guard<std::mutex> guard(lock_);
        text_.append(buffer, count);
        changed_.notify_all();
    }
    std::lock_guard<std::mutex> guard(lock_);
    ended_ = true;
    changed_.notify_all();
}

bool ChildProcess::WaitForLine(const std::string& prefix, DWORD timeoutMs, std::string* line) {
    std::unique_lock<std::mutex> guard(lock_);
    const auto found = [&] {
        for (size_t start = 0; start < text_.size();) {
            const size_t end = text_.find('\n', start);
            if (end == std::string::npos) break;
            if (text_.compare(start, prefix.size(), prefix) == 0) {
                if (line != nullptr) *line = text_.substr(start, end - start);
                return true;
            }
            start = end + 1;
        }
        return false;
    };
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                             [&] { return found() || ended_; }) &&
           found();
}

bool ChildProcess::Running() const {
    return process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT;
}

// Waits for the end, which from here on counts as checked; a child that does
// not end in time is terminated.
bool ChildProcess::AwaitEnd(DWORD timeoutMs, const char* awaited) {
    checked_ = true;
    const bool ended = WaitForSingleObject(process_.get(), timeoutMs) == WAIT_OBJECT_0;
    if (!ended) TerminateProcess(process_.get(), 1);
    WaitForSingleObject(process_.get(), 30000);
    if (collector_.joinable()) collector_.join();
    return ended || Failed("did not end within " + std::to_string(timeoutMs) + " ms " + awaited +
                           " and was terminated");
}

bool ChildProcess::EndedAs(DWORD expectedExit) {
    const DWORD exitCode = ExitCode();
    return exitCode == expectedExit ||
           Failed("ended with exit code " + HexCode(exitCode) + ", expected " + HexCode(expectedExit));
}

bool ChildProcess::Failed(const std::string& how) {
    ADD_FAILURE() << name_ << " " << how << "; its output:\n" << Output();
    return false;
}

DWORD ChildProcess::ExitCode() const {
    DWORD exitCode = 0;
    GetExitCodeProcess(process_.get(), &exitCode);
    return exitCode;
}

bool ChildProcess::WaitForExit(DWORD timeoutMs, DWORD expectedExit) {
    return process_ && AwaitEnd(timeoutMs, "of being waited for") && EndedAs(expectedExit);
}

bool ChildProcess::Stop(DWORD timeoutMs, DWORD expectedExit) {
    if (!process_ || checked_) return true;
    const bool endedUnasked = !Running();
    input_.reset();
    if (!AwaitEnd(timeoutMs, "of being asked to stop")) return false;
    if (endedUnasked)
        return Failed("ended before it was asked to stop, with exit code " + HexCode(ExitCode()));
    return EndedAs(expectedExit);
}

std::string ChildProcess::Output() {
    std::lock_guard<std::mutex> guard(lock_);
    return text_;
}

bool RunToEnd(const std::wstring& program, const std::wstring& arguments, bool useOurWinscard,
              DWORD timeoutMs, DWORD expectedExit, std::string& output) {
    ChildProcess child;
    if (!child.Start(program, arguments, useOurWinscard)) return false;
    const bool endedAsExpected = child.WaitForExit(timeoutMs, expectedExit);
    output = child.Output();
    return endedAsExpected;
}

}  // namespace stacktest
