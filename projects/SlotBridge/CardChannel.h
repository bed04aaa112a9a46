#pragma once
// The card back end of one reader device: the emulator pipe server with its
// worker thread, or the built-in stub card.

#include "ChannelMessage.h"
#include "Driver.h"

// The emulator pipe's name.
#define MVN_EMULATOR_PIPE_NAME L"\\\\.\\pipe\\Morvane"

class CardChannel {
public:
    CardChannel(WDFDEVICE device, BOOLEAN stub, ULONG transmitTimeoutMs);
    ~CardChannel();
    CardChannel(const CardChannel&) = delete;
    CardChannel& operator=(const CardChannel&) = delete;

    // Creates the events and starts the back end; 0 at once when running.
    NTSTATUS Start();
    // Stops the back end and reports a present card removed; safe in any
    // state and more than once.
    VOID Stop();

    // The current ATR when there is a card and it fits; else 0, nothing copied.
    ULONG GetAtr(BYTE* buffer, ULONG capacity);

    NTSTATUS PowerDown();
    NTSTATUS ColdReset();
    NTSTATUS WarmReset();
    NTSTATUS Transmit(const BYTE* command, ULONG commandLength, BYTE* response, ULONG capacity,
                      ULONG* responseLength);

    // The stub card's answer to a command.
    NTSTATUS StubAnswer(const BYTE* command, ULONG commandLength, BYTE* response, ULONG capacity,
                        ULONG* responseLength);

    WDFDEVICE device;
    BOOLEAN stub;
    ULONG transmitTimeoutMs;
    HANDLE pipe;
    HANDLE worker;
    HANDLE stopEvent;
    HANDLE responseEvent;
    volatile BOOLEAN running;
    volatile BOOLEAN connected;
    // A card is inserted; read without a lock.
    volatile BOOLEAN present;

private:
    enum class PipeDirection { Read, Write };
    enum class TransferEnd { Done, Failed, TimedOut };
    static constexpr ULONGLONG kNoDeadline = ~0ull;

    NTSTATUS CreatePipe();
    NTSTATUS StartStubCard();
    static DWORD WINAPI WorkerThreadProc(LPVOID parameter);
    VOID WorkerLoop();
    BOOL ConnectClient(OVERLAPPED* overlapped, HANDLE ioEvent);
    LONG BeginConnection();
    VOID EndConnection();
    VOID SetCard(BOOLEAN cardPresent, const BYTE* atrBytes, ULONG atrLength);
    VOID ReapAbandonedWorker();
    VOID CloseEvents();

    // The connection is the current one and no time-out has given it up;
    // called under connectionLock.
    BOOL IsLiveConnection(LONG connection) const;
    BOOL ClaimResponseSlot(LONG* connection);
    VOID AbandonConnection(LONG connection);
    BOOL StartTransfer(LONG connection, PipeDirection direction, BYTE* buffer, ULONG length,
                       OVERLAPPED* overlapped, DWORD* count);
    TransferEnd FinishTransfer(OVERLAPPED* overlapped, HANDLE ioEvent, ULONGLONG deadline,
                               DWORD* count);
    // deadline: a GetTickCount64 value, or kNoDeadline.
    TransferEnd TransferExact(LONG connection, PipeDirection direction, BYTE* buffer,
                              ULONG length, OVERLAPPED* overlapped, HANDLE ioEvent,
                              ULONGLONG deadline);

    // Each moves bytes only on the connection named, while it is live.
    BOOL ReadExact(LONG connection, BYTE* buffer, ULONG length, OVERLAPPED* overlapped,
                   HANDLE ioEvent);
    TransferEnd WriteExact(LONG connection, const BYTE* buffer, ULONG length,
                           OVERLAPPED* overlapped, HANDLE ioEvent, ULONGLONG deadline);
    BOOL ReadMessage(LONG connection, BYTE* type, const BYTE** body, ULONG* bodyLength,
                     OVERLAPPED* overlapped, HANDLE ioEvent);
    VOID ReceiveLoop(LONG connection, OVERLAPPED* overlapped, HANDLE ioEvent);
    NTSTATUS Request(ChannelMessageType type, const BYTE* body, ULONG bodyLength, BYTE* response,
                     ULONG capacity, ULONG* responseLength);
    NTSTATUS SendAndAwait(ChannelMessageType type, LONG connection, ULONG frameLength,
                          HANDLE ioEvent, BYTE* response, ULONG capacity, ULONG* responseLength);
    NTSTATUS AwaitResponse(ChannelMessageType type, LONG connection, ULONGLONG deadline,
                           BYTE* response, ULONG capacity, ULONG* responseLength);

public:
    CRITICAL_SECTION requestLock;
    CRITICAL_SECTION atrLock;
    BYTE atr[kMaxAtrLength];
    ULONG atrLen;
    BYTE rx[kChannelMaxLength];
    BYTE tx[kChannelMaxFrame];
    volatile BYTE responseType;
    ULONG responseLength;
    BYTE responseBody[kChannelMaxBody];

private:
    // Orders the start and end of each connection against a request's claim
    // of the response slot, a time-out's abandoning of its connection and the
    // start of every transfer on the pipe. Held only for those few steps.
    CRITICAL_SECTION connectionLock;
    // Set by a request whose response timed out: the connection it went out
    // on must end, so that a late answer is never read as the next one's.
    volatile BOOLEAN connectionAbandoned;
    // 1 from a request's claim of the slot until its response has filled it,
    // or the end of its connection has failed it, or the request has ended:
    // whoever takes it from 1 to 0 owns the slot's answer.
    volatile LONG responseWanted;
    // Counts the connections, so that a request acts only on the one it went
    // out on.
    LONG connectionSerial;
    // A worker that did not end within the stop's wait; the pipe and events
    // it may still use stay open until it has ended.
    HANDLE abandonedWorker;
};
