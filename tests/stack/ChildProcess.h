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

// How a child ended is always checked, whenever it ended: one that had
// ended before the test asked it to stop, or ended with another exit code
// than the test expects (a crash ends with its exception code, 0xC0000005 for
// an access violation), fails the test with its name and code in hex.
class ChildProcess {
public:
    ChildProcess() = default;
    // A child still running here is ended with the test; one that ended by
    // itself unchecked fails the test.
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
    // Closes the process's standard input and waits for it to end with
    // expectedExit; false when it had ended before, did not end in time (it
    // is then terminated) or ended otherwise, each a test failure. A child
    // never started or already stopped has nothing to stop: true.
    bool Stop(DWORD timeoutMs, DWORD expectedExit = 0);
    // Waits for the process to end by itself with expectedExit; false, a
    // test failure, when it did not end in time or ended otherwise.
    bool WaitForExit(DWORD timeoutMs, DWORD expectedExit);
    bool Running() const;
    std::string Output();

private:
    void Collect();
    bool AwaitEnd(DWORD timeoutMs, const char* awaited);
    bool EndedAs(DWORD expectedExit);
    bool Failed(const std::string& how);
    DWORD ExitCode() const;

    std::string name_;
    seldorn::UniqueKernelHandle job_;
    seldorn::UniqueKernelHandle process_;
    seldorn::UniqueFile input_;
    seldorn::UniqueFile output_;
    std::thread collector_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::string text_;
    bool ended_ = false;
    bool checked_ = false;
};

// Runs a program to its end, which must be expectedExit (checked as
// ChildProcess::WaitForExit does), and gives its output.
bool RunToEnd(const std::wstring& program, const std::wstring& arguments, bool useOurWinscard,
              DWORD timeoutMs, DWORD expectedExit, std::string& output);

}  // namespace stacktest
