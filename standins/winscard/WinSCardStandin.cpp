/*
 * Serves the SCard* functions from memory, over reader objects that are added beforehand and can
 * be scripted. One Service object behind a single lock holds the readers, registered cards,
 * scripted failures, live handles and a Record of the calls made. Each exported function first
 * passes Enter, which counts it and may end it with a scripted code, and then checks its arguments
 * and handles. Work on a reader happens outside the service lock: the shared pointers are copied
 * under it, and it is taken again only to store a handle or hand out results. ScriptedReader
 * guards its own card state separately.
 */
#include "WinSCardStandin.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <map>
#include <set>
#include <utility>

namespace winscard_standin {

namespace {

// The context is kept because memory that SCardStatusW allocates is charged to it. The shared
// pointer keeps the reader usable for a call in progress or an open handle, whatever happens to
// the service's reader list.
struct CardConnection {
    SCARDCONTEXT context;
    std::shared_ptr<Reader> reader;
};

struct Service {
    // Not recursive, so a function that needs it twice must end the first scope before locking
    // again.
    std::mutex lock;
    std::vector<std::shared_ptr<Reader>> readers;
    std::vector<std::pair<std::vector<BYTE>, std::wstring>> cardDatabase;
    // One code for each kind of call. An entry is not used up when it takes effect; it stays until
    // Reset.
    std::map<Call, LONG> failures;
    bool emptyListIsSuccess = false;
    Record record;
    // Shared by contexts and cards, so the two kinds of handle do not overlap. Reset leaves it
    // alone, so a handle from before a Reset is not given out again afterwards.
    ULONG_PTR nextHandle = 0x5C000;
    std::set<SCARDCONTEXT> contexts;
    std::map<SCARDHANDLE, CardConnection> cards;
    // Maps each block handed out to the context it was allocated for; SCardFreeMemory accepts a
    // block only with that same context.
    std::map<const void*, SCARDCONTEXT> allocations;
};

// Built on first use, which C++ makes safe between threads and independent of the order in which
// static objects are initialised.
Service& TheService() {
    static Service service;
    return service;
}

// Counts the call and tells whether it is scripted to fail.
bool Enter(Service& s, Call call, LONG& failure) {
    // Counted before the failure is looked up, so calls that are scripted to fail appear in the
    // record too. The caller must hold the service lock.
    ++s.record.calls[static_cast<int>(call)];
    const auto it = s.failures.find(call);
    if (it == s.failures.end()) return false;
    failure = it->second;
    return true;
}

// The names A and B give 5 characters: A, null, B, null, null. An empty list gives a single null.
// The nulls are part of the string, so its size has to be used and not a length found by searching
// for a terminator.
std::wstring MultiString(const std::vector<std::wstring>& names) {
    std::wstring text;
    for (const std::wstring& name : names) {
        text += name;
        text += L'\0';
    }
    text += L'\0';
    return text;
}

// Hands a multi-string out as SCardListReadersW and SCardListCardsW do:
// the length alone, into the caller's buffer, or in memory of its own when
// the count says SCARD_AUTOALLOCATE.
LONG HandOut(Service& s, SCARDCONTEXT context, const std::wstring& text, LPWSTR buffer, LPDWORD count) {
    if (count == nullptr) return SCARD_E_INVALID_PARAMETER;
    const DWORD length = static_cast<DWORD>(text.size());
    // Checked first because SCARD_AUTOALLOCATE, the largest DWORD, would otherwise pass for ample
    // room. The buffer argument is then the address of a pointer, and the block is noted so that
    // its release can be checked.
    if (*count == SCARD_AUTOALLOCATE) {
        if (buffer == nullptr) return SCARD_E_INVALID_PARAMETER;
        auto* copy = static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, length * sizeof(wchar_t)));
        if (copy == nullptr) return SCARD_E_NO_MEMORY;
        std::memcpy(copy, text.data(), length * sizeof(wchar_t));
        s.allocations[copy] = context;
        ++s.record.liveAllocations;
        *reinterpret_cast<LPWSTR*>(buffer) = copy;
        *count = length;
        return SCARD_S_SUCCESS;
    }
    if (buffer == nullptr) {
        *count = length;
        return SCARD_S_SUCCESS;
    }
    // Too small a count is replaced by the needed one and nothing is copied, so the caller can
    // allocate and call again.
    if (*count < length) {
        *count = length;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::memcpy(buffer, text.data(), length * sizeof(wchar_t));
    *count = length;
    return SCARD_S_SUCCESS;
}

bool KnownContext(Service& s, SCARDCONTEXT context) {
    if (s.contexts.count(context) != 0) return true;
    // An unknown context is refused and also recorded, so use of a released or invented handle can
    // be seen later in the Record.
    ++s.record.badHandles;
    return false;
}

// The connection's reader, or null (counted as a bad handle).
std::shared_ptr<Reader> ReaderOf(Service& s, SCARDHANDLE card) {
    // Hands back shared ownership, which lets the caller release the service lock before it talks
    // to the reader.
    const auto it = s.cards.find(card);
    if (it != s.cards.end()) return it->second.reader;
    ++s.record.badHandles;
    return nullptr;
}

// Copies bytes to a caller's buffer with the count conventions of
// SCardStatusW (null buffer: length only; SCARD_AUTOALLOCATE: memory of our
// own). Buffer and count may both be null: nothing wanted.
template <typename T>
LONG CopyOut(Service& s, SCARDCONTEXT context, const T* data, DWORD length, T* buffer, LPDWORD count) {
    // Unlike HandOut, this accepts a missing count as long as the buffer is missing too, since
    // SCardStatusW callers may leave out the name or the ATR. A buffer without a count is an
    // error.
    if (count == nullptr) return buffer == nullptr ? SCARD_S_SUCCESS : SCARD_E_INVALID_PARAMETER;
    if (*count == SCARD_AUTOALLOCATE) {
        if (buffer == nullptr) return SCARD_E_INVALID_PARAMETER;
        // The extra byte keeps the request above zero when there is nothing to copy, as with an
        // empty ATR.
        auto* copy = static_cast<T*>(HeapAlloc(GetProcessHeap(), 0, length * sizeof(T) + 1));
        if (copy == nullptr) return SCARD_E_NO_MEMORY;
        std::memcpy(copy, data, length * sizeof(T));
        s.allocations[copy] = context;
        ++s.record.liveAllocations;
        *reinterpret_cast<T**>(buffer) = copy;
        *count = length;
        return SCARD_S_SUCCESS;
    }
    // With no buffer only the length is written, and that counts as success.
    if (buffer != nullptr) {
        if (*count < length) {
            *count = length;
            return SCARD_E_INSUFFICIENT_BUFFER;
        }
        std::memcpy(buffer, data, length * sizeof(T));
    }
    *count = length;
    return SCARD_S_SUCCESS;
}

}  // namespace

