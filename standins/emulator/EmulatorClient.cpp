#include "EmulatorClient.h"

#include <algorithm>
#include <chrono>

namespace emulator {

const wchar_t kPipeName[] = L"\\\\.\\pipe\\Morvane";

namespace {

constexpr DWORD kRetryPauseMs = 20;

// Waits for one overlapped operation on the pipe, or for the stop event.
bool FinishOverlapped(HANDLE pipe, OVERLAPPED* overlapped, HANDLE stop, DWORD* count) {
    // Must run straight after the failed ReadFile or WriteFile, before another call can replace
    // the last error.
    if (GetLastError() != ERROR_IO_PENDING) return false;
    const HANDLE waits[2] = {overlapped->hEvent, stop};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(pipe, overlapped);
        // Waits for the cancelled operation to finish, because the system may use the OVERLAPPED
        // and the buffer until then and both belong to callers that are about to return.
        GetOverlappedResult(pipe, overlapped, count, TRUE);
        return false;
    }
    return GetOverlappedResult(pipe, overlapped, count, FALSE) != FALSE;
}

}  // namespace

std::string LittleEndian32(unsigned long value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

std::string FrameWithLength(unsigned long length, unsigned char type, const std::string& body) {
    return LittleEndian32(length) + static_cast<char>(type) + body;
}

// The length counts the type byte as well as the body: a 3-byte body gives length 4 and a frame of
// 8 bytes in all.
std::string Frame(unsigned char type, const std::string& body) {
    return FrameWithLength(static_cast<unsigned long>(body.size() + 1), type, body);
}

Reply Ok() { return Raw(Frame(kResponseOk)); }
Reply Data(const std::string& response) { return Raw(Frame(kResponseData, response)); }
Reply Error(unsigned long code) { return Raw(Frame(kResponseError, LittleEndian32(code))); }
Reply ErrorWithBody(const std::string& body) { return Raw(Frame(kResponseError, body)); }
Reply Never() { return Reply{}; }

Reply Late(Reply reply, DWORD delayMs) {
    reply.delayMs = delayMs;
    return reply;
}

Reply Twice(Reply reply) {
    reply.bytes += reply.bytes;
    return reply;
}

Reply InsertThen(const std::string& atr, Reply reply) {
    reply.bytes = Frame(kInsert, atr) + reply.bytes;
    return reply;
}

Reply Raw(const std::string& bytes) {
    Reply reply;
    reply.bytes = bytes;
    return reply;
}

// Manual reset, so one SetEvent releases both a reader and a writer and stays in force until
// Connect resets it.
EmulatorClient::EmulatorClient() : stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

EmulatorClient::~EmulatorClient() {
    Disconnect();
    CloseHandle(stop_);
}

bool EmulatorClient::Connect(DWORD timeoutMs, const wchar_t* pipeName, Reading reading) {
    Disconnect();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pipe_ = CreateFileW(pipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
        if (pipe_ != INVALID_HANDLE_VALUE) break;
        lastConnectError_ = GetLastError();
        const bool retry = lastConnectError_ == ERROR_PIPE_BUSY ||
                           lastConnectError_ == ERROR_FILE_NOT_FOUND;
        if (!retry || std::chrono::steady_clock::now() >= deadline) return false;
        Sleep(kRetryPauseMs);
    }
    lastConnectError_ = 0;
    ResetEvent(stop_);
    if (reading == Reading::Off) return true;
    {
        std::lock_guard<std::mutex> guard(lock_);
        readerEnded_ = false;
    }
    reader_ = std::thread([this] { ReadLoop(); });
    return true;
}

void EmulatorClient::Disconnect() {
    if (pipe_ == INVALID_HANDLE_VALUE) return;
    SetEvent(stop_);
    CancelIoEx(pipe_, nullptr);
    // Joined before writeLock_ is taken, since the reader may be inside WriteAll and need that
    // lock to finish. The handle is closed only after both reader and writers are done with it.
    if (reader_.joinable()) reader_.join();
    std::lock_guard<std::mutex> write(writeLock_);
    CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
}

// Also true at once before the first connection and after this side's own Disconnect, as the flag
// only says that no read loop is running.
bool EmulatorClient::WaitForDisconnected(DWORD timeoutMs) const {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                             [this] { return readerEnded_; });
}

bool EmulatorClient::Connected() const {
    std::lock_guard<std::mutex> guard(lock_);
    return pipe_ != INVALID_HANDLE_VALUE && !readerEnded_;
}

void EmulatorClient::Queue(Reply reply) {
    std::lock_guard<std::mutex> guard(lock_);
    queue_.push_back(std::move(reply));
}

void EmulatorClient::SetScript(Script script) {
    std::lock_guard<std::mutex> guard(lock_);
    script_ = std::move(script);
}

