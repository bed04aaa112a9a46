// Scriptable stand-in for the FIDO access library: the seven library
// functions answer from a script that tests set, and record how they were
// called.
#include "PlixoraStandin.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Plixora.h"

namespace {

// Together these two counts must match the six entries of PlixoraStandinRecord::offered, which the
// get call fills with the byte fields first and the names after them.
constexpr int kByteFields = 4;  // credential id, authenticator data, signature, hmac output
constexpr int kNameFields = 2;  // user name, display name

// A default-constructed statement succeeds with empty byte fields and empty names; indexes beyond
// the scripted ones are answered with such a value.
struct ScriptedStatement {
    int32_t result = 0;
    int flags = -1;  // 0 to 255: the flags answered for this index; -1: the assertion's
    std::vector<uint8_t> bytes[kByteFields];
    std::string names[kNameFields];
};

// What one begin answered with, fixed for the life of its handle.
struct Assertion {
    uint64_t count = 0;
    int32_t flagsResult = 0;
    uint8_t flags = 0;
    bool flagsIgnoreCount = false;
    bool failedGetWrites = false;
    std::vector<ScriptedStatement> statements;  // PLIXORA_STANDIN_MAX_STATEMENTS of them
};

// Holds the settings for coming calls as well as the live state. Begin copies the assertion
// settings into an entry of open, so a setter called later does not alter handles already issued.
// Presence and error texts are read directly at each call.
struct Script {
    bool keyPresent = false;
    bool nfc = false;
    int32_t beginResult = 0;
    uint64_t beginCount = 0;
    int32_t flagsResult = 0;
    uint8_t flags = 0x05;
    bool flagsIgnoreCount = false;
    bool failedGetWrites = false;
    std::vector<ScriptedStatement> statements =
        std::vector<ScriptedStatement>(PLIXORA_STANDIN_MAX_STATEMENTS);
    std::map<int32_t, std::string> errorTexts;
    bool holdBegin = false;
    bool beginHeld = false;
    // Only ever counts up, and Reset leaves it alone: the first handle is 0x5000, the next 0x5001.
    // A handle kept from before a reset is therefore not issued again and is answered as unknown.
    uintptr_t nextHandle = 0x5000;
    std::map<uintptr_t, Assertion> open;
    PlixoraStandinRecord record;
};

std::mutex g_lock;
// Serves two different waits, begin waiting for holdBegin to clear and a test waiting for
// beginHeld to be set, which is why the code uses notify_all.
std::condition_variable g_changed;

// Every caller holds g_lock before calling this and for as long as it uses the reference.
Script& State() {
    static Script* script = [] {
        Script* s = new Script();  // never destroyed: calls may come late in process exit
        std::memset(&s->record, 0, sizeof s->record);
        // Starts true because get only ever clears it.
        s->record.allBuffersZeroFilled = true;
        return s;
    }();
    return *script;
}

// Keeps the earliest events: once 256 are stored, the next one is dropped and only sets
// eventsOverflowed. The call counters in the record go on counting.
void AddEvent(Script& s, int32_t call, uint64_t index, uintptr_t handle, int32_t result) {
    PlixoraStandinRecord& r = s.record;
    if (r.eventCount >= PLIXORA_STANDIN_MAX_EVENTS) {
        r.eventsOverflowed = true;
        return;
    }
    r.events[r.eventCount++] = PlixoraStandinEvent{call, index, handle, result};
}

// Truncates to fit and always terminates: a 300-character text copied into pin[256] keeps its
// first 255 characters. The capacity must be at least 1, since capacity - 1 would wrap around at
// 0.
void CopyText(char* to, size_t capacity, const char* from) {
    size_t n = std::strlen(from);
    if (n >= capacity) n = capacity - 1;
    std::memcpy(to, from, n);
    to[n] = '\0';
}

// A size of 0 gives true, so an offer without capacity does not count as an unfilled buffer.
bool AllZero(const void* data, uint64_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (uint64_t i = 0; i < size; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

// Overwrites what the previous begin left. NULL is kept in flags of its own, because a NULL and an
// empty string both end up as empty text.
void RecordBegin(Script& s, const char* rpId, uintptr_t r1, uintptr_t r2, uintptr_t r3,
                 const uint8_t* hash, const char* pin, void** handle, uint64_t* count) {
    PlixoraStandinRecord& r = s.record;
    ++r.beginCalls;
    r.rpIdWasNull = rpId == nullptr;
    CopyText(r.rpId, sizeof r.rpId, rpId ? rpId : "");
    r.reserved[0] = r1;
    r.reserved[1] = r2;
    r.reserved[2] = r3;
    r.hashWasNull = hash == nullptr;
    // Reads a full 32 bytes, the size of the record's array, so a non-NULL hash must be at least
    // that long.
    if (hash) std::memcpy(r.clientDataHash, hash, sizeof r.clientDataHash);
    else std::memset(r.clientDataHash, 0, sizeof r.clientDataHash);
    r.pinWasNull = pin == nullptr;
    CopyText(r.pin, sizeof r.pin, pin ? pin : "");
    r.handleWasNull = handle == nullptr;
    r.countWasNull = count == nullptr;
}

// Every scripted field must fit what the caller offered, or nothing is
// written.
bool StatementFits(const ScriptedStatement& st, uint8_t* const buffers[kByteFields],
                   uint64_t* const lengths[kByteFields], char* const names[kNameFields],
                   uint64_t* const capacities[kNameFields]) {
    for (int i = 0; i < kByteFields; ++i) {
        // On entry each length holds the capacity offered: 32 scripted bytes fit a 32, not a 31. A
        // NULL length is refused even for an empty field, because WriteStatement stores the size
        // through it.
        if (!lengths[i] || st.bytes[i].size() > *lengths[i]) return false;
        if (!st.bytes[i].empty() && !buffers[i]) return false;
    }
    for (int i = 0; i < kNameFields; ++i) {
        // Names need room for their terminator, so "bob" takes a capacity of 4 and even an empty
        // name takes 1.
        if (!capacities[i] || !names[i] || st.names[i].size() + 1 > *capacities[i]) return false;
    }
    return true;
}

// Call only after StatementFits has returned true, since nothing is checked here. Byte lengths are
// overwritten with the actual sizes, while the name capacities stay as the caller set them.
void WriteStatement(const ScriptedStatement& st, uint8_t* const buffers[kByteFields],
                    uint64_t* const lengths[kByteFields], char* const names[kNameFields]) {
    for (int i = 0; i < kByteFields; ++i) {
        if (!st.bytes[i].empty()) std::memcpy(buffers[i], st.bytes[i].data(), st.bytes[i].size());
        *lengths[i] = st.bytes[i].size();
    }
    for (int i = 0; i < kNameFields; ++i) {
        std::memcpy(names[i], st.names[i].c_str(), st.names[i].size() + 1);
    }
}

}  // namespace

extern "C" {

int32_t prov_has_fido_device(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    Script& s = State();
    ++s.record.hasFidoCalls;
    return s.keyPresent ? 1 : 0;
}

int32_t prov_has_nfc_device(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    Script& s = State();
    ++s.record.hasNfcCalls;
    return s.nfc ? 1 : 0;
}

int32_t prov_assert_hmac_begin(const char* rpId, uintptr_t reserved1, uintptr_t reserved2,
                               uintptr_t reserved3, const uint8_t* clientDataHash,
                               const char* pin, void** handle, uint64_t* count) {
    std::unique_lock<std::mutex> guard(g_lock);
    Script& s = State();
    // Recorded before the hold, so a test can inspect the arguments of a begin that is still
    // waiting.
    RecordBegin(s, rpId, reserved1, reserved2, reserved3, clientDataHash, pin, handle, count);
    if (s.holdBegin) {
        s.beginHeld = true;
        g_changed.notify_all();
        // The wait gives up g_lock, so setters and presence calls keep working meanwhile. The
        // script is read only after it, so a result set during the hold is the one this begin
        // answers with.
        g_changed.wait(guard, [&s] { return !s.holdBegin; });
        s.beginHeld = false;
    }
    int32_t result = s.beginResult;
    uintptr_t issued = 0;
    // A scripted failure takes precedence over the argument check. A NULL rpId or pin is accepted
    // and merely recorded.
    if (result == 0 && (!handle || !count || !clientDataHash)) result = PLIXORA_STANDIN_BAD_ARGUMENT;
    if (result == 0) {
        issued = s.nextHandle++;
        Assertion& a = s.open[issued];
        a.count = s.beginCount;
        a.flagsResult = s.flagsResult;
        a.flags = s.flags;
        a.flagsIgnoreCount = s.flagsIgnoreCount;
        a.failedGetWrites = s.failedGetWrites;
        a.statements = s.statements;
        ++s.record.openHandles;
        *handle = reinterpret_cast<void*>(issued);
        *count = s.beginCount;
    }
    // A failed begin is logged with handle 0 and leaves the caller's out parameters unwritten.
    AddEvent(s, PlixoraCallBegin, 0, issued, result);
    return result;
}

int32_t prov_assert_hmac_flags(void* handle, uint64_t index, uint8_t* flags) {
    std::lock_guard<std::mutex> guard(g_lock);
    Script& s = State();
    ++s.record.flagsCalls;
    const uintptr_t h = reinterpret_cast<uintptr_t>(handle);
    int32_t result = 0;
    // The checks run in a fixed order: unknown handle, bad index or pointer, scripted failure,
    // flags of this index, flags of the assertion. With a count of 2, assertion flags 0x05 and
    // index 0 set to 0x01, index 0 answers 0x01, index 1 answers 0x05 and index 2 is a bad
    // argument unless flagsIgnoreCount is set.
    auto it = s.open.find(h);
    if (it == s.open.end()) result = PLIXORA_STANDIN_BAD_HANDLE;
    else if ((index >= it->second.count && !it->second.flagsIgnoreCount) || !flags)
        result = PLIXORA_STANDIN_BAD_ARGUMENT;
    else if (it->second.flagsResult != 0) result = it->second.flagsResult;
    else if (index < it->second.statements.size() && it->second.statements[index].flags >= 0)
        *flags = static_cast<uint8_t>(it->second.statements[index].flags);
    else *flags = it->second.flags;
    AddEvent(s, PlixoraCallFlags, index, h, result);
    return result;
}

int32_t prov_assert_hmac_get(void* handle, uint64_t index,
                             uint8_t* credentialId, uint64_t* credentialIdLength,
                             uint8_t* authenticatorData, uint64_t* authenticatorDataLength,
                             uint8_t* signature, uint64_t* signatureLength,
                             uint8_t* hmacSecret, uint64_t* hmacSecretLength,
                             char* userName, uint64_t* userNameCapacity,
                             char* displayName, uint64_t* displayNameCapacity) {
    std::lock_guard<std::mutex> guard(g_lock);
    Script& s = State();
    PlixoraStandinRecord& r = s.record;
    ++r.getCalls;
    uint8_t* const buffers[kByteFields] = {credentialId, authenticatorData, signature, hmacSecret};
    uint64_t* const lengths[kByteFields] = {credentialIdLength, authenticatorDataLength,
                                            signatureLength, hmacSecretLength};
    char* const names[kNameFields] = {userName, displayName};
    uint64_t* const capacities[kNameFields] = {userNameCapacity, displayNameCapacity};
    // Must run before WriteStatement, which replaces the lengths and fills the buffers. Coming
    // before the handle check, it also records offers made with a bad handle or index.
    for (int i = 0; i < kByteFields; ++i) {
        r.offered[i] = lengths[i] ? *lengths[i] : 0;
        if (buffers[i] && !AllZero(buffers[i], r.offered[i])) r.allBuffersZeroFilled = false;
    }
    for (int i = 0; i < kNameFields; ++i) {
        r.offered[kByteFields + i] = capacities[i] ? *capacities[i] : 0;
        if (names[i] && !AllZero(names[i], r.offered[kByteFields + i])) r.allBuffersZeroFilled = false;
    }

    const uintptr_t h = reinterpret_cast<uintptr_t>(handle);
    int32_t result = 0;
    auto it = s.open.find(h);
    if (it == s.open.end()) {
        result = PLIXORA_STANDIN_BAD_HANDLE;
    } else if (index >= it->second.count) {
        result = PLIXORA_STANDIN_BAD_ARGUMENT;
    } else {
        // Stands in when begin's count exceeds the 16 scripted statements: with a count of 20,
        // index 17 succeeds with empty fields.
        static const ScriptedStatement kDefault;
        const ScriptedStatement& st =
            index < it->second.statements.size() ? it->second.statements[index] : kDefault;
        const bool fits = StatementFits(st, buffers, lengths, names, capacities);
        // A scripted failure wins over a buffer that is too small; the fit then only decides
        // whether failedGetWrites may fill the buffers.
        if (st.result != 0) {
            result = st.result;
            if (it->second.failedGetWrites && fits) WriteStatement(st, buffers, lengths, names);
        } else if (!fits) {
            result = PLIXORA_STANDIN_TOO_SMALL;
        } else {
            WriteStatement(st, buffers, lengths, names);
        }
    }
    AddEvent(s, PlixoraCallGet, index, h, result);
    return result;
}

int32_t prov_assert_hmac_free(void* handle) {
    std::lock_guard<std::mutex> guard(g_lock);
    Script& s = State();
    ++s.record.freeCalls;
    const uintptr_t h = reinterpret_cast<uintptr_t>(handle);
    int32_t result = 0;
    auto it = s.open.find(h);
    if (it != s.open.end()) {
        // Released memory of the caller's thread is searched for secrets by
        // the key-touch tests; the stand-in's own copies must not show up.
        for (ScriptedStatement& st : it->second.statements)
            for (std::vector<uint8_t>& bytes : st.bytes) std::fill(bytes.begin(), bytes.end(), 0);
        // Once erased, the handle is unknown, so a second free counts as a bad free and flags or
        // get answer PLIXORA_STANDIN_BAD_HANDLE.
        s.open.erase(it);
        --s.record.openHandles;
    } else {
        ++s.record.badFrees;
        result = PLIXORA_STANDIN_BAD_HANDLE;
    }
    AddEvent(s, PlixoraCallFree, 0, h, result);
    return result;
}

const char* prov_strerr(int32_t rc) {
    std::lock_guard<std::mutex> guard(g_lock);
    Script& s = State();
    ++s.record.strerrCalls;
    // The code asked for goes in the event's result field, as there is no handle or index to log.
    AddEvent(s, PlixoraCallStrerr, 0, 0, rc);
    auto it = s.errorTexts.find(rc);
    // The pointer refers to text stored in errorTexts, so it is good only until that code's text
    // is replaced or erased, or the script is reset.
    return it == s.errorTexts.end() ? nullptr : it->second.c_str();
}

// Resets field by field because two members must survive: nextHandle, so that old handles stay
// unknown, and beginHeld, which a waiting begin clears itself.
void PlixoraStandinReset(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    Script& s = State();
    s.keyPresent = false;
    s.nfc = false;
    s.beginResult = 0;
    s.beginCount = 0;
    s.flagsResult = 0;
    s.flags = 0x05;
    s.flagsIgnoreCount = false;
    s.failedGetWrites = false;
    s.statements.assign(PLIXORA_STANDIN_MAX_STATEMENTS, ScriptedStatement());
    s.errorTexts.clear();
    s.holdBegin = false;
    // Goes together with clearing the record below, which sets openHandles back to 0.
    s.open.clear();
    std::memset(&s.record, 0, sizeof s.record);
    s.record.allBuffersZeroFilled = true;
    // A begin still held wakes here, since holdBegin is now false. It goes on with the reset
    // script, so with valid arguments it succeeds with 0 statements and its new handle counts in
    // the fresh record.
    g_changed.notify_all();
}

void PlixoraStandinSetKeyPresent(bool present) {
    std::lock_guard<std::mutex> guard(g_lock);
    State().keyPresent = present;
}

void PlixoraStandinSetNfc(bool nfc) {
    std::lock_guard<std::mutex> guard(g_lock);
    State().nfc = nfc;
}

// Affects begins that have not yet read the script, including one still held; handles already
// issued keep their count.
void PlixoraStandinSetBeginResult(int32_t code, uint64_t count) {
    std::lock_guard<std::mutex> guard(g_lock);
    State().beginResult = code;
    State().beginCount = count;
}

void PlixoraStandinSetFlags(uint8_t flags) {
    std::lock_guard<std::mutex> guard(g_lock);
    State().flags = flags;
}

void PlixoraStandinSetFlagsOf(uint64_t index, uint8_t flags) {
    std::lock_guard<std::mutex> guard(g_lock);
    // An index of 16 or more is ignored without notice. Once set, the value returns to -1, meaning
    // the assertion's flags, only through Reset.
    if (index < PLIXORA_STANDIN_MAX_STATEMENTS) State().statements[index].flags = flags;
}

void PlixoraStandinSetFlagsResult(int32_t code) {
    std::lock_guard<std::mutex> guard(g_lock);
    State().flagsResult = code;
}

void PlixoraStandinSetFlagsIgnoreCount(bool ignore) {
    std::lock_guard<std::mutex> guard(g_lock);
    State().flagsIgnoreCount = ignore;
}

void PlixoraStandinSetFailedGetWrites(bool writes) {
    std::lock_guard<std::mutex> guard(g_lock);
    State().failedGetWrites = writes;
}

void PlixoraStandinSetStatementRaw(uint64_t index, int32_t result,
                                   const uint8_t* credentialId, uint64_t credentialIdLength,
                                   const uint8_t* authenticatorData, uint64_t authenticatorDataLength,
                                   const uint8_t* signature, uint64_t signatureLength,
                                   const uint8_t* hmacSecret, uint64_t hmacSecretLength,
                                   const char* userName, const char* displayName) {
    // As with the flags setter, an index out of range is dropped silently.
    if (index >= PLIXORA_STANDIN_MAX_STATEMENTS) return;
    ScriptedStatement st;
    st.result = result;
    const uint8_t* data[kByteFields] = {credentialId, authenticatorData, signature, hmacSecret};
    const uint64_t sizes[kByteFields] = {credentialIdLength, authenticatorDataLength, signatureLength,
                                         hmacSecretLength};
    for (int i = 0; i < kByteFields; ++i) {
        // A NULL pointer leaves the field empty whatever length comes with it.
        if (data[i]) st.bytes[i].assign(data[i], data[i] + sizes[i]);
    }
    st.names[0] = userName ? userName : "";
    st.names[1] = displayName ? displayName : "";
    // The caller's data has been copied by now, so the lock covers only the exchange with the
    // stored statement.
    std::lock_guard<std::mutex> guard(g_lock);
    st.flags = State().statements[index].flags;  // set apart, in either order
    State().statements[index] = std::move(st);
}

void PlixoraStandinSetErrorText(int32_t code, const char* text) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (text) State().errorTexts[code] = text;
    else State().errorTexts.erase(code);
}

void PlixoraStandinHoldBegin(bool hold) {
    std::lock_guard<std::mutex> guard(g_lock);
    State().holdBegin = hold;
    // Wakes a waiting begin when hold is false; when it is true, the waiters just check their
    // conditions again and go on waiting.
    g_changed.notify_all();
}

bool PlixoraStandinWaitForHeldBegin(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> guard(g_lock);
    Script& s = State();
    // Returns at once if a begin is already held. The condition is checked again after every
    // wake-up, so notifications meant for the other wait do not end this one early.
    return g_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                              [&s] { return s.beginHeld; });
}

// Copies the whole record, events included, under the lock, so the caller gets a consistent
// snapshot that later calls do not change.
void PlixoraStandinGetRecord(PlixoraStandinRecord* out) {
    std::lock_guard<std::mutex> guard(g_lock);
    *out = State().record;
}

}  // extern "C"
