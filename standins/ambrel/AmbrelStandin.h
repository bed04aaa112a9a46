#pragma once
// Test stand-in for the card service's control pipe "\\.\pipe\AmbrelCtl": a
// server on a thread of the test program that answers each request line from
// a script, records every request line exactly as received, and misbehaves on
// demand (busy, silent, slow, closing early, over-long lines, never reading).
//
// Not running: simply have no started stand-in (the pipe then does not exist).

#include <windows.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ambrel {

// What the stand-in does on one connection.
struct Answer {
    std::string bytes;          // sent exactly as given (Line() adds the line feed)
    DWORD firstByteDelayMs = 0; // pause after reading the request, before the first byte
    DWORD byteDelayMs = 0;      // non-zero: one byte per write, with this pause between bytes
    bool holdOpen = false;      // after sending, keep the connection until the client closes it
    bool dropOnConnect = false; // close the connection at once, without reading the request
    bool dropAfterFirstRead = false;  // read once (at most 4096 bytes), record, then close
    DWORD unreadHoldMs = 0;     // non-zero: read nothing, close after this long or on Stop()
    DWORD requestDelayMs = 0;   // pause after accepting, before reading the request
};

Answer Line(std::string json);                      // json + "\n"
Answer Raw(std::string bytes);                      // no line feed added
Answer Silent();                                    // reads the request, sends nothing, holds open
Answer SlowLine(std::string json, DWORD byteDelayMs);  // json + "\n", one byte at a time
Answer CrLfLine(std::string json);                  // json + "\r\n"
Answer ClosedWithoutLineFeed(std::string json);     // json, then the connection is closed
Answer LineOfLength(std::size_t length);            // a line of exactly length bytes + "\n"
Answer UnendedOfLength(std::size_t length);         // length bytes, no line feed, held open
Answer NeverReads(DWORD holdMs);                    // accepts, reads nothing, closes after holdMs

class AmbrelStandin {
public:
    // Maps a request line (with its line feed) to the answer.
    using Script = std::function<Answer(const std::string& request)>;

    AmbrelStandin();
    ~AmbrelStandin();  // Stop()
    AmbrelStandin(const AmbrelStandin&) = delete;
    AmbrelStandin& operator=(const AmbrelStandin&) = delete;

    // Each connection takes the oldest queued answer; with none queued the
    // script answers; with no script either the reply is
    // {"ok":false,"error":"no scripted answer"}. The queue, the script and
    // the records outlive Stop() and Start().
    void Queue(Answer answer);
    void SetScript(Script script);
    // The security descriptor, as SDDL, of the instances that the next
    // Start*() creates; an empty text creates them without one (no owner).
    // By default "O:SY": owned by LocalSystem, as the card service's pipe is.
    void SetOwner(std::wstring sddl);

    // Serves the pipe; returns once the first instance listens.
    void Start();
    // Creates the one instance and holds it with a client of its own, so that
    // every open sees ERROR_PIPE_BUSY until Stop().
    void StartBusy();
    // Creates one instance that the server only reads from, so that an open
    // for reading and writing fails with ERROR_ACCESS_DENIED until Stop().
    void StartInboundOnly();
    // Closes every instance (the pipe then no longer exists) and joins the
    // server thread. Safe to call when not started.
    void Stop();

    // Every request line received so far, in order, byte for byte (with its
    // line feed; a line cut short by the client is kept as far as it came).
    std::vector<std::string> Requests() const;
    // Connections accepted so far (busy holders not counted).
    std::size_t ConnectionCount() const;

private:
    struct Server;
    void Record(std::string request);
    bool TakeQueued(Answer& answer);
    Answer FromScript(const std::string& request);
    std::wstring OwnerSddl() const;

    mutable std::mutex lock_;
    std::deque<Answer> queue_;
    Script script_;
    std::wstring ownerSddl_ = L"O:SY";
    std::vector<std::string> requests_;
    std::size_t connections_ = 0;
    std::unique_ptr<Server> server_;
};

}  // namespace ambrel
