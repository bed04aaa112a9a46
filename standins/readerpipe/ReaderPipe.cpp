/*
 * Carries smart card reader requests between processes over a local named pipe, with a blocking
 * client end and a threaded host end. Connection::Call writes a 12-byte head and the input, then
 * reads a 12-byte head and the output; Server::Serve does the mirror image around the handler.
 * Both ends move their data through TransferExact, which turns overlapped I/O into a wait that an
 * event or a time-out can end. On the host, Start launches AcceptLoop, which hands each connected
 * pipe to a Serve thread, and Stop ends them all through the shared stop_ event.
 */
#include "ReaderPipe.h"

namespace readerpipe {
namespace {

// Appends the value least significant byte first, whatever the host's byte order: 0x00310014
// becomes 14 00 31 00.
void PutUlong(Bytes& out, DWORD value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(value >> (8 * i)));
}

// Needs four readable bytes. The top byte is widened to DWORD before the shift, because as an int
// a value of 0x80 or more would be shifted into the sign bit.
DWORD GetUlong(const BYTE* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<DWORD>(p[3]) << 24);
}

// Overlapped mode lets a wait on the pipe be combined with the stop event. The pipe is a plain
// byte stream, so the lengths in the heads are what separates one message from the next. Returns
// INVALID_HANDLE_VALUE on failure.
HANDLE CreateInstance(const std::wstring& name) {
    return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
}

}  // namespace

std::wstring PipeName(unsigned instance) {
    return L"\\\\.\\pipe\\SeldornReaderHost." + std::to_wstring(instance);
}

// Loops because a byte pipe may move fewer bytes than asked for. The time-out is one budget for
// the whole transfer, measured from start, and a length of zero succeeds without touching the
// pipe.
bool TransferExact(HANDLE pipe, bool write, void* buffer, DWORD length, HANDLE cancel,
                   DWORD timeoutMs) {
    seldorn::UniqueKernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return false;
    BYTE* bytes = static_cast<BYTE*>(buffer);
    const ULONGLONG start = GetTickCount64();
    DWORD done = 0;
    while (done < length) {
        OVERLAPPED ov{};
        ov.hEvent = event.get();
        ResetEvent(event.get());
        DWORD count = 0;
        BOOL ok = write ? WriteFile(pipe, bytes + done, length - done, &count, &ov)
                        : ReadFile(pipe, bytes + done, length - done, &count, &ov);
        if (!ok) {
            if (GetLastError() != ERROR_IO_PENDING) return false;
            // Only what is left of the budget is waited for: with 5000 ms allowed and 1200 ms
            // spent, the wait is 3800 ms. Once the budget is used up the wait is 0, which still
            // accepts an operation that has already finished.
            DWORD wait = INFINITE;
            if (timeoutMs != INFINITE) {
                const ULONGLONG spent = GetTickCount64() - start;
                wait = spent >= timeoutMs ? 0 : static_cast<DWORD>(timeoutMs - spent);
            }
            // The I/O event comes first because the wait reports the lowest signalled index, so a
            // finished transfer wins over a cancel that arrives at the same time.
            HANDLE handles[2] = {event.get(), cancel};
            const DWORD which =
                WaitForMultipleObjects(cancel != nullptr ? 2 : 1, handles, FALSE, wait);
            if (which != WAIT_OBJECT_0) {
                // The system may write to ov and the caller's buffer until the operation has
                // really ended. Waiting after the cancel keeps it from writing into a stack frame
                // that is gone.
                CancelIoEx(pipe, &ov);
                GetOverlappedResult(pipe, &ov, &count, TRUE);
                return false;
            }
            if (!GetOverlappedResult(pipe, &ov, &count, FALSE)) return false;
        }
        // No progress counts as the end of the stream; carrying on would loop without end.
        if (count == 0) return false;
        done += count;
    }
    return true;
}

// Retries only while every instance of the pipe is taken; another error, such as no pipe of that
// name, fails at once. The loop is needed because another client can take the free instance
// between the wait and the next open.
bool Connection::Open(unsigned instance, DWORD timeoutMs) {
    const std::wstring name = PipeName(instance);
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        pipe_.reset(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
        if (pipe_) return true;
        if (GetLastError() != ERROR_PIPE_BUSY) return false;
        const ULONGLONG spent = GetTickCount64() - start;
        if (spent >= timeoutMs) return false;
        // The result is not needed, as the next open decides. The argument is at least 1 here,
        // which matters because 0 would select the pipe's default wait.
        WaitNamedPipeW(name.c_str(), static_cast<DWORD>(timeoutMs - spent));
    }
}

