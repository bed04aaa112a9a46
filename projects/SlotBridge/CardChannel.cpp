// The card channel: its start and stop, the emulator pipe server, the worker
// that accepts one emulator at a time, and the card's coming and going.

#include "CardChannel.h"

#include <sddl.h>

#include <cstring>

#include "Device.h"
#include "UniqueHandle.h"

namespace {

// LocalSystem and the built-in Administrators, nobody else.
constexpr wchar_t kPipeSecurity[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
constexpr DWORD kPipeBufferSize = kChannelMaxLength;
constexpr DWORD kWorkerExitWaitMs = 5000;

}  // namespace

CardChannel::CardChannel(WDFDEVICE device, BOOLEAN stub, ULONG transmitTimeoutMs)
    : device(device),
      stub(stub),
      transmitTimeoutMs(transmitTimeoutMs),
      pipe(INVALID_HANDLE_VALUE),
      worker(nullptr),
      stopEvent(nullptr),
      responseEvent(nullptr),
      running(FALSE),
      connected(FALSE),
      present(FALSE),
      atr{},
      atrLen(0),
      responseType(0),
      responseLength(0),
      connectionAbandoned(FALSE),
      responseWanted(0),
      connectionSerial(0),
      abandonedWorker(nullptr) {
    InitializeCriticalSection(&requestLock);
    InitializeCriticalSection(&atrLock);
    InitializeCriticalSection(&connectionLock);
}

CardChannel::~CardChannel() {
    Stop();
    ReapAbandonedWorker();
    DeleteCriticalSection(&connectionLock);
    DeleteCriticalSection(&atrLock);
    DeleteCriticalSection(&requestLock);
}

NTSTATUS CardChannel::Start() {
    if (running) return STATUS_SUCCESS;
    ReapAbandonedWorker();

    stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    responseEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (stopEvent == nullptr || responseEvent == nullptr) {
        LogWrite(MVN_LOG_TAG, "ERROR", "channel: CreateEvent failed (%lu).", GetLastError());
        Stop();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    running = TRUE;

    if (stub) return StartStubCard();

    const NTSTATUS status = CreatePipe();
    if (!NT_SUCCESS(status)) {
        Stop();
        return status;
    }
    worker = CreateThread(nullptr, 0, &CardChannel::WorkerThreadProc, this, 0, nullptr);
    if (worker == nullptr) {
        LogWrite(MVN_LOG_TAG, "ERROR", "channel: CreateThread failed (%lu).", GetLastError());
        Stop();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CardChannel::CreatePipe() {
    seldorn::UniqueLocalMemory descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            kPipeSecurity, SDDL_REVISION_1,
            reinterpret_cast<PSECURITY_DESCRIPTOR*>(descriptor.put()), nullptr)) {
        LogWrite(MVN_LOG_TAG, "ERROR", "channel: cannot build the pipe security descriptor (%lu).",
                 GetLastError());
        return STATUS_UNSUCCESSFUL;
    }
    SECURITY_ATTRIBUTES attributes = {};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = descriptor.get();
    attributes.bInheritHandle = FALSE;

    // The first instance only: a squatter that holds the name makes the start
    // fail instead of sharing the name with the card service.
    pipe = CreateNamedPipeW(MVN_EMULATOR_PIPE_NAME,
                            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                                FILE_FLAG_FIRST_PIPE_INSTANCE,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                PIPE_REJECT_REMOTE_CLIENTS,
                            1, kPipeBufferSize, kPipeBufferSize, 0, &attributes);
    const DWORD error = GetLastError();
    descriptor.reset();
    if (pipe == INVALID_HANDLE_VALUE) {
        LogWrite(MVN_LOG_TAG, "ERROR", "channel: CreateNamedPipe failed (%lu).", error);
        return STATUS_UNSUCCESSFUL;
    }
    LogWrite(MVN_LOG_TAG, "INFO", "channel: listening on %ls (SYSTEM and Administrators only).",
             MVN_EMULATOR_PIPE_NAME);
    return STATUS_SUCCESS;
}

DWORD WINAPI CardChannel::WorkerThreadProc(LPVOID parameter) {
    static_cast<CardChannel*>(parameter)->WorkerLoop();
    return 0;
}

VOID CardChannel::WorkerLoop() {
    seldorn::UniqueKernelHandle ioEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!ioEvent) {
        LogWrite(MVN_LOG_TAG, "ERROR", "channel: worker CreateEvent failed (%lu).",
                 GetLastError());
        return;
    }
    OVERLAPPED overlapped;
    while (running && WaitForSingleObject(stopEvent, 0) != WAIT_OBJECT_0) {
        if (!ConnectClient(&overlapped, ioEvent.get())) {
            // Only a stop ends the listening: a wait cancelled by another
            // thread's cancel of the pipe's operations listens again.
            if (GetLastError() == ERROR_OPERATION_ABORTED && running &&
                WaitForSingleObject(stopEvent, 0) != WAIT_OBJECT_0) {
                continue;
            }
            break;
        }
        const LONG connection = BeginConnection();
        LogWrite(MVN_LOG_TAG, "INFO", "channel: emulator connected.");
        ReceiveLoop(connection, &overlapped, ioEvent.get());
        EndConnection();
    }
}

// A fresh connection: nothing a request did on an earlier one applies to it.
LONG CardChannel::BeginConnection() {
    EnterCriticalSection(&connectionLock);
    const LONG connection = ++connectionSerial;
    connectionAbandoned = FALSE;
    connected = TRUE;
    LeaveCriticalSection(&connectionLock);
    return connection;
}

// The end of one connection: the card goes, a request still waiting fails as
// not connected, and the pipe is freed for the next client.
VOID CardChannel::EndConnection() {
    // From here on no request claims the slot or starts a transfer on this
    // connection, and no time-out cancels anything on the pipe.
    EnterCriticalSection(&connectionLock);
    connected = FALSE;
    LeaveCriticalSection(&connectionLock);
    LogWrite(MVN_LOG_TAG, "INFO", "channel: emulator disconnected.");
    if (present) SetCard(FALSE, nullptr, 0);
    // A request whose answer has already filled the slot keeps it.
    if (InterlockedCompareExchange(&responseWanted, 0, 1) == 1) {
        responseType = 0;
        SetEvent(responseEvent);
    }
    DisconnectNamedPipe(pipe);
}

BOOL CardChannel::ConnectClient(OVERLAPPED* overlapped, HANDLE ioEvent) {
    ResetEvent(ioEvent);
    std::memset(overlapped, 0, sizeof(*overlapped));
    overlapped->hEvent = ioEvent;
    if (ConnectNamedPipe(pipe, overlapped)) return TRUE;
    const DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED) return TRUE;
    if (error != ERROR_IO_PENDING) {
        LogWrite(MVN_LOG_TAG, "ERROR", "channel: ConnectNamedPipe failed (%lu).", error);
        return FALSE;
    }
    const HANDLE waits[2] = {stopEvent, ioEvent};
    DWORD transferred = 0;
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        return GetOverlappedResult(pipe, overlapped, &transferred, FALSE);
    }
    CancelIoEx(pipe, overlapped);
    GetOverlappedResult(pipe, overlapped, &transferred, TRUE);
    return FALSE;
}

