#pragma once
// The local pipe between a driver host process (server) and the smart card
// service's client side, winscard.dll: one reader's I/O controls.
//
// One request  = code, output capacity, input length, input   (ULONGs, little-endian)
// One answer   = status (NTSTATUS), information, output length, output
// A connection carries any number of requests, one at a time. A host serves
// "\\.\pipe\SeldornReaderHost.<n>" for its instance number n.

#include <windows.h>

#include <UniqueHandle.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace readerpipe {

using Bytes = std::vector<BYTE>;

inline constexpr unsigned kMaxInstances = 8;
inline constexpr DWORD kMaxPayload = 70000;  // a transmit's header, command and slack

std::wstring PipeName(unsigned instance);

struct Answer {
    LONG status = 0;
    DWORD information = 0;
    Bytes output;
};

// Moves exactly length bytes through an overlapped pipe. Fails on an error,
// the end of the stream, the cancel event (may be null) or the time-out; on
// cancel or time-out the operation is cancelled and waited for first.
bool TransferExact(HANDLE pipe, bool write, void* buffer, DWORD length, HANDLE cancel,
                   DWORD timeoutMs);

// The client end of one connection.
class Connection {
public:
    // Connects to a running host's pipe; false when none serves that instance.
    bool Open(unsigned instance, DWORD timeoutMs);
    bool IsOpen() const { return static_cast<bool>(pipe_); }
    void Close() { pipe_.reset(); }
    // One request. False when the connection failed, or was cancelled or timed
    // out before the answer (the connection is then closed: a late answer
    // cannot be told from the next one).
    bool Call(DWORD code, const BYTE* input, DWORD inputLength, DWORD outputCapacity,
              Answer& answer, HANDLE cancel = nullptr, DWORD timeoutMs = INFINITE);

private:
    seldorn::UniqueFile pipe_;
};

// The host end: serves every connection on a thread of its own.
class Server {
public:
    // code, input, output capacity, an event that is set when the client
    // has gone away while the handler runs.
    using Handler = std::function<Answer(DWORD code, const Bytes& input, DWORD outputCapacity,
                                         HANDLE clientGone)>;

    explicit Server(Handler handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves the instance's pipe; false when it cannot be created (another
    // host serves it).
    bool Start(unsigned instance);
    // Closes every connection and joins every thread.
    void Stop();

private:
    struct Client;
    void AcceptLoop(HANDLE firstInstance);
    void Serve(Client& client);

    Handler handler_;
    std::wstring name_;
    seldorn::UniqueKernelHandle stop_;
    std::thread acceptThread_;
    std::mutex lock_;
    std::list<std::unique_ptr<Client>> clients_;
};

}  // namespace readerpipe
