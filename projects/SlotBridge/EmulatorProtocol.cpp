// The emulator pipe's frames: reading the client's frames on the worker, and
// carrying one request at a time, its write and its wait for the response
// bounded together by the transmit time-out.

#include <cstring>

#include "CardChannel.h"
#include "UniqueHandle.h"

namespace {

DWORD MillisecondsLeft(ULONGLONG deadline) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return 0;
    const ULONGLONG left = deadline - now;
    return left < INFINITE ? static_cast<DWORD>(left) : INFINITE - 1;
}

}  // namespace

// Waits for a transfer that went pending until it completes, the deadline
// passes or the stop is set; in the last two cases cancels it and waits for
// the cancel, so that its buffer and OVERLAPPED are free again.
CardChannel::TransferEnd CardChannel::FinishTransfer(OVERLAPPED* overlapped, HANDLE ioEvent,
                                                     ULONGLONG deadline, DWORD* count) {
    *count = 0;
    const HANDLE waits[2] = {stopEvent, ioEvent};
    const DWORD waitMs = deadline == kNoDeadline ? INFINITE : MillisecondsLeft(deadline);
    const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, waitMs);
    if (woken == WAIT_OBJECT_0 + 1) {
        return GetOverlappedResult(pipe, overlapped, count, FALSE) ? TransferEnd::Done
                                                                   : TransferEnd::Failed;
    }
    CancelIoEx(pipe, overlapped);
    DWORD cancelled = 0;
    GetOverlappedResult(pipe, overlapped, &cancelled, TRUE);
    return woken == WAIT_TIMEOUT ? TransferEnd::TimedOut : TransferEnd::Failed;
}

BOOL CardChannel::IsLiveConnection(LONG connection) const {
    return connected && connectionSerial == connection && !connectionAbandoned;
}

// Starts one transfer only while its connection is live, under the lock that
// a time-out's cancel takes: a transfer is either refused or there for that
// cancel to end, and none ever lands on the next client's connection.
BOOL CardChannel::StartTransfer(LONG connection, PipeDirection direction, BYTE* buffer,
                                ULONG length, OVERLAPPED* overlapped, DWORD* count) {
    EnterCriticalSection(&connectionLock);
    BOOL done = FALSE;
    if (!IsLiveConnection(connection)) {
        SetLastError(ERROR_PIPE_NOT_CONNECTED);
    } else if (direction == PipeDirection::Read) {
        done = ReadFile(pipe, buffer, length, count, overlapped);
    } else {
        done = WriteFile(pipe, buffer, length, count, overlapped);
    }
    const DWORD error = GetLastError();
    LeaveCriticalSection(&connectionLock);
    SetLastError(error);
    return done;
}

CardChannel::TransferEnd CardChannel::TransferExact(LONG connection, PipeDirection direction,
                                                    BYTE* buffer, ULONG length,
                                                    OVERLAPPED* overlapped, HANDLE ioEvent,
                                                    ULONGLONG deadline) {
    ULONG offset = 0;
    while (offset < length) {
        std::memset(overlapped, 0, sizeof(*overlapped));
        overlapped->hEvent = ioEvent;
        ResetEvent(ioEvent);
        DWORD count = 0;
        if (!StartTransfer(connection, direction, buffer + offset, length - offset, overlapped,
                           &count)) {
            if (GetLastError() != ERROR_IO_PENDING) return TransferEnd::Failed;
            const TransferEnd end = FinishTransfer(overlapped, ioEvent, deadline, &count);
            if (end != TransferEnd::Done) return end;
        }
        if (count == 0) return TransferEnd::Failed;
        offset += count;
    }
    return TransferEnd::Done;
}

// The worker's reads wait without a time-out: they end on completion, a
// failure, the stop, or a cancel of the pipe's operations.
BOOL CardChannel::ReadExact(LONG connection, BYTE* buffer, ULONG length, OVERLAPPED* overlapped,
                            HANDLE ioEvent) {
    return TransferExact(connection, PipeDirection::Read, buffer, length, overlapped, ioEvent,
                         kNoDeadline) == TransferEnd::Done;
}

CardChannel::TransferEnd CardChannel::WriteExact(LONG connection, const BYTE* buffer,
                                                 ULONG length, OVERLAPPED* overlapped,
                                                 HANDLE ioEvent, ULONGLONG deadline) {
    return TransferExact(connection, PipeDirection::Write, const_cast<BYTE*>(buffer), length,
                         overlapped, ioEvent, deadline);
}

