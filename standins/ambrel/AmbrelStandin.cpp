#include "AmbrelStandin.h"

#include <sddl.h>

#include <stdexcept>
#include <utility>

#include "AmbrelProtocol.h"
#include "UniqueHandle.h"

namespace ambrel {

using seldorn::UniqueFile;
using seldorn::UniqueKernelHandle;

Answer Line(std::string json) { return Raw(std::move(json) + "\n"); }

Answer Raw(std::string bytes) {
    Answer answer;
    answer.bytes = std::move(bytes);
    return answer;
}

Answer Silent() {
    Answer answer;
    answer.holdOpen = true;
    return answer;
}

Answer SlowLine(std::string json, DWORD byteDelayMs) {
    Answer answer = Line(std::move(json));
    answer.byteDelayMs = byteDelayMs;
    return answer;
}

Answer CrLfLine(std::string json) { return Raw(std::move(json) + "\r\n"); }

// The close comes from leaving holdOpen false: Exchange returns after sending and Serve then lets
// go of the instance.
Answer ClosedWithoutLineFeed(std::string json) { return Raw(std::move(json)); }

Answer LineOfLength(std::size_t length) { return Raw(std::string(length, 'a') + "\n"); }

Answer UnendedOfLength(std::size_t length) {
    Answer answer = Raw(std::string(length, 'a'));
    answer.holdOpen = true;
    return answer;
}

Answer NeverReads(DWORD holdMs) {
    Answer answer;
    answer.unreadHoldMs = holdMs;
    return answer;
}

namespace {

// Stopped means the stop event ended the wait; Failed covers pipe errors, a client that has gone
// and short writes.
enum class Io { Done, Failed, Stopped };

// One overlapped operation at a time on one pipe end, abandoned when the
// stop event fires.
class PipeIo {
public:
    // Both handles are borrowed and must outlive this object. The event is manual-reset, as
    // overlapped I/O expects, so it stays signalled until Begin resets it.
    PipeIo(HANDLE pipe, HANDLE stop)
        : pipe_(pipe), stop_(stop), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        if (!event_) throw std::runtime_error("ambrel stand-in: CreateEvent failed");
    }

    Io Connect() {
        Begin();
        if (ConnectNamedPipe(pipe_, &overlapped_)) return Io::Done;
        // A client may open the pipe between its creation and this call. Windows reports that as
        // an error although the connection stands, and no event would follow, so waiting in Finish
        // would hang.
        if (GetLastError() == ERROR_PIPE_CONNECTED) return Io::Done;
        return Finish(false, nullptr);
    }
    Io Read(void* buffer, DWORD size, DWORD& count) {
        Begin();
        return Finish(ReadFile(pipe_, buffer, size, nullptr, &overlapped_) != FALSE, &count);
    }
    Io Write(const void* data, DWORD size) {
        Begin();
        DWORD count = 0;
        const Io io = Finish(WriteFile(pipe_, data, size, nullptr, &overlapped_) != FALSE, &count);
        return io == Io::Done && count != size ? Io::Failed : io;
    }
    // false when stopped during the pause.
    bool Pause(DWORD ms) { return ms == 0 || WaitForSingleObject(stop_, ms) != WAIT_OBJECT_0; }

private:
    // Clears what the previous operation left behind; a still signalled event would make Finish
    // take the new operation for completed.
    void Begin() {
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = event_.get();
        ResetEvent(event_.get());
    }
    // Must directly follow the I/O call, because it reads that call's last error. An operation
    // that completed at once has signalled the event too, so both cases share the wait below.
    Io Finish(bool completedAtOnce, DWORD* count) {
        DWORD scratch = 0;
        if (!count) count = &scratch;
        if (!completedAtOnce && GetLastError() != ERROR_IO_PENDING) return Io::Failed;
        HANDLE waits[2] = {event_.get(), stop_};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
            CancelIo(pipe_);
            // Waits until the cancelled operation has really ended. Until then the system may
            // still write to overlapped_ and to the caller's buffer, which often lies on a stack
            // frame about to vanish.
            GetOverlappedResult(pipe_, &overlapped_, count, TRUE);
            return Io::Stopped;
        }
        return GetOverlappedResult(pipe_, &overlapped_, count, FALSE) ? Io::Done : Io::Failed;
    }

    HANDLE pipe_;
    HANDLE stop_;
    UniqueKernelHandle event_;
    OVERLAPPED overlapped_{};
};