// The time-out applies to each of the up to three transfers, not to their sum. An input over
// kMaxPayload is refused before anything is sent, so the connection stays usable in that case.
bool Connection::Call(DWORD code, const BYTE* input, DWORD inputLength, DWORD outputCapacity,
                      Answer& answer, HANDLE cancel, DWORD timeoutMs) {
    answer = Answer{};
    if (!pipe_ || inputLength > kMaxPayload) return false;
    Bytes request;
    request.reserve(12 + inputLength);
    PutUlong(request, code);
    PutUlong(request, outputCapacity);
    PutUlong(request, inputLength);
    if (inputLength != 0) request.insert(request.end(), input, input + inputLength);
    BYTE head[12];
    bool ok = TransferExact(pipe_.get(), true, request.data(), static_cast<DWORD>(request.size()),
                            cancel, timeoutMs) &&
              TransferExact(pipe_.get(), false, head, sizeof head, cancel, timeoutMs);
    if (ok) {
        answer.status = static_cast<LONG>(GetUlong(head));
        answer.information = GetUlong(head + 4);
        const DWORD outputLength = GetUlong(head + 8);
        // Checked before the resize, so that a bad length cannot cause a huge allocation. The
        // bytes that follow stay unread, which is one more reason to drop the connection below.
        ok = outputLength <= kMaxPayload;
        if (ok) {
            answer.output.resize(outputLength);
            ok = outputLength == 0 || TransferExact(pipe_.get(), false, answer.output.data(),
                                                    outputLength, cancel, timeoutMs);
        }
    }
    if (!ok) pipe_.reset();
    return ok;
}

// Held by pointer in clients_, so its address stays fixed while Serve works on a reference to it.
// Serve sets done as its last step, which tells AcceptLoop that a join will not block for long.
struct Server::Client {
    seldorn::UniqueFile pipe;
    std::thread thread;
    std::atomic<bool> done{false};
};

Server::Server(Handler handler) : handler_(std::move(handler)) {}
Server::~Server() { Stop(); }

// The stop event must exist before the accept thread runs. The first pipe instance is made here
// and not on that thread, so that a failure reaches the caller and clients can connect as soon as
// this returns true.
bool Server::Start(unsigned instance) {
    name_ = PipeName(instance);
    stop_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop_) return false;
    // A second host of the same instance would share the name; refuse it.
    HANDLE probe = CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    // ERROR_PIPE_BUSY also proves that a host exists: its name is there, but its instances are all
    // taken.
    if (probe != INVALID_HANDLE_VALUE || GetLastError() == ERROR_PIPE_BUSY) {
        if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
        return false;
    }
    HANDLE first = CreateInstance(name_);
    if (first == INVALID_HANDLE_VALUE) return false;
    acceptThread_ = std::thread([this, first] { AcceptLoop(first); });
    return true;
}

// The order matters: the accept thread is joined first, so no client can be added after the list
// is taken. A second call, or one without a successful Start, finds no joinable thread and
// returns.
void Server::Stop() {
    if (!acceptThread_.joinable()) return;
    SetEvent(stop_.get());
    acceptThread_.join();
    std::list<std::unique_ptr<Client>> clients;
    {
        std::lock_guard<std::mutex> guard(lock_);
        clients.swap(clients_);
    }
    for (auto& client : clients) {
        // Cancels what is pending on the pipe from whichever thread issued it. The serving thread
        // also watches stop_, but a running handler must return before the join can finish.
        CancelIoEx(client->pipe.get(), nullptr);
        client->thread.join();
    }
}

void Server::AcceptLoop(HANDLE firstInstance) {
    seldorn::UniqueFile listening(firstInstance);
    seldorn::UniqueKernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    while (listening && event) {
        OVERLAPPED ov{};
        ov.hEvent = event.get();
        ResetEvent(event.get());
        bool connected = ConnectNamedPipe(listening.get(), &ov) != FALSE;
        if (!connected) {
            const DWORD error = GetLastError();
            // The client connected between the creation of the instance and this call, which
            // counts as success.
            if (error == ERROR_PIPE_CONNECTED) {
                connected = true;
            } else if (error == ERROR_IO_PENDING) {
                HANDLE handles[2] = {event.get(), stop_.get()};
                if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0) {
                    CancelIoEx(listening.get(), &ov);
                    DWORD ignored = 0;
                    GetOverlappedResult(listening.get(), &ov, &ignored, TRUE);
                    return;
                }
                DWORD ignored = 0;
                connected = GetOverlappedResult(listening.get(), &ov, &ignored, FALSE) != FALSE;
            }
        }
        if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) return;
        if (connected) {
            auto client = std::make_unique<Client>();
            // The connected instance now belongs to the client, and listening stays empty until
            // the end of the loop body. Openers get ERROR_PIPE_BUSY in between, which
            // Connection::Open waits out.
            client->pipe = std::move(listening);
            Client& ref = *client;
            std::lock_guard<std::mutex> guard(lock_);
            // Finished clients are joined here, so the list does not grow.
            for (auto it = clients_.begin(); it != clients_.end();) {
                if ((*it)->done) {
                    (*it)->thread.join();
                    it = clients_.erase(it);
                } else {
                    ++it;
                }
            }
            // Moving the pointer into the list does not move the Client, so ref stays valid for
            // the new thread.
            clients_.push_back(std::move(client));
            ref.thread = std::thread([this, &ref] { Serve(ref); });
        }
        // If no further instance can be made, listening is empty and the loop condition ends the
        // thread.
        listening.reset(CreateInstance(name_));
    }
}