VOID CardChannel::SetCard(BOOLEAN cardPresent, const BYTE* atrBytes, ULONG atrLength) {
    EnterCriticalSection(&atrLock);
    if (cardPresent && atrBytes != nullptr && atrLength >= 1 && atrLength <= kMaxAtrLength) {
        std::memcpy(atr, atrBytes, atrLength);
        atrLen = atrLength;
    } else if (!cardPresent) {
        atrLen = 0;
    }
    LeaveCriticalSection(&atrLock);
    present = cardPresent;
    OnCardChange(device, cardPresent);
}

ULONG CardChannel::GetAtr(BYTE* buffer, ULONG capacity) {
    ULONG length = 0;
    EnterCriticalSection(&atrLock);
    if (atrLen != 0 && atrLen <= capacity) {
        std::memcpy(buffer, atr, atrLen);
        length = atrLen;
    }
    LeaveCriticalSection(&atrLock);
    return length;
}

VOID CardChannel::Stop() {
    running = FALSE;
    if (stopEvent != nullptr) SetEvent(stopEvent);
    if (pipe != INVALID_HANDLE_VALUE) CancelIoEx(pipe, nullptr);
    if (worker != nullptr) {
        if (WaitForSingleObject(worker, kWorkerExitWaitMs) == WAIT_OBJECT_0) {
            CloseHandle(worker);
        } else {
            LogWrite(MVN_LOG_TAG, "WARN", "channel: worker did not exit within 5s; abandoning it.");
            abandonedWorker = worker;
        }
        worker = nullptr;
    }
    // A request that is still writing has been woken by the stop event and
    // holds the request lock until it has left the pipe and the events.
    EnterCriticalSection(&requestLock);
    if (abandonedWorker == nullptr && pipe != INVALID_HANDLE_VALUE) {
        CloseHandle(pipe);
        pipe = INVALID_HANDLE_VALUE;
    }
    LeaveCriticalSection(&requestLock);
    connected = FALSE;
    if (present) SetCard(FALSE, nullptr, 0);
    EnterCriticalSection(&requestLock);
    if (abandonedWorker == nullptr) CloseEvents();
    LeaveCriticalSection(&requestLock);
}

VOID CardChannel::CloseEvents() {
    if (responseEvent != nullptr) {
        CloseHandle(responseEvent);
        responseEvent = nullptr;
    }
    if (stopEvent != nullptr) {
        CloseHandle(stopEvent);
        stopEvent = nullptr;
    }
}

// An abandoned worker may still use the pipe and the events: they are closed
// only once it has ended.
VOID CardChannel::ReapAbandonedWorker() {
    if (abandonedWorker == nullptr) return;
    WaitForSingleObject(abandonedWorker, INFINITE);
    CloseHandle(abandonedWorker);
    abandonedWorker = nullptr;
    EnterCriticalSection(&requestLock);
    if (pipe != INVALID_HANDLE_VALUE) {
        CloseHandle(pipe);
        pipe = INVALID_HANDLE_VALUE;
    }
    CloseEvents();
    LeaveCriticalSection(&requestLock);
}

NTSTATUS CardChannel::PowerDown() {
    if (stub) return STATUS_SUCCESS;
    return Request(ChannelMessageType::PowerDown, nullptr, 0, nullptr, 0, nullptr);
}

NTSTATUS CardChannel::ColdReset() {
    if (stub) return STATUS_SUCCESS;
    return Request(ChannelMessageType::ColdReset, nullptr, 0, nullptr, 0, nullptr);
}

NTSTATUS CardChannel::WarmReset() {
    if (stub) return STATUS_SUCCESS;
    return Request(ChannelMessageType::WarmReset, nullptr, 0, nullptr, 0, nullptr);
}

NTSTATUS CardChannel::Transmit(const BYTE* command, ULONG commandLength, BYTE* response,
                               ULONG capacity, ULONG* responseLength) {
    if (stub) return StubAnswer(command, commandLength, response, capacity, responseLength);
    return Request(ChannelMessageType::Transmit, command, commandLength, response, capacity,
                   responseLength);
}