// ScriptedReader ----------------------------------------------------------

void ScriptedReader::InsertCard(std::vector<BYTE> atr) {
    std::lock_guard<std::mutex> guard(lock_);
    present_ = true;
    atr_ = std::move(atr);
    // Zero means that no protocol has been chosen yet, so the next Connect negotiates anew. The
    // connection count and the exclusive mark are not touched: connections opened earlier count
    // until they are disconnected.
    protocol_ = 0;
}

void ScriptedReader::RemoveCard() {
    std::lock_guard<std::mutex> guard(lock_);
    // From here on Status and Transmit on open connections answer SCARD_W_REMOVED_CARD, while a
    // new Connect gets SCARD_E_NO_SMARTCARD.
    present_ = false;
    atr_.clear();
    protocol_ = 0;
}

void ScriptedReader::HoldExclusivelyElsewhere(bool held) {
    std::lock_guard<std::mutex> guard(lock_);
    // Makes Connect fail with a sharing violation although nothing is connected here. Connections
    // already open go on working, because Status and Transmit do not look at this flag.
    heldElsewhere_ = held;
}

void ScriptedReader::SetResponse(std::vector<BYTE> response) {
    std::lock_guard<std::mutex> guard(lock_);
    // The same bytes answer each Transmit until they are replaced, whatever command is sent.
    response_ = std::move(response);
}