BOOL CardChannel::ReadMessage(LONG connection, BYTE* type, const BYTE** body, ULONG* bodyLength,
                              OVERLAPPED* overlapped, HANDLE ioEvent) {
    *type = 0;
    *body = nullptr;
    *bodyLength = 0;
    BYTE prefix[kChannelPrefixSize];
    if (!ReadExact(connection, prefix, sizeof(prefix), overlapped, ioEvent)) return FALSE;
    const ULONG length = LoadLittleEndian32(prefix);
    if (length - 1 > kChannelMaxBody) {
        LogWrite(MVN_LOG_TAG, "ERROR", "channel: illegal message length %lu - dropping the connection.",
                 length);
        return FALSE;
    }
    if (!ReadExact(connection, rx, length, overlapped, ioEvent)) return FALSE;
    *type = rx[0];
    *body = rx + 1;
    *bodyLength = length - 1;
    return TRUE;
}

VOID CardChannel::ReceiveLoop(LONG connection, OVERLAPPED* overlapped, HANDLE ioEvent) {
    for (;;) {
        BYTE type = 0;
        const BYTE* body = nullptr;
        ULONG bodyLength = 0;
        if (!ReadMessage(connection, &type, &body, &bodyLength, overlapped, ioEvent)) return;
        // A request timed out on this connection: whatever came after it may
        // be its late answer, so nothing more is taken from this client.
        if (connectionAbandoned) return;
        switch (static_cast<ChannelMessageType>(type)) {
        case ChannelMessageType::ResponseOk:
        case ChannelMessageType::ResponseData:
        case ChannelMessageType::ResponseError:
            // Only the first response after a request's claim fills the slot: a
            // second one must not overwrite the answer its request is reading.
            if (InterlockedCompareExchange(&responseWanted, 0, 1) != 1) break;
            responseLength = bodyLength;
            std::memcpy(responseBody, body, bodyLength);
            responseType = type;
            SetEvent(responseEvent);
            break;
        case ChannelMessageType::Insert:
            if (bodyLength == 0 || bodyLength > kMaxAtrLength) {
                LogWrite(MVN_LOG_TAG, "ERROR", "channel: Insert carried an illegal ATR length (%lu).",
                         bodyLength);
                return;
            }
            SetCard(TRUE, body, bodyLength);
            break;
        case ChannelMessageType::Remove:
            SetCard(FALSE, nullptr, 0);
            break;
        default:
            LogWrite(MVN_LOG_TAG, "ERROR", "channel: unexpected message type 0x%02X - dropping the connection.",
                     static_cast<unsigned int>(type));
            return;
        }
    }
}

NTSTATUS CardChannel::Request(ChannelMessageType type, const BYTE* body, ULONG bodyLength,
                              BYTE* response, ULONG capacity, ULONG* responseLengthOut) {
    if (responseLengthOut != nullptr) *responseLengthOut = 0;
    if (!connected || stopEvent == nullptr || responseEvent == nullptr) {
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    if (bodyLength > kChannelMaxBody) return STATUS_INVALID_PARAMETER;
    seldorn::UniqueKernelHandle ioEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!ioEvent) return STATUS_INSUFFICIENT_RESOURCES;

    EnterCriticalSection(&requestLock);
    // Tested again under the lock: a stop releases the pipe and the events
    // under it, and a timed-out connection takes no further request.
    NTSTATUS status = STATUS_DEVICE_NOT_CONNECTED;
    LONG connection = 0;
    if (stopEvent != nullptr && responseEvent != nullptr && pipe != INVALID_HANDLE_VALUE &&
        ClaimResponseSlot(&connection)) {
        StoreLittleEndian32(tx, bodyLength + 1);
        tx[kChannelPrefixSize] = static_cast<BYTE>(type);
        if (body != nullptr && bodyLength != 0) {
            std::memcpy(tx + kChannelPrefixSize + 1, body, bodyLength);
        }
        status = SendAndAwait(type, connection, bodyLength + kChannelPrefixSize + 1,
                              ioEvent.get(), response, capacity, responseLengthOut);
    }
    InterlockedExchange(&responseWanted, 0);
    LeaveCriticalSection(&requestLock);
    return status;
}