// An instance whose security descriptor is made from sddl; an empty sddl
// gives none at all.
UniqueFile CreateInstance(DWORD maxInstances, const std::wstring& sddl,
                          DWORD openMode = PIPE_ACCESS_DUPLEX) {
    // Stays null for an empty sddl, and then null attributes are passed, so the pipe gets the
    // system's default descriptor.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!sddl.empty() && !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                             sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        throw std::runtime_error("ambrel stand-in: bad security descriptor");
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    UniqueFile pipe(CreateNamedPipeW(
        kAmbrelControlPipeName, openMode | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, maxInstances,
        4096, 4096, 0, descriptor ? &attributes : nullptr));
    // The conversion allocated the descriptor with LocalAlloc. It can go only now, since
    // attributes pointed to it during creation.
    if (descriptor) LocalFree(descriptor);
    return pipe;
}

// For the Start methods, where the caller can catch the failure. Serve uses CreateInstance and
// tests the result, since an exception leaving the server thread would end the program.
UniqueFile CreateInstanceOrThrow(DWORD maxInstances, const std::wstring& sddl,
                                 DWORD openMode = PIPE_ACCESS_DUPLEX) {
    UniqueFile pipe = CreateInstance(maxInstances, sddl, openMode);
    if (!pipe) throw std::runtime_error("ambrel stand-in: CreateNamedPipe failed");
    return pipe;
}

// Reads until a line feed arrives or the client stops sending (or, without
// toEnd, after the first read). True when the line is complete.
bool ReadRequest(PipeIo& io, std::string& request, bool toEnd) {
    char buffer[4096];
    for (;;) {
        DWORD count = 0;
        if (io.Read(buffer, sizeof buffer, count) != Io::Done || count == 0) return false;
        // A request may span several reads, so the search covers all the text gathered so far.
        // Bytes that arrive behind the line feed in the same read stay in request.
        request.append(buffer, count);
        if (request.find('\n') != std::string::npos) return true;
        if (!toEnd) return false;
    }
}

bool SendAnswer(PipeIo& io, const Answer& answer) {
    if (!io.Pause(answer.firstByteDelayMs)) return false;
    // Nothing to send counts as success, so that Exchange goes on to honour holdOpen; Silent
    // depends on this.
    if (answer.bytes.empty()) return true;
    if (answer.byteDelayMs == 0) {
        return io.Write(answer.bytes.data(), static_cast<DWORD>(answer.bytes.size())) == Io::Done;
    }
    for (std::size_t i = 0; i < answer.bytes.size(); ++i) {
        // The pause falls between bytes, not before the first: 3 bytes with byteDelayMs 50 take
        // two pauses, about 100 ms in total.
        if (i > 0 && !io.Pause(answer.byteDelayMs)) return false;
        if (io.Write(&answer.bytes[i], 1) != Io::Done) return false;
    }
    return true;
}

// Returns once the client has closed its end (or on stop).
void WaitForClientClose(PipeIo& io) {
    // What the client still sends is read and dropped without being recorded.
    char sink[256];
    DWORD count = 0;
    while (io.Read(sink, sizeof sink, count) == Io::Done && count != 0) {
    }
}

}  // namespace

struct AmbrelStandin::Server {
    explicit Server(std::wstring ownerSddl) : sddl(std::move(ownerSddl)) {}