bool EmulatorClient::Insert(const std::string& atr) { return Send(Frame(kInsert, atr)); }
bool EmulatorClient::Remove() { return Send(Frame(kRemove)); }

bool EmulatorClient::Send(const std::string& bytes) { return WriteAll(bytes.data(), bytes.size()); }

// piece must not be 0, or the offset would never advance. Ten bytes in pieces of 4 go out as 4, 4
// and 2 with two pauses. The write lock is taken per piece, so another thread's send can land
// between pieces.
bool EmulatorClient::SendInPieces(const std::string& bytes, std::size_t piece, DWORD pauseMs) {
    for (std::size_t offset = 0; offset < bytes.size(); offset += piece) {
        if (offset != 0) Sleep(pauseMs);
        if (!WriteAll(bytes.data() + offset, std::min(piece, bytes.size() - offset))) return false;
    }
    return true;
}

std::vector<Received> EmulatorClient::Frames() const {
    std::lock_guard<std::mutex> guard(lock_);
    return frames_;
}

bool EmulatorClient::WaitForFrames(std::size_t count, DWORD timeoutMs) const {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                             [&] { return frames_.size() >= count; });
}

bool EmulatorClient::WaitForUnread(DWORD timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        DWORD unread = 0;
        if (PeekNamedPipe(pipe_, nullptr, 0, nullptr, &unread, nullptr) && unread != 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        Sleep(kRetryPauseMs);
    }
}

// Holds the write lock for the whole buffer, so bytes from the reader thread and from a caller do
// not mix within one call. Partial writes continue at the new offset.
bool EmulatorClient::WriteAll(const char* data, std::size_t length) {
    std::lock_guard<std::mutex> guard(writeLock_);
    if (pipe_ == INVALID_HANDLE_VALUE) return false;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool ok = true;
    std::size_t offset = 0;
    while (ok && offset < length) {
        OVERLAPPED overlapped = {};
        overlapped.hEvent = event;
        DWORD count = 0;
        if (!WriteFile(pipe_, data + offset, static_cast<DWORD>(length - offset), &count,
                       &overlapped) &&
            !FinishOverlapped(pipe_, &overlapped, stop_, &count)) {
            ok = false;
        } else if (count == 0) {
            ok = false;
        }
        offset += count;
    }
    CloseHandle(event);
    return ok;
}

bool EmulatorClient::ReadExact(char* buffer, DWORD length) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool ok = true;
    DWORD offset = 0;
    while (ok && offset < length) {
        OVERLAPPED overlapped = {};
        overlapped.hEvent = event;
        DWORD count = 0;
        if (!ReadFile(pipe_, buffer + offset, length - offset, &count, &overlapped) &&
            !FinishOverlapped(pipe_, &overlapped, stop_, &count)) {
            ok = false;
        } else if (count == 0) {
            ok = false;
        }
        offset += count;
    }
    CloseHandle(event);
    return ok;
}

void EmulatorClient::ReadLoop() {
    for (;;) {
        char prefix[4];
        if (!ReadExact(prefix, sizeof(prefix))) break;
        unsigned long length = 0;
        // Goes from the last byte to the first because the length is little-endian: 02 01 00 00
        // gives 0x102, or 258. The cast keeps bytes above 0x7F from being sign-extended.
        for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(prefix[i]);
        // The driver never sends more than its largest frame; a length beyond
        // it means the stream is out of step.
        if (length == 0 || length > 65552) break;
        std::string frame(prefix, sizeof(prefix));
        frame.resize(4 + length);
        if (!ReadExact(&frame[4], length)) break;
        Received received{frame};
        {
            std::lock_guard<std::mutex> guard(lock_);
            frames_.push_back(received);
        }
        changed_.notify_all();
        // Runs on the reader thread after the frame is recorded, so a delayed reply also holds
        // back the reading of the next request.
        Answer(received);
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        readerEnded_ = true;
    }
    changed_.notify_all();
}

Reply EmulatorClient::NextReply(const Received& request) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!queue_.empty()) {
        Reply reply = std::move(queue_.front());
        queue_.pop_front();
        return reply;
    }
    // The script runs with lock_ held, and the mutex is not recursive, so a script must not call
    // Queue, Frames or another method that takes it.
    if (script_) return script_(request);
    return Ok();
}

void EmulatorClient::Answer(const Received& request) {
    const Reply reply = NextReply(request);
    // Waits on the stop event instead of sleeping, so a long delay does not hold up Disconnect;
    // the reply is then not sent.
    if (reply.delayMs != 0 && WaitForSingleObject(stop_, reply.delayMs) == WAIT_OBJECT_0) return;
    if (!reply.bytes.empty()) {
        if (reply.piece != 0) {
            SendInPieces(reply.bytes, reply.piece, reply.piecePauseMs);
        } else {
            Send(reply.bytes);
        }
    }
}

}  // namespace emulator
