// The client side of the smart card service, as a winscard.dll of our own:
// readers are the running driver hosts (one reader pipe each), each played by
// the smart card service's reader over the driver's I/O controls
// (driver_reader::DriverReader, which also names it the way Windows does);
// the card database is the registry's, as SCardIntroduceCardType keeps it.

#define WINSCARDDATA
#include <windows.h>
#include <winscard.h>

#include <DriverReader.h>
#include <ReaderIoctls.h>
#include <ReaderPipe.h>
#include <UniqueHandle.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
// WINSCARDDATA is defined empty above, so winscard.h declares these three as plain externs instead
// of imports. That earlier declaration is also what gives them external linkage, since a const at
// namespace scope is otherwise private to its file in C++. Callers use their addresses through
// SCARD_PCI_T0, SCARD_PCI_T1 and SCARD_PCI_RAW.
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};
}

namespace {

using readerpipe::Answer;
using readerpipe::Bytes;
using readerpipe::Connection;
namespace io = readerpipe;

// Bounds only the opening of a pipe connection. The request sent over it afterwards runs under the
// timeout its caller passes.
constexpr DWORD kOpenTimeoutMs = 2000;
constexpr DWORD kProviderKsp = 3, kProviderCardModule = 0x80000001;  // published values
constexpr wchar_t kCardDatabase[] = L"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards";

struct Context {
    // Manual reset matters here: SCardGetStatusChangeW is woken by this event and then tests it
    // again at the top of its loop. An auto-reset event would be used up by the first wait, and
    // the cancellation would be missed.
    seldorn::UniqueKernelHandle cancel{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

// One reader host's I/O controls, one pipe connection per request, so that
// requests from several threads (a presence wait among them) run at once.
class PipeDeviceControl : public driver_reader::DeviceControl {
public:
    explicit PipeDeviceControl(unsigned instance) : instance_(instance) {}

    // The interface's form has no cancel event. It passes null, so only the timeout can end the
    // request early.
    driver_reader::IoResult Send(ULONG code, const std::vector<BYTE>& input, size_t outputLength,
                                 DWORD timeoutMs) override {
        return Send(code, input, outputLength, nullptr, timeoutMs);
    }
    // Ends early, cancelled, when the cancel event is set.
    driver_reader::IoResult Send(ULONG code, const std::vector<BYTE>& input, size_t outputLength,
                                 HANDLE cancel, DWORD timeoutMs) {
        driver_reader::IoResult result;
        // The pessimistic status is set first, so a connection that cannot be opened, or a call
        // that fails for a reason other than cancelling or time, reads as a device that is gone.
        result.status = io::kStatusDeviceNotConnected;
        Connection connection;
        if (!connection.Open(instance_, kOpenTimeoutMs)) return result;
        Answer answer;
        const ULONGLONG start = GetTickCount64();
        if (!connection.Call(code, input.data(), static_cast<DWORD>(input.size()),
                             static_cast<DWORD>(outputLength), answer, cancel, timeoutMs)) {
            // Call only says that it failed, so the reason is worked out afterwards: the cancel
            // event is set, or the time is used up. With a timeout of 500 ms, a failure after 500
            // ms counts as cancelled, one after 20 ms as a lost device. The zero wait only looks
            // at the event.
            const bool cancelled = (cancel != nullptr && WaitForSingleObject(cancel, 0) == WAIT_OBJECT_0) ||
                                   (timeoutMs != INFINITE && GetTickCount64() - start >= timeoutMs);
            if (cancelled) result.status = io::kStatusCancelled;
            return result;
        }
        result.status = answer.status;
        result.information = answer.information;
        result.output = std::move(answer.output);
        // Brings the output to exactly the length asked for, filling a shorter answer with zeros
        // and cutting a longer one. Code that needs the host's own figure must look at
        // information, not at the size of output.
        result.output.resize(outputLength);
        return result;
    }
    unsigned Instance() const { return instance_; }

private:
    const unsigned instance_;
};

// Both members work over the same control object. Card operations go through reader, while
// SCardGetStatusChangeW sends its presence requests straight through control, where it can pass a
// cancel event.
struct Reader {
    std::shared_ptr<PipeDeviceControl> control;
    std::shared_ptr<driver_reader::DriverReader> reader;
};

// What a card handle stands for. The context is kept so that SCardReleaseContext can find the
// cards opened under it, and the shared pointers in reader keep the connection's reader alive even
// after RunningReaders has dropped or replaced it.
struct Card {
    SCARDCONTEXT context;
    Reader reader;
};

// Guards the three maps and g_nextHandle. The reader's Connect, Disconnect, Status and Transmit
// are called without it, so a slow card does not block calls on other handles.
std::mutex g_lock;
std::map<SCARDCONTEXT, std::shared_ptr<Context>> g_contexts;
std::map<SCARDHANDLE, std::shared_ptr<Card>> g_cards;
std::map<unsigned, Reader> g_readers;  // by host instance; kept while the host runs
// Contexts and cards draw from this one counter, so a handle of one kind is not found in the
// other's map. It starts above 0 because the listing functions take a context of 0 to mean none.
ULONG_PTR g_nextHandle = 0x5C00;

// Returns shared ownership, so a thread waiting on the cancel event keeps it valid while another
// thread releases the context.
std::shared_ptr<Context> FindContext(SCARDCONTEXT handle) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_contexts.find(handle);
    return it != g_contexts.end() ? it->second : nullptr;
}

// As with contexts, the caller's pointer keeps the card alive if another thread disconnects the
// handle in the middle of a call.
std::shared_ptr<Card> FindCard(SCARDHANDLE handle) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_cards.find(handle);
    return it != g_cards.end() ? it->second : nullptr;
}

// The readers of the hosts running now, in instance order. A reader keeps
// its object (and so its connections' sharing) while its host serves the
// same name.
std::vector<Reader> RunningReaders() {
    // Asks every possible instance for its name on each call, so hosts that start or stop are
    // noticed without any notification. An empty name means that no reader is served at that
    // instance.
    std::vector<Reader> readers;
    for (unsigned instance = 0; instance < io::kMaxInstances; ++instance) {
        auto control = std::make_shared<PipeDeviceControl>(instance);
        const std::wstring name = driver_reader::ReaderNameOf(*control);
        // The lock is taken for each instance, and only after the name has been asked for, so a
        // host that is slow to answer does not hold up other threads.
        std::lock_guard<std::mutex> guard(g_lock);
        auto known = g_readers.find(instance);
        if (name.empty()) {
            // Forgetting the entry makes a host that later starts at this instance get a new
            // DriverReader, with no sharing state left over from the old one.
            if (known != g_readers.end()) g_readers.erase(known);
            continue;
        }
        // The control made for this round is kept only for a new or renamed reader. Otherwise it
        // is dropped and the stored pair stays, which is what lets connections made at different
        // times see each other's share modes.
        if (known == g_readers.end() || known->second.reader->Name() != name)
            g_readers[instance] = {control, std::make_shared<driver_reader::DriverReader>(control)};
        readers.push_back(g_readers[instance]);
    }
    return readers;
}

// Compares names exactly, including case, and takes the lowest instance if two hosts give the same
// name. Each call scans the hosts again, so the result reflects what is running now.
bool FindReader(const std::wstring& name, Reader& found) {
    for (const Reader& reader : RunningReaders()) {
        if (reader.reader->Name() == name) {
            found = reader;
            return true;
        }
    }
    return false;
}

// Hands a multi-string (or bytes) out the way PC/SC does: into the caller's
// buffer, or into one it must free with SCardFreeMemory (SCARD_AUTOALLOCATE).
template <typename T>
LONG HandOut(const std::vector<T>& data, T* buffer, DWORD* count) {
    // The count goes in as the room available and comes out as the length, in elements of T and
    // not in bytes. For wide strings it is therefore a number of characters.
    if (count == nullptr) return SCARD_E_INVALID_PARAMETER;
    const DWORD needed = static_cast<DWORD>(data.size());
    // This test has to come before the size checks: SCARD_AUTOALLOCATE is the largest DWORD and
    // would pass as a huge buffer. In this mode the buffer argument really is the address of a
    // pointer, hence the cast when the block is stored.
    if (*count == SCARD_AUTOALLOCATE) {
        if (buffer == nullptr) return SCARD_E_INVALID_PARAMETER;
        // Must stay paired with the LocalFree in SCardFreeMemory; memory from another allocator
        // could not be freed there.
        T* block = static_cast<T*>(LocalAlloc(LMEM_FIXED, needed * sizeof(T)));
        if (block == nullptr) return SCARD_E_NO_MEMORY;
        std::copy(data.begin(), data.end(), block);
        *reinterpret_cast<T**>(buffer) = block;
        *count = needed;
        return SCARD_S_SUCCESS;
    }
    if (buffer == nullptr) {
        *count = needed;
        return SCARD_S_SUCCESS;
    }
    // The needed length is reported along with the error, so the caller can retry. With 12
    // elements to hand out and a count of 5, the count becomes 12 and nothing is copied.
    if (*count < needed) {
        *count = needed;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::copy(data.begin(), data.end(), buffer);
    *count = needed;
    return SCARD_S_SUCCESS;
}

// Ends each name with a null and the whole list with one more: the names A and B give A, null, B,
// null, null, which is 5 characters. An empty list gives two nulls.
std::vector<wchar_t> MultiString(const std::vector<std::wstring>& names) {
    std::vector<wchar_t> text;
    for (const auto& name : names) {
        text.insert(text.end(), name.begin(), name.end());
        text.push_back(L'\0');
    }
    if (names.empty()) text.push_back(L'\0');
    text.push_back(L'\0');
    return text;
}

// Asks for the type and size first and then reads into a buffer of that size. A missing value or
// one of another type leaves the output untouched, which SCardListCardsW relies on for its
// optional mask.
bool ReadBinaryValue(HKEY key, const wchar_t* name, Bytes& value) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_BINARY)
        return false;
    value.resize(size);
    return RegQueryValueExW(key, name, nullptr, &type, value.data(), &size) == ERROR_SUCCESS;
}