LONG ScriptedReader::Connect(DWORD shareMode, DWORD preferredProtocols, DWORD& activeProtocol) {
    std::lock_guard<std::mutex> guard(lock_);
    // Only shared and exclusive connections are played; a direct connection, which needs no card,
    // is refused as an invalid value.
    if (shareMode != SCARD_SHARE_SHARED && shareMode != SCARD_SHARE_EXCLUSIVE) {
        return SCARD_E_INVALID_VALUE;
    }
    if (!present_) return SCARD_E_NO_SMARTCARD;
    if (heldElsewhere_ || exclusive_) return SCARD_E_SHARING_VIOLATION;
    // Exclusive access needs a reader with no connection at all, while a shared connection is
    // stopped only by an exclusive one.
    if (shareMode == SCARD_SHARE_EXCLUSIVE && sharedConnections_ > 0) return SCARD_E_SHARING_VIOLATION;
    // The first connection fixes the protocol, with T=1 taken when both are offered: preferred
    // protocols of 3 give SCARD_PROTOCOL_T1. Later connections must include the protocol already
    // in use. Both mismatches return before the count or the exclusive mark is changed.
    if (protocol_ == 0) {
        if (preferredProtocols & SCARD_PROTOCOL_T1) {
            protocol_ = SCARD_PROTOCOL_T1;
        } else if (preferredProtocols & SCARD_PROTOCOL_T0) {
            protocol_ = SCARD_PROTOCOL_T0;
        } else {
            return SCARD_E_PROTO_MISMATCH;
        }
    } else if ((preferredProtocols & protocol_) == 0) {
        return SCARD_E_PROTO_MISMATCH;
    }
    if (shareMode == SCARD_SHARE_EXCLUSIVE) exclusive_ = true;
    // Exclusive connections are counted as well, despite the name; Disconnect needs that to see
    // when the last one has gone.
    ++sharedConnections_;
    activeProtocol = protocol_;
    return SCARD_S_SUCCESS;
}

LONG ScriptedReader::Disconnect(DWORD disposition) {
    std::lock_guard<std::mutex> guard(lock_);
    // The count stops at zero, so an extra disconnect does no harm to later connections. Once it
    // reaches zero, the exclusive mark is cleared too.
    if (sharedConnections_ > 0) --sharedConnections_;
    if (sharedConnections_ == 0) exclusive_ = false;
    // Any disposition other than leaving the card counts as a reset: the protocol is forgotten for
    // the whole reader, and Status reports SCARD_NEGOTIABLE until the next Connect.
    if (disposition != SCARD_LEAVE_CARD) protocol_ = 0;
    return SCARD_S_SUCCESS;
}

LONG ScriptedReader::Status(DWORD& state, DWORD& protocol, std::vector<BYTE>& atr) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!present_) return SCARD_W_REMOVED_CARD;
    state = protocol_ != 0 ? SCARD_SPECIFIC : SCARD_NEGOTIABLE;
    protocol = protocol_;
    atr = atr_;
    return SCARD_S_SUCCESS;
}

LONG ScriptedReader::Transmit(const std::vector<BYTE>&, std::vector<BYTE>& response) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!present_) return SCARD_W_REMOVED_CARD;
    // Reader's longer Transmit calls this two-argument form and reports the sending protocol as
    // the one received.
    response = response_;
    return SCARD_S_SUCCESS;
}

// Scripting ------------------------------------------------------------------

void Reset() {
    Service& s = TheService();
    std::lock_guard<std::mutex> guard(s.lock);
    s.readers.clear();
    s.cardDatabase.clear();
    s.failures.clear();
    s.emptyListIsSuccess = false;
    s.record = Record();
    s.contexts.clear();
    s.cards.clear();
    s.allocations.clear();
}

