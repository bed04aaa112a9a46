/*
 * Puts itself between the program and the two system functions by defining their import pointers,
 * and keeps a log of lookups and a set of buffers still allocated. A lookup goes to the real
 * function first and is logged with its outcome; a free takes the buffer off the set and then goes
 * to the real function. Both share one mutex-guarded state, which Reset empties and Recorded
 * copies out.
 */
#include "SysMessageStandin.h"

#include <mutex>
#include <set>

namespace sysmessage_standin {

namespace {

struct State {
    std::mutex lock;
    std::set<HLOCAL> buffers;
    Record record;
};

// A function-local static is built on first use, so a call made during static initialisation
// already finds it constructed.
State& TheState() {
    static State state;
    return state;
}

template <typename Fn>
Fn Real(const char* name) {
    return reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
}

DWORD WINAPI StandinFormatMessageW(DWORD flags, LPCVOID source, DWORD code, DWORD language,
                                   LPWSTR buffer, DWORD size, va_list* arguments) {
    static const auto real = Real<decltype(&FormatMessageW)>("FormatMessageW");
    const DWORD length = real(flags, source, code, language, buffer, size, arguments);
    const bool allocated = length != 0 && (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0;
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    s.record.lookups.push_back(Lookup{flags, code, language, allocated});
    // With the allocate flag, buffer is really the address of a pointer that receives the
    // allocation, hence the cast. It is read only after a non-zero length, when that pointer has
    // been set.
    if (allocated) {
        s.buffers.insert(*reinterpret_cast<HLOCAL*>(buffer));
        ++s.record.liveBuffers;
    }
    return length;
}

HLOCAL WINAPI StandinLocalFree(HLOCAL memory) {
    static const auto real = Real<decltype(&LocalFree)>("LocalFree");
    {
        State& s = TheState();
        std::lock_guard<std::mutex> guard(s.lock);
        // The entry goes before the memory does: once freed, the address could be handed out again
        // on another thread, and a late erase would remove the new buffer's entry. Memory from
        // other sources is not in the set and leaves the count alone.
        if (s.buffers.erase(memory) != 0) --s.record.liveBuffers;
    }
    return real(memory);
}

}  // namespace

void Reset() {
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    s.buffers.clear();
    s.record = Record();
}

Record Recorded() {
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.record;
}

}  // namespace sysmessage_standin

extern "C" {
decltype(&FormatMessageW) __imp_FormatMessageW = sysmessage_standin::StandinFormatMessageW;
decltype(&LocalFree) __imp_LocalFree = sysmessage_standin::StandinLocalFree;
}
