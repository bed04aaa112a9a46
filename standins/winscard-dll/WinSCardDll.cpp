// The client side of the smart card service, as a winscard.dll of our own:
// readers are the running driver hosts (one reader pipe each), named the way
// Windows names readers from their vendor, device type and unit; the card
// database is the registry's, as SCardIntroduceCardType keeps it.

#define WINSCARDDATA
#include <windows.h>
#include <winscard.h>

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
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};
}

namespace {

using readerpipe::Answer;
using readerpipe::Bytes;
using readerpipe::Connection;
namespace io = readerpipe;

constexpr DWORD kOpenTimeoutMs = 2000;
constexpr DWORD kProviderKsp = 3, kProviderCardModule = 0x80000001;  // published values
constexpr wchar_t kCardDatabase[] = L"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards";

struct Context {
    seldorn::UniqueKernelHandle cancel{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

struct Card {
    SCARDCONTEXT context;
    std::wstring reader;
    Connection connection;
    DWORD protocol = 0;
};

std::mutex g_lock;
std::map<SCARDCONTEXT, std::shared_ptr<Context>> g_contexts;
std::map<SCARDHANDLE, std::shared_ptr<Card>> g_cards;
ULONG_PTR g_nextHandle = 0x5C00;

std::shared_ptr<Context> FindContext(SCARDCONTEXT handle) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_contexts.find(handle);
    return it != g_contexts.end() ? it->second : nullptr;
}

std::shared_ptr<Card> FindCard(SCARDHANDLE handle) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_cards.find(handle);
    return it != g_cards.end() ? it->second : nullptr;
}

LONG FromStatus(LONG status) {
    switch (status) {
    case io::kStatusSuccess: return SCARD_S_SUCCESS;
    case io::kStatusNoMedia: return SCARD_W_REMOVED_CARD;
    case io::kStatusBufferTooSmall: return SCARD_E_INSUFFICIENT_BUFFER;
    case io::kStatusInvalidParameter: return SCARD_E_INVALID_PARAMETER;
    case io::kStatusInvalidDeviceState: return SCARD_E_PROTO_MISMATCH;
    case io::kStatusNotSupported: return SCARD_E_UNSUPPORTED_FEATURE;
    case io::kStatusIoTimeout: return SCARD_E_TIMEOUT;
    case io::kStatusCancelled: return SCARD_E_CANCELLED;
    case io::kStatusDeviceNotConnected:
    case io::kStatusDeviceNotReady: return SCARD_E_READER_UNAVAILABLE;
    default: return SCARD_F_COMM_ERROR;
    }
}

// One I/O control; a broken reader pipe is an unavailable reader.
LONG Ioctl(Connection& connection, DWORD code, const Bytes& input, DWORD capacity,
           Answer& answer, HANDLE cancel = nullptr, DWORD timeoutMs = INFINITE) {
    if (!connection.Call(code, input.data(), static_cast<DWORD>(input.size()), capacity, answer,
                         cancel, timeoutMs))
        return SCARD_E_READER_UNAVAILABLE;
    return FromStatus(answer.status);
}

Bytes UlongBytes(DWORD value) {
    return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
            static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
}

bool ReadUlong(const Answer& answer, DWORD& value) {
    if (answer.output.size() < 4) return false;
    value = answer.output[0] | (answer.output[1] << 8) | (answer.output[2] << 16) |
            (static_cast<DWORD>(answer.output[3]) << 24);
    return true;
}

LONG GetAttribute(Connection& connection, DWORD tag, DWORD capacity, Answer& answer) {
    return Ioctl(connection, io::kIoctlGetAttribute, UlongBytes(tag), capacity, answer);
}

LONG GetUlongAttribute(Connection& connection, DWORD tag, DWORD& value) {
    Answer answer;
    LONG rc = GetAttribute(connection, tag, 4, answer);
    if (rc == SCARD_S_SUCCESS && !ReadUlong(answer, value)) rc = SCARD_F_COMM_ERROR;
    return rc;
}

std::wstring Widen(const Bytes& text) {
    return std::wstring(text.begin(), text.end());  // the attributes are ASCII
}

// "<vendor> <device type> <unit>", as Windows names a reader.
bool ReaderName(Connection& connection, std::wstring& name) {
    Answer vendor, type;
    DWORD unit = 0;
    if (GetAttribute(connection, io::kAttrVendorName, 64, vendor) != SCARD_S_SUCCESS ||
        GetAttribute(connection, io::kAttrVendorIfdType, 64, type) != SCARD_S_SUCCESS ||
        GetUlongAttribute(connection, io::kAttrDeviceUnit, unit) != SCARD_S_SUCCESS)
        return false;
    name = Widen(vendor.output) + L" " + Widen(type.output) + L" " + std::to_wstring(unit);
    return true;
}

struct Reader {
    unsigned instance;
    std::wstring name;
};

std::vector<Reader> RunningReaders() {
    std::vector<Reader> readers;
    for (unsigned instance = 0; instance < io::kMaxInstances; ++instance) {
        Connection connection;
        std::wstring name;
        if (connection.Open(instance, kOpenTimeoutMs) && ReaderName(connection, name))
            readers.push_back({instance, name});
    }
    return readers;
}

bool OpenReader(const std::wstring& name, Connection& connection) {
    for (unsigned instance = 0; instance < io::kMaxInstances; ++instance) {
        std::wstring found;
        if (connection.Open(instance, kOpenTimeoutMs) && ReaderName(connection, found) &&
            found == name)
            return true;
        connection.Close();
    }
    return false;
}

// Hands a multi-string (or bytes) out the way PC/SC does: into the caller's
// buffer, or into one it must free with SCardFreeMemory (SCARD_AUTOALLOCATE).
template <typename T>
LONG HandOut(const std::vector<T>& data, T* buffer, DWORD* count) {
    if (count == nullptr) return SCARD_E_INVALID_PARAMETER;
    const DWORD needed = static_cast<DWORD>(data.size());
    if (*count == SCARD_AUTOALLOCATE) {
        if (buffer == nullptr) return SCARD_E_INVALID_PARAMETER;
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
    if (*count < needed) {
        *count = needed;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::copy(data.begin(), data.end(), buffer);
    *count = needed;
    return SCARD_S_SUCCESS;
}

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
        const BYTE m = i < mask.size() ? mask[i] : 0xFF;
        if ((atr[i] & m) != (cardAtr[i] & m)) return false;
    }
    return true;
}

// The current state of one reader: present or empty, with the ATR.
DWORD CurrentReaderState(Connection& connection, Bytes& atr) {
    atr.clear();
    Answer answer;
    if (GetAttribute(connection, io::kAttrIccPresence, 1, answer) != SCARD_S_SUCCESS ||
        answer.output.empty())
        return SCARD_STATE_UNAVAILABLE;
    if (answer.output[0] == 0) return SCARD_STATE_EMPTY;
    if (GetAttribute(connection, io::kAttrAtrString, 36, answer) == SCARD_S_SUCCESS)
        atr = answer.output;
    return SCARD_STATE_PRESENT;
}

// Powers the card up when it is not, and selects a protocol when none is.
LONG PowerAndSelectProtocol(Connection& connection, DWORD preferred, DWORD& active) {
    DWORD state = 0;
    Answer answer;
    LONG rc = Ioctl(connection, io::kIoctlGetState, {}, 4, answer);
    if (rc != SCARD_S_SUCCESS || !ReadUlong(answer, state)) return SCARD_F_COMM_ERROR;
    if (state < SCARD_NEGOTIABLE) {
        rc = Ioctl(connection, io::kIoctlPower, UlongBytes(io::kColdReset), 36, answer);
        if (rc != SCARD_S_SUCCESS) return rc;
        state = SCARD_NEGOTIABLE;
    }
    if (state == SCARD_SPECIFIC) {
        rc = GetUlongAttribute(connection, io::kAttrCurrentProtocolType, active);
        if (rc != SCARD_S_SUCCESS) return rc;
        return (active & preferred) != 0 ? SCARD_S_SUCCESS : SCARD_E_PROTO_MISMATCH;
    }
    rc = Ioctl(connection, io::kIoctlSetProtocol, UlongBytes(preferred), 4, answer);
    if (rc != SCARD_S_SUCCESS) return rc;
    return ReadUlong(answer, active) ? SCARD_S_SUCCESS : SCARD_F_COMM_ERROR;
}

}  // namespace