    // A copy fixed at start, which the server thread can read without lock_; a later SetOwner does
    // not reach a running server.
    const std::wstring sddl;
    UniqueKernelHandle stop{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::thread thread;
    UniqueFile heldInstance;
    UniqueFile busyClient;

    // Accepts one client per instance; the next instance is created before the
    // current one is closed, so a client never finds the pipe missing.
    void Serve(AmbrelStandin& owner, UniqueFile current) {
        for (;;) {
            PipeIo io(current.get(), stop.get());
            if (io.Connect() != Io::Done) return;
            // Created before the exchange, so a second client can already connect while the first
            // is being answered. A failure here still lets the current client finish, and the loop
            // ends afterwards.
            UniqueFile next = CreateInstance(PIPE_UNLIMITED_INSTANCES, sddl);
            Exchange(owner, io);
            if (!next || WaitForSingleObject(stop.get(), 0) == WAIT_OBJECT_0) return;
            // Closing without DisconnectNamedPipe lets the client still read
            // what is buffered.
            current = std::move(next);
        }
    }

    void Exchange(AmbrelStandin& owner, PipeIo& io) {
        {
            std::lock_guard<std::mutex> guard(owner.lock_);
            ++owner.connections_;
        }
        Answer answer;
        const bool queued = owner.TakeQueued(answer);
        if (queued && answer.dropOnConnect) return;
        if (queued && answer.unreadHoldMs != 0) {
            io.Pause(answer.unreadHoldMs);
            return;
        }
        if (queued && !io.Pause(answer.requestDelayMs)) return;

        const bool dropEarly = queued && answer.dropAfterFirstRead;
        std::string request;
        const bool complete = ReadRequest(io, request, !dropEarly);
        if (!request.empty()) owner.Record(request);
        if (!complete || dropEarly) return;
        if (!queued) answer = owner.FromScript(request);
        if (!SendAnswer(io, answer)) return;
        if (answer.holdOpen) WaitForClientClose(io);
    }
};

AmbrelStandin::AmbrelStandin() = default;

AmbrelStandin::~AmbrelStandin() { Stop(); }

void AmbrelStandin::Queue(Answer answer) {
    std::lock_guard<std::mutex> guard(lock_);
    queue_.push_back(std::move(answer));
}

void AmbrelStandin::SetOwner(std::wstring sddl) {
    std::lock_guard<std::mutex> guard(lock_);
    ownerSddl_ = std::move(sddl);
}

std::wstring AmbrelStandin::OwnerSddl() const {
    std::lock_guard<std::mutex> guard(lock_);
    return ownerSddl_;
}

void AmbrelStandin::SetScript(Script script) {
    std::lock_guard<std::mutex> guard(lock_);
    script_ = std::move(script);
}

// The first instance is created on the calling thread, so a failure throws here and a client can
// connect as soon as this returns. The raw handle passes into the lambda, where a UniqueFile owns
// it again.
void AmbrelStandin::Start() {
    Stop();
    auto server = std::make_unique<Server>(OwnerSddl());
    UniqueFile first = CreateInstanceOrThrow(PIPE_UNLIMITED_INSTANCES, server->sddl);
    Server* raw = server.get();
    server->thread = std::thread(
        [this, raw, handle = first.release()]() { raw->Serve(*this, UniqueFile(handle)); });
    server_ = std::move(server);
}

void AmbrelStandin::StartBusy() {
    Stop();
    auto server = std::make_unique<Server>(OwnerSddl());
    // With a maximum of one instance, the client opened next occupies the whole pipe. No thread is
    // started, so nobody ever answers.
    server->heldInstance = CreateInstanceOrThrow(1, server->sddl);
    server->busyClient.reset(CreateFileW(kAmbrelControlPipeName, GENERIC_READ | GENERIC_WRITE, 0,
                                         nullptr, OPEN_EXISTING, 0, nullptr));
    if (!server->busyClient) throw std::runtime_error("ambrel stand-in: busy holder failed");
    server_ = std::move(server);
}

void AmbrelStandin::StartInboundOnly() {
    Stop();
    auto server = std::make_unique<Server>(OwnerSddl());
    server->heldInstance = CreateInstanceOrThrow(1, server->sddl, PIPE_ACCESS_INBOUND);
    server_ = std::move(server);
}

void AmbrelStandin::Stop() {
    if (!server_) return;
    SetEvent(server_->stop.get());
    // The thread uses the Server object and its stop event, so it must have ended before reset()
    // destroys them. lock_ must not be held here, because the thread may need it to finish.
    if (server_->thread.joinable()) server_->thread.join();
    server_.reset();
}

std::vector<std::string> AmbrelStandin::Requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

std::size_t AmbrelStandin::ConnectionCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return connections_;
}

void AmbrelStandin::Record(std::string request) {
    std::lock_guard<std::mutex> guard(lock_);
    requests_.push_back(std::move(request));
}

bool AmbrelStandin::TakeQueued(Answer& answer) {
    std::lock_guard<std::mutex> guard(lock_);
    if (queue_.empty()) return false;
    answer = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

Answer AmbrelStandin::FromScript(const std::string& request) {
    Script script;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Copied so that the script runs without lock_. It may then call Queue or Requests on this
        // object, which would deadlock on the non-recursive mutex otherwise.
        script = script_;
    }
    if (script) return script(request);
    return Line(R"({"ok":false,"error":"no scripted answer"})");
}

}  // namespace ambrel
