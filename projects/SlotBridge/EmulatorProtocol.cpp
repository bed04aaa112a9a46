// The emulator pipe's frames: reading the client's frames on the worker, and
// carrying one request at a time with a bounded wait for its response.

#include <cstring>

#include "CardChannel.h"
#include "UniqueHandle.h"

namespace {

enum class PipeDirection { Read, Write };

// One overlapped transfer of the remaining bytes, ended by its completion or
// by the stop event. Returns the count moved; 0 is a failure.
DWORD TransferOnce(HANDLE pipe, PipeDirection direction, BYTE* buffer, ULONG length,
                   OVERLAPPED* overlapped, HANDLE ioEvent, HANDLE stopEvent) {
    std::memset(overlapped, 0, sizeof(*overlapped));
    overlapped->hEvent = ioEvent;
    ResetEvent(ioEvent);
    DWORD count = 0;
    const BOOL done = direction == PipeDirection::Read
                          ? ReadFile(pipe, buffer, length, &count, overlapped)
                          : WriteFile(pipe, buffer, length, &count, overlapped);
    if (done) return count;
    if (GetLastError() != ERROR_IO_PENDING) return 0;
    const HANDLE waits[2] = {stopEvent, ioEvent};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        return GetOverlappedResult(pipe, overlapped, &count, FALSE) ? count : 0;
    }
    CancelIoEx(pipe, overlapped);
    GetOverlappedResult(pipe, overlapped, &count, TRUE);
    return 0;
}

BOOL TransferExact(HANDLE pipe, PipeDirection direction, BYTE* buffer, ULONG length,
                   OVERLAPPED* overlapped, HANDLE ioEvent, HANDLE stopEvent) {
    ULONG offset = 0;
    while (offset < length) {
        const DWORD count = TransferOnce(pipe, direction, buffer + offset, length - offset,
                                         overlapped, ioEvent, stopEvent);
        if (count == 0) return FALSE;
        offset += count;
    }
    return TRUE;
}

}  // namespace

BOOL CardChannel::ReadExact(BYTE* buffer, ULONG length, OVERLAPPED* overlapped, HANDLE ioEvent) {
    return TransferExact(pipe, PipeDirection::Read, buffer, length, overlapped, ioEvent,
                         stopEvent);
}

BOOL CardChannel::WriteExact(const BYTE* buffer, ULONG length, OVERLAPPED* overlapped,
                             HANDLE ioEvent) {
    return TransferExact(pipe, PipeDirection::Write, const_cast<BYTE*>(buffer), length,
                         overlapped, ioEvent, stopEvent);
}

BOOL CardChannel::ReadMessage(BYTE* type, const BYTE** body, ULONG* bodyLength,
                              OVERLAPPED* overlapped, HANDLE ioEvent) {
    *type = 0;
    *body = nullptr;
    *bodyLength = 0;
    BYTE prefix[kChannelPrefixSize];
    if (!ReadExact(prefix, sizeof(prefix), overlapped, ioEvent)) return FALSE;
    const ULONG length = LoadLittleEndian32(prefix);
    if (length - 1 > kChannelMaxBody) {
        LogWrite(MVN_LOG_TAG, "ERROR", "channel: illegal message length %lu - dropping the connection.",
                 length);
        return FALSE;
    }
    if (!ReadExact(rx, length, overlapped, ioEvent)) return FALSE;
    *type = rx[0];
    *body = rx + 1;
    *bodyLength = length - 1;
    return TRUE;
}

VOID CardChannel::ReceiveLoop(OVERLAPPED* overlapped, HANDLE ioEvent) {
    for (;;) {
        BYTE type = 0;
        const BYTE* body = nullptr;
        ULONG bodyLength = 0;
        if (!ReadMessage(&type, &body, &bodyLength, overlapped, ioEvent)) return;
        // A request timed out on this connection: whatever came after it may
        // be its late answer, so nothing more is taken from this client.
        if (connectionAbandoned) return;
        switch (static_cast<ChannelMessageType>(type)) {
        case ChannelMessageType::ResponseOk:
        case ChannelMessageType::ResponseData:
        case ChannelMessageType::ResponseError:
            // Only the first response after a request fills the slot: a second
            // one must not overwrite the answer its request is reading.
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
    if (connected && !connectionAbandoned && stopEvent != nullptr && responseEvent != nullptr &&
        pipe != INVALID_HANDLE_VALUE) {
        ResetEvent(responseEvent);
        responseType = 0;
        responseLength = 0;
        InterlockedExchange(&responseWanted, 1);
        StoreLittleEndian32(tx, bodyLength + 1);
        tx[kChannelPrefixSize] = static_cast<BYTE>(type);
        if (body != nullptr && bodyLength != 0) {
            std::memcpy(tx + kChannelPrefixSize + 1, body, bodyLength);
        }
        const LONG serial = connectionSerial;
        OVERLAPPED overlapped;
        if (WriteExact(tx, bodyLength + kChannelPrefixSize + 1, &overlapped, ioEvent.get())) {
            status = AwaitResponse(type, serial, response, capacity, responseLengthOut);
        }
    }
    InterlockedExchange(&responseWanted, 0);
    LeaveCriticalSection(&requestLock);
    return status;
}

NTSTATUS CardChannel::AwaitResponse(ChannelMessageType type, LONG serial, BYTE* response,
                                    ULONG capacity, ULONG* responseLengthOut) {
    const HANDLE waits[2] = {stopEvent, responseEvent};
    switch (WaitForMultipleObjects(2, waits, FALSE, transmitTimeoutMs)) {
    case WAIT_OBJECT_0:
        return STATUS_DEVICE_NOT_CONNECTED;
    case WAIT_TIMEOUT:
        LogWrite(MVN_LOG_TAG, "ERROR",
                 "channel: no response to request 0x%02X within %lu ms - dropping the connection (a late reply cannot be matched to a request).",
                 static_cast<unsigned int>(type), transmitTimeoutMs);
        // Only the connection the request went out on; when the client has
        // already gone, the worker may be serving the next one.
        if (connectionSerial == serial) {
            connectionAbandoned = TRUE;
            CancelIoEx(pipe, nullptr);
        }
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
