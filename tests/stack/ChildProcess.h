#pragma once
// A stand-in process started by a test: its standard input is a pipe that the
// test holds (closing it asks the process to stop), its standard output is
// collected, and it lives in a job that ends it with the test, so a test that
// ends early leaves no process behind.

#include <windows.h>

#include <UniqueHandle.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace stacktest {

// Folder of the running test program, with a trailing backslash.
std::wstring ProgramFolder();

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts program (a file in the test program's folder) with the
    // arguments. useOurWinscard makes the program load the winscard.dll
    // beside it (the override winscard=n,b for that program).
    bool Start(const std::wstring& program, const std::wstring& arguments, bool useOurWinscard);
    // Waits for a line of output that begins with prefix; false on time-out
    // or when the process ended first.
    bool WaitForLine(const std::string& prefix, DWORD timeoutMs, std::string* line = nullptr);
    // Closes the process's standard input and waits for it to end; false when
    // it did not end in time (it is then terminated).
    bool Stop(DWORD timeoutMs, DWORD* exitCode = nullptr);
    // Waits for the process to end by itself.
    bool WaitForExit(DWORD timeoutMs, DWORD* exitCode = nullptr);
    bool Running() const;
    std::string Output();

private:
    void Collect();

    seldorn::UniqueKernelHandle job_;
    seldorn::UniqueKernelHandle process_;
    seldorn::UniqueFile input_;
    seldorn::UniqueFile output_;
    std::thread collector_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::string text_;
    bool ended_ = false;
};

// Runs a program to its end and gives its output and exit code.
bool RunToEnd(const std::wstring& program, const std::wstring& arguments, bool useOurWinscard,
              DWORD timeoutMs, std::string& output, DWORD& exitCode);

}  // namespace stacktest
