#pragma once
// Test stand-in for the smart card service (winscard.dll). Wine's winscard
// fails every call with SCARD_E_NO_SERVICE, so test programs link these
// objects, whose definitions of SCardEstablishContext, SCardReleaseContext,
// SCardListReadersW, SCardListCardsW, SCardFreeMemory, SCardConnectW,
// SCardStatusW, SCardTransmit, SCardGetStatusChangeW and SCardDisconnect
// (mingw declares them plainly) replace the import library's.
//
// The service is a list of readers in PC/SC list order and a card database
// (ATR -> registered card names, in registration order). A reader is any
// implementation of winscard_standin::Reader: ScriptedReader is driven by the
// test; a reader backed by another component can be plugged in the same way.
//
// Lists asked for with SCARD_AUTOALLOCATE are counted until SCardFreeMemory
// frees them; contexts and card handles are counted until released. A call
// that fails leaves its out parameters alone, except the handle of a failed
// SCardEstablishContext or SCardConnectW, which receives kFailedHandle, so
// that a caller that releases what a failed call gave is caught (the release
// then counts as a bad handle).

#include <windows.h>
#include <winscard.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace winscard_standin {

inline constexpr ULONG_PTR kFailedHandle = 0xBADC0DE;

// A reader as the service sees it. Calls may come from any thread; the
// stand-in calls a reader without holding its own lock.
class Reader {
public:
    virtual ~Reader() = default;
    virtual std::wstring Name() const = 0;
    // A connection to the card; SCARD_E_NO_SMARTCARD without a card,
    // SCARD_E_SHARING_VIOLATION when the card is held in a conflicting mode.
    virtual LONG Connect(DWORD shareMode, DWORD preferredProtocols, DWORD& activeProtocol) = 0;
    virtual LONG Disconnect(DWORD disposition) = 0;
    // state is one of SCARD_ABSENT ... SCARD_SPECIFIC; atr the card's ATR.
    virtual LONG Status(DWORD& state, DWORD& protocol, std::vector<BYTE>& atr) = 0;
    virtual LONG Transmit(const std::vector<BYTE>& command, std::vector<BYTE>& response) = 0;
    // The transmit as SCardTransmit hands it on: the caller's protocol, the
    // command and the room of its receive buffer. The response's protocol
    // comes back in receivedProtocol. By default: Transmit above, the
    // protocol echoed.
    virtual LONG Transmit(DWORD protocol, const std::vector<BYTE>& command, DWORD capacity,
                          std::vector<BYTE>& response, DWORD& receivedProtocol);
    // Whether a card is in the reader. By default: whether Status succeeds.
    virtual bool CardPresent();
    // Waits up to timeoutMs (INFINITE: without end) until CardPresent() is
    // `present`; tells whether it is. By default the reader is polled.
    virtual bool WaitForPresence(bool present, DWORD timeoutMs);
};

// A reader whose card the test puts in, takes out or lets another
// application hold exclusively. Transmit answers with the scripted response
// (default 6D 00, instruction not supported).
class ScriptedReader : public Reader {
public:
    explicit ScriptedReader(std::wstring name) : name_(std::move(name)) {}

    void InsertCard(std::vector<BYTE> atr);
    void RemoveCard();
    void HoldExclusivelyElsewhere(bool held);
    void SetResponse(std::vector<BYTE> response);

    std::wstring Name() const override { return name_; }
    LONG Connect(DWORD shareMode, DWORD preferredProtocols, DWORD& activeProtocol) override;
    LONG Disconnect(DWORD disposition) override;
    LONG Status(DWORD& state, DWORD& protocol, std::vector<BYTE>& atr) override;
    LONG Transmit(const std::vector<BYTE>& command, std::vector<BYTE>& response) override;

private:
    const std::wstring name_;
    mutable std::mutex lock_;
    bool present_ = false;
    bool heldElsewhere_ = false;
    int sharedConnections_ = 0;
    bool exclusive_ = false;
    DWORD protocol_ = 0;
    std::vector<BYTE> atr_;
    std::vector<BYTE> response_{0x6D, 0x00};
};

// The calls that can be made to fail on demand.
enum class Call {
    EstablishContext,
    ReleaseContext,
    ListReaders,
    ListCards,
    GetStatusChange,
    FreeMemory,
    Connect,
    Status,
    Transmit,
    Disconnect,
    Count
};

struct Record {
    int calls[static_cast<int>(Call::Count)] = {};
    int liveContexts = 0;     // established and not yet released
    int liveCards = 0;        // connected and not yet disconnected
    int liveAllocations = 0;  // auto-allocated and not yet freed
    int badHandles = 0;       // calls on an unknown or already released handle
    int badFrees = 0;         // SCardFreeMemory of memory it did not hand out
    std::vector<DWORD> scopes;            // of every SCardEstablishContext
    std::vector<std::wstring> connected;  // reader names of every SCardConnectW
    std::vector<DWORD> shareModes;        // of every SCardConnectW
    std::vector<DWORD> preferredProtocols;
    std::vector<DWORD> dispositions;      // of every SCardDisconnect

    int CallsOf(Call call) const { return calls[static_cast<int>(call)]; }
};

// No readers, an empty card database, no failures, an empty record.
// Outstanding contexts, cards and allocations are forgotten (not freed).
void Reset();

void AddReader(std::shared_ptr<Reader> reader);
// Convenience: adds a ScriptedReader and returns it for scripting.
std::shared_ptr<ScriptedReader> AddScriptedReader(const std::wstring& name);
void RegisterCard(const std::vector<BYTE>& atr, const std::wstring& cardName);

// From now on every call of that kind answers code (until Reset).
void FailCall(Call call, LONG code);
// Without readers SCardListReadersW answers SCARD_E_NO_READERS_AVAILABLE, as
// Windows does; with this set it succeeds with an empty list instead.
void ListEmptyReaderListAsSuccess(bool on);

Record Recorded();

// The length of an ATR from its own structure bytes (TS, T0, the interface
// bytes that the TD bytes announce, the historical bytes and TCK when a
// protocol other than T=0 is named); 0 when it does not form an ATR within
// 33 bytes.
size_t AtrLength(const BYTE* atr);

}  // namespace winscard_standin