// Writes the frame in tx and waits for its answer, both within one transmit
// time-out counted from just before the write: a reader that stops reading
// must not hold the request, nor those queued behind it, for longer.
NTSTATUS CardChannel::SendAndAwait(ChannelMessageType type, LONG connection, ULONG frameLength,
                                   HANDLE ioEvent, BYTE* response, ULONG capacity,
                                   ULONG* responseLengthOut) {
    const ULONGLONG deadline = GetTickCount64() + transmitTimeoutMs;
    OVERLAPPED overlapped;
    switch (WriteExact(connection, tx, frameLength, &overlapped, ioEvent, deadline)) {
    case TransferEnd::Done:
        return AwaitResponse(type, connection, deadline, response, capacity, responseLengthOut);
    case TransferEnd::TimedOut:
        LogWrite(MVN_LOG_TAG, "ERROR",
                 "channel: request 0x%02X could not be written within %lu ms - dropping the connection.",
                 static_cast<unsigned int>(type), transmitTimeoutMs);
        AbandonConnection(connection);
        return STATUS_IO_TIMEOUT;
    default:
        return STATUS_DEVICE_NOT_CONNECTED;
    }
}

// Empties the slot and claims it for a request on the current connection.
// Done under connectionLock, after the connection's start, so that whatever an
// earlier connection or request left signalled is cleared.
BOOL CardChannel::ClaimResponseSlot(LONG* connection) {
    EnterCriticalSection(&connectionLock);
    const BOOL live = IsLiveConnection(connectionSerial);
    if (live) {
        ResetEvent(responseEvent);
        responseType = 0;
        responseLength = 0;
        InterlockedExchange(&responseWanted, 1);
        *connection = connectionSerial;
    }
    LeaveCriticalSection(&connectionLock);
    return live;
}

// A request timed out: its connection ends, and only that one. Its worker
// starts no further read, and the read it may have pending is cancelled.
VOID CardChannel::AbandonConnection(LONG connection) {
    EnterCriticalSection(&connectionLock);
    if (IsLiveConnection(connection)) {
        connectionAbandoned = TRUE;
        CancelIoEx(pipe, nullptr);
    }
    LeaveCriticalSection(&connectionLock);
}

NTSTATUS CardChannel::AwaitResponse(ChannelMessageType type, LONG connection,
                                    ULONGLONG deadline, BYTE* response, ULONG capacity,
                                    ULONG* responseLengthOut) {
    const HANDLE waits[2] = {stopEvent, responseEvent};
    switch (WaitForMultipleObjects(2, waits, FALSE, MillisecondsLeft(deadline))) {
    case WAIT_OBJECT_0:
        return STATUS_DEVICE_NOT_CONNECTED;
    case WAIT_TIMEOUT:
        LogWrite(MVN_LOG_TAG, "ERROR",
                 "channel: no response to request 0x%02X within %lu ms - dropping the connection (a late reply cannot be matched to a request).",
                 static_cast<unsigned int>(type), transmitTimeoutMs);
        AbandonConnection(connection);
        return STATUS_IO_TIMEOUT;
    case WAIT_OBJECT_0 + 1:
        break;
    default:
        return STATUS_UNSUCCESSFUL;
    }
    switch (static_cast<ChannelMessageType>(responseType)) {
    case ChannelMessageType::ResponseError: {
        const ULONG code = responseLength >= 4 ? LoadLittleEndian32(responseBody) : 0;
        LogWrite(MVN_LOG_TAG, "WARN", "channel: emulator returned an error for request 0x%02X (code %lu).",
                 static_cast<unsigned int>(type), code);
        return STATUS_UNSUCCESSFUL;
    }
    case ChannelMessageType::ResponseData:
        if (response == nullptr) return STATUS_SUCCESS;
        if (responseLength > capacity) {
            LogWrite(MVN_LOG_TAG, "ERROR", "channel: response of %lu bytes exceeds the %lu byte buffer.",
                     responseLength, capacity);
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(response, responseBody, responseLength);
        if (responseLengthOut != nullptr) *responseLengthOut = responseLength;
        return STATUS_SUCCESS;
    case ChannelMessageType::ResponseOk:
        return STATUS_SUCCESS;
    default:
        return STATUS_DEVICE_NOT_CONNECTED;
    }
}