bool AtrMatches(const BYTE* atr, DWORD atrLength, const Bytes& cardAtr, const Bytes& mask) {
    if (atrLength != cardAtr.size()) return false;
    for (DWORD i = 0; i < atrLength; ++i) {
        // Positions beyond the end of the mask compare in full, so an empty mask demands an exact
        // match. With card byte 0x50 and mask 0xF0, a byte of 0x5A matches, because both sides
        // reduce to 0x50.
        const BYTE m = i < mask.size() ? mask[i] : 0xFF;
        if ((atr[i] & m) != (cardAtr[i] & m)) return false;
    }
    return true;
}

// The current state of one reader: present (with the ATR) or empty.
DWORD CurrentReaderState(driver_reader::DriverReader& reader, Bytes& atr) {
    atr.clear();
    DWORD state = 0, protocol = 0;
    // Presence alone decides the state. Status is asked afterwards just for the ATR, and the state
    // and protocol it gives are dropped.
    if (!reader.CardPresent()) return SCARD_STATE_EMPTY;
    reader.Status(state, protocol, atr);
    return SCARD_STATE_PRESENT;
}

}  // namespace

extern "C" {

LONG WINAPI SCardEstablishContext(DWORD dwScope, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext) {
    if (phContext == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (dwScope != SCARD_SCOPE_USER && dwScope != SCARD_SCOPE_SYSTEM) return SCARD_E_INVALID_VALUE;
    auto context = std::make_shared<Context>();
    // Without its event a context could be neither cancelled nor waited on, so none is registered.
    if (!context->cancel) return SCARD_E_NO_MEMORY;
    std::lock_guard<std::mutex> guard(g_lock);
    *phContext = g_nextHandle++;
    g_contexts[*phContext] = std::move(context);
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardReleaseContext(SCARDCONTEXT hContext) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_contexts.find(hContext);
    if (it == g_contexts.end()) return SCARD_E_INVALID_HANDLE;
    // Signalled before the entry is erased, because a wait in progress holds its own reference and
    // would otherwise sleep on under a context that no longer exists.
    SetEvent(it->second->cancel.get());
    g_contexts.erase(it);
    // Removes the cards opened under this context, so their handles are invalid from here on. The
    // erase returns the next iterator, which keeps the walk valid.
    for (auto card = g_cards.begin(); card != g_cards.end();)
        card = card->second->context == hContext ? g_cards.erase(card) : std::next(card);
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardIsValidContext(SCARDCONTEXT hContext) {
    return FindContext(hContext) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

// The context plays no part, since blocks are not tied to one here. Null is accepted and does
// nothing.
LONG WINAPI SCardFreeMemory(SCARDCONTEXT, LPCVOID pvMem) {
    if (pvMem != nullptr) LocalFree(const_cast<LPVOID>(pvMem));
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardCancel(SCARDCONTEXT hContext) {
    auto context = FindContext(hContext);
    if (!context) return SCARD_E_INVALID_HANDLE;
    // The event stays set until a SCardGetStatusChangeW on this context sees it and resets it.
    SetEvent(context->cancel.get());
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardListReadersW(SCARDCONTEXT hContext, LPCWSTR, LPWSTR mszReaders,
                              LPDWORD pcchReaders) {
    // A context of 0 is let through, while any other value must be a live one. The groups argument
    // is not used, so the list covers all running readers.
    if (hContext != 0 && !FindContext(hContext)) return SCARD_E_INVALID_HANDLE;
    if (pcchReaders == nullptr) return SCARD_E_INVALID_PARAMETER;
    std::vector<std::wstring> names;
    for (const Reader& reader : RunningReaders()) names.push_back(reader.reader->Name());
    if (names.empty()) return SCARD_E_NO_READERS_AVAILABLE;
    return HandOut(MultiString(names), mszReaders, pcchReaders);
}

LONG WINAPI SCardConnectW(SCARDCONTEXT hContext, LPCWSTR szReader, DWORD dwShareMode,
                          DWORD dwPreferredProtocols, LPSCARDHANDLE phCard,
                          LPDWORD pdwActiveProtocol) {
    if (!FindContext(hContext)) return SCARD_E_INVALID_HANDLE;
    if (szReader == nullptr || phCard == nullptr || pdwActiveProtocol == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    auto card = std::make_shared<Card>();
    card->context = hContext;
    if (!FindReader(szReader, card->reader)) return SCARD_E_UNKNOWN_READER;
    DWORD active = 0;
    const LONG rc = card->reader.reader->Connect(dwShareMode, dwPreferredProtocols, active);
    // A reader with no card answers that the card was removed. For a caller that never had a
    // connection this becomes SCARD_E_NO_SMARTCARD; other codes pass through unchanged.
    if (rc != SCARD_S_SUCCESS) return rc == SCARD_W_REMOVED_CARD ? SCARD_E_NO_SMARTCARD : rc;
    // The handle is created only after the reader has accepted the connection, so a failed call
    // leaves both outputs as they were.
    std::lock_guard<std::mutex> guard(g_lock);
    *phCard = g_nextHandle++;
    *pdwActiveProtocol = active;
    g_cards[*phCard] = std::move(card);
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) {
    auto card = FindCard(hCard);
    if (!card) return SCARD_E_INVALID_HANDLE;
    // The reader is told first, outside the lock. Whatever it answers, the handle is erased and
    // the answer returned, so a failed disconnect cannot be repeated on the same handle.
    const LONG rc = card->reader.reader->Disconnect(dwDisposition);
    std::lock_guard<std::mutex> guard(g_lock);
    g_cards.erase(hCard);
    return rc;
}

LONG WINAPI SCardStatusW(SCARDHANDLE hCard, LPWSTR szReaderName, LPDWORD pcchReaderLen,
                         LPDWORD pdwState, LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
    auto card = FindCard(hCard);
    if (!card) return SCARD_E_INVALID_HANDLE;
    DWORD state = 0, protocol = 0;
    Bytes atr;
    const LONG rc = card->reader.reader->Status(state, protocol, atr);
    if (rc != SCARD_S_SUCCESS) return rc;
    if (pcchReaderLen != nullptr) {
        // The name goes out as a multi-string of one entry, so a name of 8 characters needs a
        // count of 10: the name, its null and the list's null.
        const LONG out = HandOut(MultiString({card->reader.reader->Name()}), szReaderName,
                                 pcchReaderLen);
        if (out != SCARD_S_SUCCESS) return out;
    }
    if (pdwState != nullptr) *pdwState = state;
    if (pdwProtocol != nullptr) *pdwProtocol = protocol;
    // The ATR comes last, so a caller whose ATR buffer is too small still has the name, state and
    // protocol, together with the length it needs.
    if (pcbAtrLen != nullptr) return HandOut(atr, pbAtr, pcbAtrLen);
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardTransmit(SCARDHANDLE hCard, LPCSCARD_IO_REQUEST pioSendPci, LPCBYTE pbSendBuffer,
                          DWORD cbSendLength, LPSCARD_IO_REQUEST pioRecvPci, LPBYTE pbRecvBuffer,
                          LPDWORD pcbRecvLength) {
    auto card = FindCard(hCard);
    if (!card) return SCARD_E_INVALID_HANDLE;
    if (pioSendPci == nullptr || pbSendBuffer == nullptr || cbSendLength == 0 ||
        pbRecvBuffer == nullptr || pcbRecvLength == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    Bytes response;
    DWORD received = 0;
    // The room announced to the reader is capped at 65551, so an enormous count from the caller is
    // not passed on. The reply is still checked against the caller's real count below.
    const LONG rc = card->reader.reader->Transmit(
        pioSendPci->dwProtocol, Bytes(pbSendBuffer, pbSendBuffer + cbSendLength),
        std::min<DWORD>(*pcbRecvLength, 65551), response, received);
    if (rc != SCARD_S_SUCCESS) return rc;
    if (response.size() > *pcbRecvLength) return SCARD_E_INSUFFICIENT_BUFFER;
    std::copy(response.begin(), response.end(), pbRecvBuffer);
    *pcbRecvLength = static_cast<DWORD>(response.size());
    if (pioRecvPci != nullptr) pioRecvPci->dwProtocol = received;
    return SCARD_S_SUCCESS;
}

// Works in rounds: read all the states, return if one differs from what the caller knew, otherwise
// sleep until a host reports a change, the context is cancelled or the time is up, and read again.
// The return code is decided only at the top of a round, never from what ended the sleep.
LONG WINAPI SCardGetStatusChangeW(SCARDCONTEXT hContext, DWORD dwTimeout,
                                  LPSCARD_READERSTATEW rgReaderStates, DWORD cReaders) {
    auto context = FindContext(hContext);
    if (!context) return SCARD_E_INVALID_HANDLE;
    if (cReaders != 0 && rgReaderStates == nullptr) return SCARD_E_INVALID_PARAMETER;
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        // Read every reader's state; a change ends the call.
        std::vector<std::shared_ptr<PipeDeviceControl>> waits;
        std::vector<DWORD> waitCodes;
        bool changed = false;
        for (DWORD i = 0; i < cReaders; ++i) {
            SCARD_READERSTATEW& entry = rgReaderStates[i];
            Reader reader;
            DWORD now = SCARD_STATE_UNKNOWN;
            Bytes atr;
            if (entry.szReader != nullptr && FindReader(entry.szReader, reader))
                now = CurrentReaderState(*reader.reader, atr);
            // Callers usually pass the last dwEventState back as dwCurrentState, so the changed
            // flag and the upper 16 bits are taken off first. For example 0x00010022 becomes 0x20,
            // plain SCARD_STATE_PRESENT.
            const DWORD known = entry.dwCurrentState & ~(SCARD_STATE_CHANGED | 0xFFFF0000u);
            if (now == SCARD_STATE_PRESENT && atr.size() <= sizeof entry.rgbAtr) {
                std::copy(atr.begin(), atr.end(), entry.rgbAtr);
                entry.cbAtr = static_cast<DWORD>(atr.size());
            } else {
                entry.cbAtr = 0;
            }
            // SCARD_STATE_UNAWARE is 0, so a caller that knows nothing gets an answer at once.
            // Otherwise only the presence bits count: a known state of 0x120, present and in use,
            // reduces to 0x20 and does not differ from present.
            const bool differs = known == SCARD_STATE_UNAWARE ||
                                 (known & (SCARD_STATE_PRESENT | SCARD_STATE_EMPTY |
                                           SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE)) != now;
            entry.dwEventState = now | (differs ? SCARD_STATE_CHANGED : 0);
            changed = changed || differs;
            if (now == SCARD_STATE_PRESENT || now == SCARD_STATE_EMPTY) {
                // Each reader is asked to report the opposite of what it holds now, as that is the
                // only change this call looks for. Unknown readers have no host to ask and are
                // left out.
                waitCodes.push_back(now == SCARD_STATE_PRESENT ? io::kIoctlIsAbsent
                                                               : io::kIoctlIsPresent);
                waits.push_back(reader.control);
            }
        }
        // A change wins over a cancellation or a timeout found in the same round. Since this comes
        // before the time check, a timeout of 0 still compares the states once.
        if (changed) return SCARD_S_SUCCESS;
        if (WaitForSingleObject(context->cancel.get(), 0) == WAIT_OBJECT_0) {
            // The cancellation is used up here, so that the next wait on this context does not end
            // at once.
            ResetEvent(context->cancel.get());
            return SCARD_E_CANCELLED;
        }
        const ULONGLONG spent = GetTickCount64() - start;
        if (dwTimeout != INFINITE && spent >= dwTimeout) return SCARD_E_TIMEOUT;
        if (waits.empty()) return SCARD_E_TIMEOUT;  // nothing can change
        const DWORD left = dwTimeout == INFINITE ? INFINITE : static_cast<DWORD>(dwTimeout - spent);

        // Wait through the presence requests, one per reader.
        seldorn::UniqueKernelHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        // The first event is set by whichever request succeeds and wakes this thread; this one
        // ends the requests still pending. It is manual reset, so that one SetEvent reaches all
        // the threads.
        seldorn::UniqueKernelHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!done || !stop) return SCARD_E_NO_MEMORY;
        std::vector<std::thread> threads;
        for (size_t i = 0; i < waits.size(); ++i) {
            // The index is captured by value because the loop goes on changing it. Everything else
            // is captured by reference, which holds only because all threads are joined before
            // these locals go out of scope.
            threads.emplace_back([&, i] {
                if (waits[i]->Send(waitCodes[i], {}, 0, stop.get(), INFINITE).status == io::kStatusSuccess)
                    SetEvent(done.get());
            });
        }
        HANDLE handles[2] = {done.get(), context->cancel.get()};
        // The result is not needed: the next round finds out whether a state changed, the context
        // was cancelled or the time ran out.
        WaitForMultipleObjects(2, handles, FALSE, left);
        // Must come before the joins. The requests were sent with an infinite timeout, so a thread
        // whose reader did not change would otherwise never finish.
        SetEvent(stop.get());
        for (auto& thread : threads) thread.join();
    }
}

LONG WINAPI SCardListCardsW(SCARDCONTEXT hContext, LPCBYTE pbAtr, LPCGUID, DWORD,
                            LPWSTR mszCards, LPDWORD pcchCards) {
    if (hContext != 0 && !FindContext(hContext)) return SCARD_E_INVALID_HANDLE;
    seldorn::UniqueRegKey database;
    std::vector<std::wstring> names;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCardDatabase, 0, KEY_READ, database.put()) ==
        ERROR_SUCCESS) {
        wchar_t name[256];
        for (DWORD index = 0;; ++index) {
            // Set again in every round, because RegEnumKeyExW overwrites it with the length of the
            // name it returned.
            DWORD length = ARRAYSIZE(name);
            if (RegEnumKeyExW(database.get(), index, name, &length, nullptr, nullptr, nullptr,
                              nullptr) != ERROR_SUCCESS)
                break;
            seldorn::UniqueRegKey cardKey;
            Bytes atr, mask;
            // A key without a binary ATR value is skipped, even when the caller asks for every
            // card.
            if (RegOpenKeyExW(database.get(), name, 0, KEY_READ, cardKey.put()) != ERROR_SUCCESS ||
                !ReadBinaryValue(cardKey.get(), L"ATR", atr))
                continue;
            // The mask is optional. If it is missing, the vector stays empty and AtrMatches
            // compares every bit.
            ReadBinaryValue(cardKey.get(), L"ATRMask", mask);
            // Without an ATR to match, every registered card is listed.
            if (pbAtr == nullptr || AtrMatches(pbAtr, static_cast<DWORD>(atr.size()), atr, mask))
                names.push_back(name);
        }
    }
    // A missing database or no match is still a success, handed out as an empty multi-string.
    return HandOut(MultiString(names), mszCards, pcchCards);
}

LONG WINAPI SCardGetCardTypeProviderNameW(SCARDCONTEXT hContext, LPCWSTR szCardName,
                                          DWORD dwProviderId, LPWSTR szProvider,
                                          LPDWORD pcchProvider) {
    if (hContext != 0 && !FindContext(hContext)) return SCARD_E_INVALID_HANDLE;
    if (szCardName == nullptr || pcchProvider == nullptr) return SCARD_E_INVALID_PARAMETER;
    const wchar_t* value = nullptr;
    // Each provider id selects the registry value that holds the name. For the card module the
    // value is named after the id itself in hexadecimal.
    switch (dwProviderId) {
    case SCARD_PROVIDER_CSP: value = L"Crypto Provider"; break;
    case kProviderKsp: value = L"Smart Card Key Storage Provider"; break;
    case kProviderCardModule: value = L"80000001"; break;
    default: return SCARD_E_INVALID_PARAMETER;
    }
    const std::wstring path = std::wstring(kCardDatabase) + L"\\" + szCardName;
    seldorn::UniqueRegKey cardKey;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, cardKey.put()) !=
        ERROR_SUCCESS)
        return SCARD_E_UNKNOWN_CARD;
    wchar_t text[MAX_PATH] = {};
    // Registry strings need not end in a null. Offering one character less than the zeroed buffer
    // holds, 259 of 260, leaves a terminator in place. A longer value makes the query fail and is
    // reported as an unknown card.
    DWORD type = 0, size = sizeof text - sizeof(wchar_t);
    if (RegQueryValueExW(cardKey.get(), value, nullptr, &type, reinterpret_cast<BYTE*>(text),
                         &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return SCARD_E_UNKNOWN_CARD;
    const std::wstring provider(text);
    std::vector<wchar_t> out(provider.begin(), provider.end());
    // A provider name is a single string, so it gets one terminator here instead of going through
    // MultiString.
    out.push_back(L'\0');
    return HandOut(out, szProvider, pcchProvider);
}

}  // extern "C"