void AddReader(std::shared_ptr<Reader> reader) {
    Service& s = TheService();
    std::lock_guard<std::mutex> guard(s.lock);
    // The order of adding is the order of listing, and the first reader with a given name is the
    // one SCardConnectW finds.
    s.readers.push_back(std::move(reader));
}

// The returned pointer is the very object the service uses, so inserting or removing a card
// through it shows at once, even to a wait in progress.
std::shared_ptr<ScriptedReader> AddScriptedReader(const std::wstring& name) {
    auto reader = std::make_shared<ScriptedReader>(name);
    AddReader(reader);
    return reader;
}

void RegisterCard(const std::vector<BYTE>& atr, const std::wstring& cardName) {
    Service& s = TheService();
    std::lock_guard<std::mutex> guard(s.lock);
    // Entries are not checked for duplicates: two cards registered with one ATR are both listed
    // when it matches.
    s.cardDatabase.emplace_back(atr, cardName);
}

void FailCall(Call call, LONG code) {
    Service& s = TheService();
    std::lock_guard<std::mutex> guard(s.lock);
    // A second code for the same call replaces the first. The code is returned as it stands, so
    // scripting SCARD_S_SUCCESS makes the call end early and report success without doing its
    // work.
    s.failures[call] = code;
}

void ListEmptyReaderListAsSuccess(bool on) {
    Service& s = TheService();
    std::lock_guard<std::mutex> guard(s.lock);
    s.emptyListIsSuccess = on;
}

Record Recorded() {
    Service& s = TheService();
    std::lock_guard<std::mutex> guard(s.lock);
    // A copy made under the lock, so the caller has a consistent snapshot that later calls do not
    // alter.
    return s.record;
}

// Finds the length of an ATR from its own bytes, as SCardListCardsW receives no length. For 3B 82
// 01 and what follows: 2 bytes to start, one interface byte, 2 historical bytes, and a check byte
// because the protocol in 01 is not 0, giving 6. Zero means null, a wrong first byte or more than
// 33 bytes.
size_t AtrLength(const BYTE* atr) {
    constexpr size_t kMaxAtr = 33;
    if (atr == nullptr || (atr[0] != 0x3B && atr[0] != 0x3F)) return 0;
    size_t length = 2;  // TS, T0
    BYTE indicator = atr[1];
    // Has to be saved now, because the loop overwrites the indicator and only T0 carries the
    // number of historical bytes.
    const size_t historical = indicator & 0x0F;
    bool needsCheck = false;
    for (;;) {
        // Each of the four upper bits announces one interface byte, so counting them gives the
        // size of the group. The highest bit announces the TD byte that describes the next group.
        const int interfaceBytes = __builtin_popcount(indicator & 0xF0);
        const bool hasTd = (indicator & 0x80) != 0;
        length += interfaceBytes;
        // Tested before the next indicator is read, which keeps the index at 32 or below however
        // the groups are chained.
        if (length > kMaxAtr) return 0;
        if (!hasTd) break;
        indicator = atr[length - 1];  // TDi is the last interface byte of its group
        // One protocol other than T=0 anywhere in the chain is enough to require the check byte,
        // so the flag is never cleared again.
        if ((indicator & 0x0F) != 0) needsCheck = true;
    }
    length += historical + (needsCheck ? 1 : 0);
    return length <= kMaxAtr ? length : 0;
}

}  // namespace winscard_standin

using namespace winscard_standin;

// The smart card service ---------------------------------------------------