// Reads the next request's first byte while the handler runs, so that a
// client that goes away (a cancelled wait) is seen at once.
void Server::Serve(Client& client) {
    HANDLE pipe = client.pipe.get();
    seldorn::UniqueKernelHandle readEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    seldorn::UniqueKernelHandle gone(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    BYTE head[12];
    DWORD carried = 0;  // bytes of the head already read by the watch
    while (readEvent && gone) {
        // After the first round the watch has already read head[0], so with carried at 1 this
        // reads the other 11 bytes behind it.
        if (!TransferExact(pipe, false, head + carried, sizeof head - carried, stop_.get(),
                           INFINITE))
            break;
        carried = 0;
        const DWORD code = GetUlong(head), capacity = GetUlong(head + 4),
                    inputLength = GetUlong(head + 8);
        if (inputLength > kMaxPayload || capacity > kMaxPayload) break;
        Bytes input(inputLength);
        if (inputLength != 0 &&
            !TransferExact(pipe, false, input.data(), inputLength, stop_.get(), INFINITE))
            break;

        OVERLAPPED ov{};
        ov.hEvent = readEvent.get();
        ResetEvent(readEvent.get());
        ResetEvent(gone.get());
        DWORD count = 0;
        // May overwrite head[0], since the current request's fields were copied out above. The
        // read finishes at once, stays pending, or fails, and a failure means that the client has
        // gone.
        bool peeked = ReadFile(pipe, head, 1, &count, &ov) != FALSE && count == 1;
        const bool pending = !peeked && GetLastError() == ERROR_IO_PENDING;
        if (!peeked && !pending) SetEvent(gone.get());
        std::atomic<bool> handled{false};
        std::thread watcher;
        if (pending) {
            // Wakes when the read ends or the server stops. If the handler is still running,
            // either one sets gone; a client waiting for its answer has no reason to send, so even
            // an arriving byte counts as its departure.
            watcher = std::thread([&] {
                HANDLE handles[2] = {readEvent.get(), stop_.get()};
                WaitForMultipleObjects(2, handles, FALSE, INFINITE);
                if (!handled) SetEvent(gone.get());
            });
        }
        Answer answer = handler_(code, input, capacity, gone.get());
        // Set before the reply goes out, so that the next request, which may follow the answer at
        // once, is not taken for a departure.
        handled = true;
        if (answer.output.size() > capacity) answer.output.resize(capacity);
        Bytes reply;
        PutUlong(reply, static_cast<DWORD>(answer.status));
        PutUlong(reply, answer.information);
        PutUlong(reply, static_cast<DWORD>(answer.output.size()));
        reply.insert(reply.end(), answer.output.begin(), answer.output.end());
        const bool written =
            WaitForSingleObject(gone.get(), 0) != WAIT_OBJECT_0 &&
            TransferExact(pipe, true, reply.data(), static_cast<DWORD>(reply.size()),
                          stop_.get(), INFINITE);
        if (pending) {
            // Wait for the next request (or the client's end, or the stop).
            if (written) {
                HANDLE handles[2] = {readEvent.get(), stop_.get()};
                WaitForMultipleObjects(2, handles, FALSE, INFINITE);
            }
            // Reached with the read still open after a stop or an unsent reply; without the cancel
            // the next line could wait forever.
            if (WaitForSingleObject(readEvent.get(), 0) != WAIT_OBJECT_0) CancelIoEx(pipe, &ov);
            peeked = GetOverlappedResult(pipe, &ov, &count, TRUE) != FALSE && count == 1;
            // Makes sure the watcher wakes. It uses this round's locals by reference, so it must
            // be joined before they go out of scope.
            SetEvent(readEvent.get());
            watcher.join();
        }
        if (!written || !peeked) break;
        carried = 1;
    }
    DisconnectNamedPipe(pipe);
    client.done = true;
}

}  // namespace readerpipe