extern "C" {

LONG WINAPI SCardEstablishContext(DWORD dwScope, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext) {
    if (phContext == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (dwScope != SCARD_SCOPE_USER && dwScope != SCARD_SCOPE_SYSTEM) return SCARD_E_INVALID_VALUE;
    auto context = std::make_shared<Context>();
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
    SetEvent(it->second->cancel.get());
    g_contexts.erase(it);
    for (auto card = g_cards.begin(); card != g_cards.end();)
        card = card->second->context == hContext ? g_cards.erase(card) : std::next(card);
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardIsValidContext(SCARDCONTEXT hContext) {
    return FindContext(hContext) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG WINAPI SCardFreeMemory(SCARDCONTEXT, LPCVOID pvMem) {
    if (pvMem != nullptr) LocalFree(const_cast<LPVOID>(pvMem));
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardCancel(SCARDCONTEXT hContext) {
    auto context = FindContext(hContext);
    if (!context) return SCARD_E_INVALID_HANDLE;
    SetEvent(context->cancel.get());
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardListReadersW(SCARDCONTEXT hContext, LPCWSTR, LPWSTR mszReaders,
                              LPDWORD pcchReaders) {
    if (hContext != 0 && !FindContext(hContext)) return SCARD_E_INVALID_HANDLE;
    if (pcchReaders == nullptr) return SCARD_E_INVALID_PARAMETER;
    std::vector<std::wstring> names;
    for (const Reader& reader : RunningReaders()) names.push_back(reader.name);
    if (names.empty()) return SCARD_E_NO_READERS_AVAILABLE;
    return HandOut(MultiString(names), mszReaders, pcchReaders);
}

LONG WINAPI SCardConnectW(SCARDCONTEXT hContext, LPCWSTR szReader, DWORD dwShareMode,
                          DWORD dwPreferredProtocols, LPSCARDHANDLE phCard,
                          LPDWORD pdwActiveProtocol) {
    if (!FindContext(hContext)) return SCARD_E_INVALID_HANDLE;
    if (szReader == nullptr || phCard == nullptr || pdwActiveProtocol == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    if (dwShareMode != SCARD_SHARE_SHARED && dwShareMode != SCARD_SHARE_EXCLUSIVE &&
        dwShareMode != SCARD_SHARE_DIRECT)
        return SCARD_E_INVALID_VALUE;
    auto card = std::make_shared<Card>();
    card->context = hContext;
    card->reader = szReader;
    if (!OpenReader(card->reader, card->connection)) return SCARD_E_UNKNOWN_READER;
    if (dwShareMode != SCARD_SHARE_DIRECT) {
        const DWORD preferred = dwPreferredProtocols & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
        if (preferred == 0) return SCARD_E_INVALID_VALUE;
        Bytes atr;
        if (CurrentReaderState(card->connection, atr) != SCARD_STATE_PRESENT)
            return SCARD_E_NO_SMARTCARD;
        const LONG rc = PowerAndSelectProtocol(card->connection, preferred, card->protocol);
        if (rc != SCARD_S_SUCCESS) return rc == SCARD_W_REMOVED_CARD ? SCARD_E_NO_SMARTCARD : rc;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    *phCard = g_nextHandle++;
    *pdwActiveProtocol = card->protocol;
    g_cards[*phCard] = std::move(card);
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) {
    auto card = FindCard(hCard);
    if (!card) return SCARD_E_INVALID_HANDLE;
    Answer answer;
    if (dwDisposition == SCARD_RESET_CARD)
        Ioctl(card->connection, io::kIoctlPower, UlongBytes(io::kWarmReset), 36, answer);
    else if (dwDisposition == SCARD_UNPOWER_CARD || dwDisposition == SCARD_EJECT_CARD)
        Ioctl(card->connection, io::kIoctlPower, UlongBytes(io::kPowerDown), 0, answer);
    std::lock_guard<std::mutex> guard(g_lock);
    g_cards.erase(hCard);
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardStatusW(SCARDHANDLE hCard, LPWSTR szReaderName, LPDWORD pcchReaderLen,
                         LPDWORD pdwState, LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
    auto card = FindCard(hCard);
    if (!card) return SCARD_E_INVALID_HANDLE;
    Bytes atr;
    const DWORD presence = CurrentReaderState(card->connection, atr);
    if (presence == SCARD_STATE_UNAVAILABLE) return SCARD_E_READER_UNAVAILABLE;
    if (presence != SCARD_STATE_PRESENT) return SCARD_W_REMOVED_CARD;
    Answer answer;
    DWORD state = 0;
    if (Ioctl(card->connection, io::kIoctlGetState, {}, 4, answer) != SCARD_S_SUCCESS ||
        !ReadUlong(answer, state))
        return SCARD_F_COMM_ERROR;
    if (pcchReaderLen != nullptr) {
        const LONG rc = HandOut(MultiString({card->reader}), szReaderName, pcchReaderLen);
        if (rc != SCARD_S_SUCCESS) return rc;
    }
    if (pdwState != nullptr) *pdwState = state;
    if (pdwProtocol != nullptr) *pdwProtocol = card->protocol;
    if (pcbAtrLen != nullptr) return HandOut(atr, pbAtr, pcbAtrLen);
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardTransmit(SCARDHANDLE hCard, LPCSCARD_IO_REQUEST pioSendPci, LPCBYTE pbSendBuffer,
                          DWORD cbSendLength, LPSCARD_IO_REQUEST, LPBYTE pbRecvBuffer,
                          LPDWORD pcbRecvLength) {
    auto card = FindCard(hCard);
    if (!card) return SCARD_E_INVALID_HANDLE;
    if (pioSendPci == nullptr || pbSendBuffer == nullptr || cbSendLength == 0 ||
        pbRecvBuffer == nullptr || pcbRecvLength == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    const SCARD_IO_REQUEST header = {pioSendPci->dwProtocol, sizeof(SCARD_IO_REQUEST)};
    Bytes input(reinterpret_cast<const BYTE*>(&header),
                reinterpret_cast<const BYTE*>(&header) + sizeof header);
    input.insert(input.end(), pbSendBuffer, pbSendBuffer + cbSendLength);
    const DWORD capacity = std::min<DWORD>(*pcbRecvLength, 65551) + sizeof header;
    Answer answer;
    const LONG rc = Ioctl(card->connection, io::kIoctlTransmit, input, capacity, answer);
    if (rc != SCARD_S_SUCCESS) return rc;
    if (answer.output.size() < sizeof header) return SCARD_F_COMM_ERROR;
    const DWORD length = static_cast<DWORD>(answer.output.size() - sizeof header);
    if (length > *pcbRecvLength) return SCARD_E_INSUFFICIENT_BUFFER;
    std::copy(answer.output.begin() + sizeof header, answer.output.end(), pbRecvBuffer);
    *pcbRecvLength = length;
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardGetStatusChangeW(SCARDCONTEXT hContext, DWORD dwTimeout,
                                  LPSCARD_READERSTATEW rgReaderStates, DWORD cReaders) {
    auto context = FindContext(hContext);
    if (!context) return SCARD_E_INVALID_HANDLE;
    if (cReaders != 0 && rgReaderStates == nullptr) return SCARD_E_INVALID_PARAMETER;
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        // Read every reader's state; a change ends the call.
        std::vector<std::unique_ptr<Connection>> waits;
        std::vector<DWORD> waitCodes;
        bool changed = false;
        for (DWORD i = 0; i < cReaders; ++i) {
            SCARD_READERSTATEW& entry = rgReaderStates[i];
            auto connection = std::make_unique<Connection>();
            DWORD now = SCARD_STATE_UNKNOWN;
            Bytes atr;
            if (entry.szReader != nullptr && OpenReader(entry.szReader, *connection))
                now = CurrentReaderState(*connection, atr);
            const DWORD known = entry.dwCurrentState & ~(SCARD_STATE_CHANGED | 0xFFFF0000u);
            if (now == SCARD_STATE_PRESENT && atr.size() <= sizeof entry.rgbAtr) {
                std::copy(atr.begin(), atr.end(), entry.rgbAtr);
                entry.cbAtr = static_cast<DWORD>(atr.size());
            } else {
                entry.cbAtr = 0;
            }
            const bool differs = known == SCARD_STATE_UNAWARE ||
                                 (known & (SCARD_STATE_PRESENT | SCARD_STATE_EMPTY |
                                           SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE)) != now;
            entry.dwEventState = now | (differs ? SCARD_STATE_CHANGED : 0);
            changed = changed || differs;
            if (now == SCARD_STATE_PRESENT || now == SCARD_STATE_EMPTY) {
                waitCodes.push_back(now == SCARD_STATE_PRESENT ? io::kIoctlIsAbsent
                                                               : io::kIoctlIsPresent);
                waits.push_back(std::move(connection));
            }
        }
        if (changed) return SCARD_S_SUCCESS;
        if (WaitForSingleObject(context->cancel.get(), 0) == WAIT_OBJECT_0) {
            ResetEvent(context->cancel.get());
            return SCARD_E_CANCELLED;
        }
        const ULONGLONG spent = GetTickCount64() - start;
        if (dwTimeout != INFINITE && spent >= dwTimeout) return SCARD_E_TIMEOUT;
        if (waits.empty()) return SCARD_E_TIMEOUT;  // nothing can change
        const DWORD left = dwTimeout == INFINITE ? INFINITE : static_cast<DWORD>(dwTimeout - spent);

        // Wait through the presence requests, one per reader.
        seldorn::UniqueKernelHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        seldorn::UniqueKernelHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!done || !stop) return SCARD_E_NO_MEMORY;
        std::vector<std::thread> threads;
        for (size_t i = 0; i < waits.size(); ++i) {
            threads.emplace_back([&, i] {
                Answer answer;
                if (waits[i]->Call(waitCodes[i], nullptr, 0, 0, answer, stop.get())) SetEvent(done.get());
            });
        }
        HANDLE handles[2] = {done.get(), context->cancel.get()};
        WaitForMultipleObjects(2, handles, FALSE, left);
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
            DWORD length = ARRAYSIZE(name);
            if (RegEnumKeyExW(database.get(), index, name, &length, nullptr, nullptr, nullptr,
                              nullptr) != ERROR_SUCCESS)
                break;
            seldorn::UniqueRegKey cardKey;
            Bytes atr, mask;
            if (RegOpenKeyExW(database.get(), name, 0, KEY_READ, cardKey.put()) != ERROR_SUCCESS ||
                !ReadBinaryValue(cardKey.get(), L"ATR", atr))
                continue;
            ReadBinaryValue(cardKey.get(), L"ATRMask", mask);
            // Without an ATR to match, every registered card is listed.
            if (pbAtr == nullptr || AtrMatches(pbAtr, static_cast<DWORD>(atr.size()), atr, mask))
                names.push_back(name);
        }
    }
    return HandOut(MultiString(names), mszCards, pcchCards);
}

LONG WINAPI SCardGetCardTypeProviderNameW(SCARDCONTEXT hContext, LPCWSTR szCardName,
                                          DWORD dwProviderId, LPWSTR szProvider,
                                          LPDWORD pcchProvider) {
    if (hContext != 0 && !FindContext(hContext)) return SCARD_E_INVALID_HANDLE;
    if (szCardName == nullptr || pcchProvider == nullptr) return SCARD_E_INVALID_PARAMETER;
    const wchar_t* value = nullptr;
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
    DWORD type = 0, size = sizeof text - sizeof(wchar_t);
    if (RegQueryValueExW(cardKey.get(), value, nullptr, &type, reinterpret_cast<BYTE*>(text),
                         &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return SCARD_E_UNKNOWN_CARD;
    const std::wstring provider(text);
    std::vector<wchar_t> out(provider.begin(), provider.end());
    out.push_back(L'\0');
    return HandOut(out, szProvider, pcchProvider);
}

}  // extern "C"
