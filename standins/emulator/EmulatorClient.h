#pragma once
// Test stand-in for the card emulator: the client end of the emulator pipe
// "\\.\pipe\Morvane". It connects, announces a card (Insert with an ATR) and
// its removal, answers each request frame of the driver from a queue or a
// script, records every frame it receives byte for byte, and can misbehave on
// purpose (raw bytes, a frame split across writes, a disconnect mid-frame).

#include <windows.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace emulator {

extern const wchar_t kPipeName[];

// Message types on the wire.
enum : unsigned char {
    kColdReset = 0x01,
    kPowerDown = 0x02,
    kWarmReset = 0x03,
    kTransmit = 0x04,
    kInsert = 0x10,
    kRemove = 0x11,
    kResponseOk = 0x20,
    kResponseData = 0x21,
    kResponseError = 0x22,
};

// One frame: the 4-byte little-endian length (type and body), type, body.
std::string Frame(unsigned char type, const std::string& body = std::string());
// A frame whose length field says `length`, whatever follows.
std::string FrameWithLength(unsigned long length, unsigned char type, const std::string& body);
std::string LittleEndian32(unsigned long value);

// A frame as the client received it.
struct Received {
    std::string bytes;  // the whole frame, length prefix included
    unsigned char type() const { return bytes.size() > 4 ? static_cast<unsigned char>(bytes[4]) : 0; }
    std::string body() const { return bytes.size() > 5 ? bytes.substr(5) : std::string(); }
};

// What the client does in answer to one request frame.
struct Reply {
    std::string bytes;       // sent after the delay (empty: nothing is sent)
    DWORD delayMs = 0;       // pause before sending
    std::size_t piece = 0;   // non-zero: written in pieces of this many bytes
    DWORD piecePauseMs = 0;  // pause between pieces
};

Reply Ok();
Reply Data(const std::string& response);
Reply Error(unsigned long code);
Reply ErrorWithBody(const std::string& body);
Reply Never();
Reply Late(Reply reply, DWORD delayMs);
// The reply sent twice, back to back.
Reply Twice(Reply reply);
// An Insert of the ATR first, then the reply.
Reply InsertThen(const std::string& atr, Reply reply);
Reply Raw(const std::string& bytes);

// Whether a connected client reads the driver's frames (and answers them).
// One that does not lets the driver's writes pile up in the pipe.
enum class Reading { On, Off };

class EmulatorClient {
public:
    // Maps a request frame to the reply; used when no reply is queued.
    using Script = std::function<Reply(const Received& request)>;

    EmulatorClient();
    ~EmulatorClient();  // Disconnect()
    EmulatorClient(const EmulatorClient&) = delete;
    EmulatorClient& operator=(const EmulatorClient&) = delete;

    // Opens the pipe, retrying while it is missing or busy, for at most
    // timeoutMs. False when no connection was made; LastConnectError() tells
    // the last open error. With Reading::Off nothing is read, answered or
    // recorded, and the driver's end of the connection is not watched.
    bool Connect(DWORD timeoutMs = 10000, const wchar_t* pipeName = kPipeName,
                 Reading reading = Reading::On);
    DWORD LastConnectError() const { return lastConnectError_; }
    // Closes the client end and stops answering. Safe when not connected.
    void Disconnect();
    // The driver ended the connection (a read of the client failed).
    bool WaitForDisconnected(DWORD timeoutMs) const;
    bool Connected() const;

    // The oldest queued reply answers the next request; with none queued the
    // script answers; with no script either, ResponseOk.
    void Queue(Reply reply);
    void SetScript(Script script);

    bool Insert(const std::string& atr);
    bool Remove();
    // Raw bytes, in one write or in pieces with a pause between them.
    bool Send(const std::string& bytes);
    bool SendInPieces(const std::string& bytes, std::size_t piece, DWORD pauseMs);

    // Waits until the driver has written bytes that this client has not read.
    bool WaitForUnread(DWORD timeoutMs) const;

    // Every frame received so far on any connection of this client, in order.
    std::vector<Received> Frames() const;
    bool WaitForFrames(std::size_t count, DWORD timeoutMs) const;

private:
    void ReadLoop();
    bool ReadExact(char* buffer, DWORD length);
    bool WriteAll(const char* data, std::size_t length);
    void Answer(const Received& request);
    Reply NextReply(const Received& request);

    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE stop_ = nullptr;
    std::thread reader_;
    std::mutex writeLock_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::deque<Reply> queue_;
    Script script_;
    std::vector<Received> frames_;
    bool readerEnded_ = true;
    DWORD lastConnectError_ = 0;
};

}  // namespace emulator
