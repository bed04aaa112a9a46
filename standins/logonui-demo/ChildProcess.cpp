#include "ChildProcess.h"

#include <chrono>
#include <cstdio>

namespace road {

namespace {

seldorn::UniqueKernelHandle MakeRoadJob() {
    seldorn::UniqueKernelHandle job(CreateJobObjectW(nullptr, nullptr));
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    return job;
}

// A pipe whose one end the child inherits.
bool MakePipe(seldorn::UniqueFile& readEnd, seldorn::UniqueFile& writeEnd, bool childReads) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &inherit, 0)) return false;
    // A child that inherited our end of its own input pipe would itself keep that pipe open, and
    // closing input_ would never reach it as an end of file.
    readEnd.reset(r);
    writeEnd.reset(w);
    // Only the child's end stays inheritable.
    SetHandleInformation(childReads ? w : r, HANDLE_FLAG_INHERIT, 0);
    return true;
}

}  // namespace

HANDLE RoadJob() {
    static const seldorn::UniqueKernelHandle job = MakeRoadJob();
    return job.get();
}

void KeepOwnOutputToSelf() {
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE handle = GetStdHandle(which);
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    }
}

ChildProcess::ChildProcess(std::string name, LineSink sink)
    : name_(std::move(name)), sink_(std::move(sink)) {}

ChildProcess::~ChildProcess() {
    Stop(5000);
    if (reader_.joinable()) reader_.join();
}

bool ChildProcess::Start(const std::wstring& commandLine, const std::wstring& directory, DWORD& error) {
    // A static initializer runs once per process, here before the first CreateProcessW, whose TRUE
    // passes on each handle still marked inheritable.
    static const bool kept = (KeepOwnOutputToSelf(), true);
    (void)kept;
    seldorn::UniqueFile childInput, childOutput;
    if (!MakePipe(childInput, input_, true) || !MakePipe(output_, childOutput, false)) {
        error = GetLastError();
        return false;
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput.get();
    startup.hStdOutput = childOutput.get();
    startup.hStdError = childOutput.get();
    PROCESS_INFORMATION info = {};
    // CreateProcessW may write into the command line it is given, so it gets a copy.
    std::wstring mutableLine = commandLine;
    if (!CreateProcessW(nullptr, &mutableLine[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                        directory.empty() ? nullptr : directory.c_str(), &startup, &info)) {
        error = GetLastError();
        return false;
    }
    process_.reset(info.hProcess);
    const seldorn::UniqueKernelHandle thread(info.hThread);
    // The child is still suspended here, so it joins the job before it runs any code, and
    // processes it starts later fall under the job too.
    AssignProcessToJobObject(RoadJob(), info.hProcess);
    ResumeThread(thread.get());
    // The child holds its own ends now; ours must go, or the output never ends.
    childInput.reset();
    childOutput.reset();
    reader_ = std::thread([this] { ReadLines(); });
    return true;
}

void ChildProcess::ReadLines() {
    std::string pending;
    char buffer[4096];
    // A process that the child started (Wine starts its desktop process on
    // demand) may hold the child's output open after the child ended: the
    // output counts as ended once the child has ended and nothing is left.
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(output_.get(), nullptr, 0, nullptr, &available, nullptr)) break;
        if (available == 0) {
            // The 20 ms wait paces the polling. The second peek catches output written between the
            // first peek and the child's end; if it finds some, the loop goes on and reads it.
            if (WaitForSingleObject(process_.get(), 20) == WAIT_OBJECT_0 &&
                (!PeekNamedPipe(output_.get(), nullptr, 0, nullptr, &available, nullptr) || available == 0)) {
                break;
            }
            continue;
        }
        DWORD read = 0;
        // Asking for no more than is available keeps ReadFile from blocking.
        if (!ReadFile(output_.get(), buffer, available < sizeof buffer ? available : sizeof buffer, &read, nullptr) ||
            read == 0) {
            break;
        }
        pending.append(buffer, read);
        // One read may hold several lines or part of one: "ab\r\ncd" yields "ab" and leaves "cd"
        // pending for the next read.
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (sink_) sink_(line);
            std::lock_guard<std::mutex> guard(lock_);
            lines_.push_back(std::move(line));
            changed_.notify_all();
        }
    }
    std::lock_guard<std::mutex> guard(lock_);
    // A last line without a newline still counts. Here the sink runs with lock_ held, so it must
    // not call Lines() or WaitForLine().
    if (!pending.empty()) {
        if (sink_) sink_(pending);
        lines_.push_back(pending);
    }
    outputEnded_ = true;
    changed_.notify_all();
}

bool ChildProcess::WaitForLine(const std::function<bool(const std::string&)>& match, DWORD timeoutMs) {
    std::unique_lock<std::mutex> guard(lock_);
    // Lines already tested are not tested again, and lines from before the call count too. match
    // runs under lock_, so it must not call back into this object.
    size_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        for (; seen < lines_.size(); ++seen)
            if (match(lines_[seen])) return true;
        if (outputEnded_) return false;
        if (changed_.wait_until(guard, deadline) == std::cv_status::timeout) {
            for (; seen < lines_.size(); ++seen)
                if (match(lines_[seen])) return true;
            return false;
        }
    }
}

std::vector<std::string> ChildProcess::Lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
}

bool ChildProcess::Running() const {
    return process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT;
}

DWORD ChildProcess::ExitCode() const {
    DWORD code = STILL_ACTIVE;
    if (process_) GetExitCodeProcess(process_.get(), &code);
    return code;
}

bool ChildProcess::WaitForExit(DWORD timeoutMs) {
    return !process_ || WaitForSingleObject(process_.get(), timeoutMs) == WAIT_OBJECT_0;
}

bool ChildProcess::Stop(DWORD graceMs) {
    input_.reset();
    if (!process_) return true;
    const bool ended = WaitForExit(graceMs);
    if (!ended) {
        endedByRoad_ = true;
        TerminateProcess(process_.get(), 1);
        WaitForSingleObject(process_.get(), 5000);
    }
    if (reader_.joinable()) reader_.join();
    return ended;
}

std::string ChildProcess::EndingFault() const {
    if (!process_) return std::string();
    if (endedByRoad_) return name_ + " did not end in time and was ended";
    if (Running()) return name_ + " is still running";
    const DWORD code = ExitCode();
    if (code == 0) return std::string();
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    return name_ + " ended with exit code " + hex;
}

}  // namespace road