extern "C" {

LONG WINAPI SCardEstablishContext(DWORD dwScope, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext) {
    Service& s = TheService();
    std::lock_guard<std::mutex> guard(s.lock);
    LONG failure = 0;
    if (Enter(s, Call::EstablishContext, failure)) {
        // Overwrites whatever was there, so a caller that ignores the error does not go on with an
        // older handle.
        if (phContext != nullptr) *phContext = kFailedHandle;
        return failure;
    }
    // Noted before it is checked, so a scope that is refused below shows in the record as well.
    s.record.scopes.push_back(dwScope);
    if (phContext == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (dwScope != SCARD_SCOPE_USER && dwScope != SCARD_SCOPE_SYSTEM) {
        *phContext = kFailedHandle;
        return SCARD_E_INVALID_VALUE;
    }
    const SCARDCONTEXT context = s.nextHandle++;
    s.contexts.insert(context);
    ++s.record.liveContexts;
    *phContext = context;
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardReleaseContext(SCARDCONTEXT hContext) {
    Service& s = TheService();
    std::lock_guard<std::mutex> guard(s.lock);
    LONG failure = 0;
    if (Enter(s, Call::ReleaseContext, failure)) return failure;
    if (!KnownContext(s, hContext)) return SCARD_E_INVALID_HANDLE;
    // Only the context itself goes. Its cards and memory blocks keep their entries, and liveCards
    // and liveAllocations go on counting them until they are given back.
    s.contexts.erase(hContext);
    --s.record.liveContexts;
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardListReadersW(SCARDCONTEXT hContext, LPCWSTR mszGroups, LPWSTR mszReaders,
                              LPDWORD pcchReaders) {
    Service& s = TheService();
    // The list is copied so that the names can be asked for after the lock is released; a reader's
    // own code then never runs under the service lock here.
    std::vector<std::shared_ptr<Reader>> readers;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        LONG failure = 0;
        if (Enter(s, Call::ListReaders, failure)) return failure;
        if (!KnownContext(s, hContext)) return SCARD_E_INVALID_HANDLE;
        // Every reader of this service is in the default group only.
        if (mszGroups != nullptr && std::wcscmp(mszGroups, L"SCard$DefaultReaders") != 0 &&
            std::wcscmp(mszGroups, L"SCard$AllReaders") != 0) {
            return SCARD_E_NO_READERS_AVAILABLE;
        }
        readers = s.readers;
        // By default an empty list is an error. With ListEmptyReaderListAsSuccess it becomes a
        // success with a lone terminator.
        if (readers.empty() && !s.emptyListIsSuccess) return SCARD_E_NO_READERS_AVAILABLE;
    }
    std::vector<std::wstring> names;
    for (const auto& reader : readers) names.push_back(reader->Name());
    // Taken again because HandOut may add to the allocations and the record.
    std::lock_guard<std::mutex> guard(s.lock);
    return HandOut(s, hContext, MultiString(names), mszReaders, pcchReaders);
}

LONG WINAPI SCardListCardsW(SCARDCONTEXT hContext, LPCBYTE pbAtr, LPCGUID, DWORD cguidInterfaceCount,
                            LPWSTR mszCards, LPDWORD pcchCards) {
    Service& s = TheService();
    std::lock_guard<std::mutex> guard(s.lock);
    LONG failure = 0;
    if (Enter(s, Call::ListCards, failure)) return failure;
    if (!KnownContext(s, hContext)) return SCARD_E_INVALID_HANDLE;
    // The registered cards here support no interfaces.
    std::vector<std::wstring> names;
    const size_t atrLength = pbAtr != nullptr ? AtrLength(pbAtr) : 0;
    // Asking for any interface therefore matches no card, whatever the ATR.
    if (cguidInterfaceCount == 0) {
        for (const auto& entry : s.cardDatabase) {
            // No ATR lists every card. One that AtrLength cannot measure matches none, and
            // otherwise length and bytes must both be equal, with no mask.
            const bool matches = pbAtr == nullptr ||
                                 (atrLength != 0 && entry.first.size() == atrLength &&
                                  std::memcmp(entry.first.data(), pbAtr, atrLength) == 0);
            if (matches) names.push_back(entry.second);
        }
    }
    return HandOut(s, hContext, MultiString(names), mszCards, pcchCards);
}

LONG WINAPI SCardFreeMemory(SCARDCONTEXT hContext, LPCVOID pvMem) {
    Service& s = TheService();
    std::lock_guard<std::mutex> guard(s.lock);
    LONG failure = 0;
    if (Enter(s, Call::FreeMemory, failure)) return failure;
    const auto it = s.allocations.find(pvMem);
    // Covers null, memory from elsewhere, a second release and a release under the wrong context.
    // Such a block is counted in badFrees and left untouched.
    if (it == s.allocations.end() || it->second != hContext) {
        ++s.record.badFrees;
        return SCARD_E_INVALID_PARAMETER;
    }
    s.allocations.erase(it);
    --s.record.liveAllocations;
    HeapFree(GetProcessHeap(), 0, const_cast<void*>(pvMem));
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardConnectW(SCARDCONTEXT hContext, LPCWSTR szReader, DWORD dwShareMode,
                          DWORD dwPreferredProtocols, LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
    Service& s = TheService();
    std::vector<std::shared_ptr<Reader>> readers;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        LONG failure = 0;
        // The result is held back until the arguments are recorded and the handle is overwritten,
        // so a scripted failure still shows which reader, share mode and protocols were asked for.
        const bool fails = Enter(s, Call::Connect, failure);
        s.record.connected.push_back(szReader != nullptr ? szReader : L"");
        s.record.shareModes.push_back(dwShareMode);
        s.record.preferredProtocols.push_back(dwPreferredProtocols);
        if (phCard != nullptr) *phCard = kFailedHandle;
        if (fails) return failure;
        if (!KnownContext(s, hContext)) return SCARD_E_INVALID_HANDLE;
        if (szReader == nullptr || phCard == nullptr || pdwActiveProtocol == nullptr) {
            return SCARD_E_INVALID_PARAMETER;
        }
        readers = s.readers;
    }
    std::shared_ptr<Reader> reader;
    for (const auto& candidate : readers) {
        // Once a reader is found, later ones of the same name are passed over.
        if (!reader && candidate->Name() == szReader) reader = candidate;
    }
    if (!reader) return SCARD_E_UNKNOWN_READER;
    DWORD active = 0;
    const LONG connected = reader->Connect(dwShareMode, dwPreferredProtocols, active);
    if (connected != SCARD_S_SUCCESS) return connected;

    // The reader has accepted by now, and only then is a handle made. Every failure above leaves
    // the caller with kFailedHandle.
    std::lock_guard<std::mutex> guard(s.lock);
    const SCARDHANDLE card = s.nextHandle++;
    s.cards[card] = CardConnection{hContext, reader};
    ++s.record.liveCards;
    *phCard = card;
    *pdwActiveProtocol = active;
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) {
    Service& s = TheService();
    std::shared_ptr<Reader> reader;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        LONG failure = 0;
        if (Enter(s, Call::Disconnect, failure)) return failure;
        s.record.dispositions.push_back(dwDisposition);
        reader = ReaderOf(s, hCard);
        if (!reader) return SCARD_E_INVALID_HANDLE;
        // The handle goes before the reader is asked, so it is spent whatever the reader answers,
        // and a second disconnect counts as a bad handle. The local pointer keeps the reader alive
        // for the call below.
        s.cards.erase(hCard);
        --s.record.liveCards;
    }
    return reader->Disconnect(dwDisposition);
}

LONG WINAPI SCardStatusW(SCARDHANDLE hCard, LPWSTR mszReaderNames, LPDWORD pcchReaderLen,
                         LPDWORD pdwState, LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
    Service& s = TheService();
    std::shared_ptr<Reader> reader;
    SCARDCONTEXT context = 0;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        LONG failure = 0;
        if (Enter(s, Call::Status, failure)) return failure;
        reader = ReaderOf(s, hCard);
        if (!reader) return SCARD_E_INVALID_HANDLE;
        // Read while the lock is held, since the card may be disconnected once it is released.
        // Memory allocated below belongs to this context and must be freed with it.
        context = s.cards[hCard].context;
    }
    DWORD state = 0;
    DWORD protocol = 0;
    std::vector<BYTE> atr;
    const LONG status = reader->Status(state, protocol, atr);
    if (status != SCARD_S_SUCCESS) return status;
    const std::wstring names = MultiString({reader->Name()});

    std::lock_guard<std::mutex> guard(s.lock);
    const LONG nameCopy = CopyOut<wchar_t>(s, context, names.data(), static_cast<DWORD>(names.size()),
                                           mszReaderNames, pcchReaderLen);
    if (nameCopy != SCARD_S_SUCCESS) return nameCopy;
    const LONG atrCopy =
        CopyOut<BYTE>(s, context, atr.data(), static_cast<DWORD>(atr.size()), pbAtr, pcbAtrLen);
    if (atrCopy != SCARD_S_SUCCESS) return atrCopy;
    // State and protocol are written only after the name and the ATR have both gone out, so on an
    // error these two keep their old values.
    if (pdwState != nullptr) *pdwState = state;
    if (pdwProtocol != nullptr) *pdwProtocol = protocol;
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardTransmit(SCARDHANDLE hCard, LPCSCARD_IO_REQUEST pioSendPci, LPCBYTE pbSendBuffer,
                          DWORD cbSendLength, LPSCARD_IO_REQUEST pioRecvPci, LPBYTE pbRecvBuffer,
                          LPDWORD pcbRecvLength) {
    Service& s = TheService();
    std::shared_ptr<Reader> reader;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        LONG failure = 0;
        if (Enter(s, Call::Transmit, failure)) return failure;
        reader = ReaderOf(s, hCard);
        if (!reader) return SCARD_E_INVALID_HANDLE;
    }
    if (pioSendPci == nullptr || pbSendBuffer == nullptr || pbRecvBuffer == nullptr ||
        pcbRecvLength == nullptr) {
        return SCARD_E_INVALID_PARAMETER;
    }
    std::vector<BYTE> response;
    DWORD receivedProtocol = 0;
    const LONG sent =
        reader->Transmit(pioSendPci->dwProtocol, std::vector<BYTE>(pbSendBuffer, pbSendBuffer + cbSendLength),
                         *pcbRecvLength, response, receivedProtocol);
    if (sent != SCARD_S_SUCCESS) return sent;
    // The needed length is reported back, but the command has already been carried out by then, so
    // a retry sends it a second time.
    if (*pcbRecvLength < response.size()) {
        *pcbRecvLength = static_cast<DWORD>(response.size());
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::copy(response.begin(), response.end(), pbRecvBuffer);
    *pcbRecvLength = static_cast<DWORD>(response.size());
    if (pioRecvPci != nullptr) pioRecvPci->dwProtocol = receivedProtocol;
    return SCARD_S_SUCCESS;
}

// Fills one reader state from what the reader holds now; tells whether it
// differs from the state the caller knew.
static bool ObserveReader(const std::shared_ptr<Reader>& reader, SCARD_READERSTATEW& entry) {
    constexpr DWORD kKnownBits = SCARD_STATE_UNKNOWN | SCARD_STATE_EMPTY | SCARD_STATE_PRESENT;
    DWORD event = SCARD_STATE_UNKNOWN;
    // Cleared first, so an entry without a card, or with an ATR too long for the structure, does
    // not keep the length of an earlier one.
    entry.cbAtr = 0;
    if (reader) {
        event = SCARD_STATE_EMPTY;
        DWORD state = 0;
        DWORD protocol = 0;
        std::vector<BYTE> atr;
        if (reader->CardPresent()) {
            event = SCARD_STATE_PRESENT;
            // The card may go between the two questions. The entry then still says present, with
            // an ATR length of 0.
            if (reader->Status(state, protocol, atr) == SCARD_S_SUCCESS && atr.size() <= sizeof(entry.rgbAtr)) {
                std::copy(atr.begin(), atr.end(), entry.rgbAtr);
                entry.cbAtr = static_cast<DWORD>(atr.size());
            }
        }
    }
    // SCARD_STATE_UNAWARE is 0 and always counts as a change. Otherwise only the three known bits
    // are compared: a current state of 0x22 reduces to 0x20, which equals present, so nothing
    // changed.
    const bool changed = entry.dwCurrentState == SCARD_STATE_UNAWARE ||
                         (entry.dwCurrentState & kKnownBits) != event;
    entry.dwEventState = event | (changed ? SCARD_STATE_CHANGED : 0);
    return changed;
}

LONG WINAPI SCardGetStatusChangeW(SCARDCONTEXT hContext, DWORD dwTimeout, LPSCARD_READERSTATEW rgReaderStates,
                                  DWORD cReaders) {
    Service& s = TheService();
    std::vector<std::shared_ptr<Reader>> readers;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        LONG failure = 0;
        if (Enter(s, Call::GetStatusChange, failure)) return failure;
        if (!KnownContext(s, hContext)) return SCARD_E_INVALID_HANDLE;
        if (rgReaderStates == nullptr && cReaders != 0) return SCARD_E_INVALID_PARAMETER;
        readers = s.readers;
    }
    // The reader of each entry; null for an entry to ignore or a name not known.
    std::vector<std::shared_ptr<Reader>> watched(cReaders);
    // Names are resolved once, before the loop, so a reader added during the wait is not picked up
    // by this call.
    for (DWORD i = 0; i < cReaders; ++i) {
        if ((rgReaderStates[i].dwCurrentState & SCARD_STATE_IGNORE) != 0) continue;
        for (const auto& candidate : readers) {
            const LPCWSTR name = rgReaderStates[i].szReader;
            if (!watched[i] && name != nullptr && candidate->Name() == name) watched[i] = candidate;
        }
    }
    const auto observeAll = [&] {
        bool changed = false;
        for (DWORD i = 0; i < cReaders; ++i) {
            if ((rgReaderStates[i].dwCurrentState & SCARD_STATE_IGNORE) != 0) continue;
            // ObserveReader stands on the left so that it runs for every entry; the other way
            // round, the first change would leave the later entries unfilled.
            changed = ObserveReader(watched[i], rgReaderStates[i]) || changed;
        }
        return changed;
    };
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        // Looking comes before the time check, so a timeout of 0 gives a snapshot of the readers
        // instead of failing unseen.
        if (observeAll()) return SCARD_S_SUCCESS;
        const ULONGLONG elapsed = GetTickCount64() - start;
        if (dwTimeout != INFINITE && elapsed >= dwTimeout) return SCARD_E_TIMEOUT;
        const DWORD left = dwTimeout == INFINITE ? INFINITE : static_cast<DWORD>(dwTimeout - elapsed);
        // One reader waits through its own presence wait; several take turns
        // in short slices.
        std::vector<DWORD> waiting;
        for (DWORD i = 0; i < cReaders; ++i) {
            if (watched[i]) waiting.push_back(i);
        }
        // No entry has a reader to wait on, so the call sleeps in steps of at most 100 ms until
        // the timeout ends it.
        if (waiting.empty()) {
            Sleep(left == INFINITE ? 100 : std::min<DWORD>(left, 100));
            continue;
        }
        // A single reader gets all the time left, even INFINITE. With several, each gets at most
        // 100 ms in turn, so with three readers a change at the third may be noticed only after
        // about 200 ms.
        const DWORD slice = waiting.size() == 1 ? left : std::min<DWORD>(left, 100);
        for (DWORD i : waiting) {
            // Nothing differed in the round above, so the caller's state is also the real one, and
            // the wait is for its opposite.
            const bool knownPresent = (rgReaderStates[i].dwCurrentState & SCARD_STATE_PRESENT) != 0;
            // A wait that succeeds only ends the round; observeAll then fills all entries again
            // and decides whether the call returns.
            if (watched[i]->WaitForPresence(!knownPresent, slice)) break;
        }
    }
}

}  // extern "C"
