#pragma once
// A program that the road starts: its output is read line by line on a
// thread of its own (each line is handed to a sink and kept), its input is a
// pipe whose closing asks it to stop, and it lives in a job that ends it
// when the road's process ends, however that happens.

#include <windows.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "UniqueHandle.h"

namespace road {

// Every process of the road is in this job; closing it (at the latest when
// the road's process ends) ends them all.
HANDLE RoadJob();

// Makes this process's own standard handles non-inheritable, so that a child
// (and whatever it starts) never holds the road's caller's output open; the
// first Start() does it.
void KeepOwnOutputToSelf();

class ChildProcess {
public:
    using LineSink = std::function<void(const std::string& line)>;

    ChildProcess(std::string name, LineSink sink);
    ~ChildProcess();  // Stop(), then ends what is still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts commandLine (the program's full path first) in directory.
    // False with the system's error code when it does not start.
    bool Start(const std::wstring& commandLine, const std::wstring& directory, DWORD& error);

    // True once a line for which match is true has come, false when the
    // program ended first or timeoutMs passed.
    bool WaitForLine(const std::function<bool(const std::string&)>& match, DWORD timeoutMs);
    std::vector<std::string> Lines() const;

    // Closes the program's input, which asks it to stop, and waits up to
    // graceMs for it to end; a program still running then is ended. Answers
    // whether it ended by itself.
    bool Stop(DWORD graceMs);
    // Why the way the program ended fails the road: it had to be ended, or
    // it ended with a status other than 0 (a crash ends with its exception's
    // code). Empty when it ended by itself with 0, and for one never started.
    std::string EndingFault() const;
    // Waits up to timeoutMs for the program to end by itself.
    bool WaitForExit(DWORD timeoutMs);
    bool Running() const;
    // The exit code once it ended, else STILL_ACTIVE.
    DWORD ExitCode() const;
    const std::string& Name() const { return name_; }

private:
    void ReadLines();

    const std::string name_;
    const LineSink sink_;
    seldorn::UniqueKernelHandle process_;
    seldorn::UniqueFile input_;
    seldorn::UniqueFile output_;
    std::thread reader_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool outputEnded_ = false;
    bool endedByRoad_ = false;
};

}  // namespace road
