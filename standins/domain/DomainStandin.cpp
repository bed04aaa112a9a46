/*
 * Answers domain lookups and name translations from a script that a test fills, and records the
 * calls and buffer frees. Script, record and hold flag sit in one g_script behind g_lock, so calls
 * from several threads can share them. A call takes its answer under the lock, spends its delay
 * with the lock free, then locks again to add its entry to the record. With neither a scripted
 * answer nor a default, it goes to the system DLL.
 */
#include "DomainStandin.h"

#define SECURITY_WIN32
#include <dsgetdc.h>
#include <lmcons.h>
#include <lmapibuf.h>
#include <secext.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

namespace {

struct Script {
    std::deque<domain_standin::DcAnswer> dc;
    std::deque<domain_standin::TranslateAnswer> translate;
    bool dcDefaultSet = false;
    domain_standin::DcAnswer dcDefault;
    bool translateDefaultSet = false;
    domain_standin::TranslateAnswer translateDefault;
    bool hold = false;
    // Calls inside the wait of StandinDsGetDcName. Each takes itself off again on waking, so the
    // count must outlive a Reset.
    unsigned held = 0;
    std::set<void*> handedOut;
    domain_standin::Record record;
};

std::mutex g_lock;
std::condition_variable g_released;
Script g_script;

// Looks the function up in the DLL's exports, past the definition in this program. The module
// reference is kept, so the pointers that callers cache in statics stay valid.
template <typename Fn>
Fn Real(const wchar_t* module, const char* name) {
    HMODULE handle = LoadLibraryW(module);
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(handle, name)));
}

DWORD WINAPI StandinDsGetDcName(LPCWSTR computerName, LPCWSTR domainName, GUID* domainGuid,
                                LPCWSTR siteName, ULONG flags,
                                PDOMAIN_CONTROLLER_INFOW* info) {
    domain_standin::DcAnswer answer;
    bool scripted = false;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!g_script.dc.empty()) {
            // Taken before the delay: the order in which calls arrive decides who gets which
            // answer, however long each one then takes.
            answer = g_script.dc.front();
            g_script.dc.pop_front();
            scripted = true;
        } else if (g_script.dcDefaultSet) {
            answer = g_script.dcDefault;
            scripted = true;
        }
    }
    // Slept without the lock, so that other calls and the test's own functions go on meanwhile.
    if (answer.delayMs) Sleep(answer.delayMs);
    {
        std::unique_lock<std::mutex> guard(g_lock);
        // Without a hold the wait returns at once and keeps the lock, so CallsHeld never sees this
        // call. With one, the wait gives the lock up and the count shows.
        ++g_script.held;
        g_released.wait(guard, [] { return !g_script.hold; });
        --g_script.held;
    }
    DWORD result;
    if (scripted) {
        result = answer.result;
        *info = nullptr;
        if (result == ERROR_SUCCESS) {
            // Comes from the system's allocator because NetApiBufferFree passes it on to the
            // system's free. It is zeroed, so the caller finds null names in it.
            void* record = nullptr;
            NetApiBufferAllocate(sizeof(DOMAIN_CONTROLLER_INFOW), &record);
            if (record) std::memset(record, 0, sizeof(DOMAIN_CONTROLLER_INFOW));
            *info = static_cast<PDOMAIN_CONTROLLER_INFOW>(record);
            std::lock_guard<std::mutex> guard(g_lock);
            g_script.handedOut.insert(record);
            ++g_script.record.buffersHandedOut;
        }
    } else {
        static auto real = Real<decltype(&DsGetDcNameW)>(L"netapi32.dll", "DsGetDcNameW");
        result = real(computerName, domainName, domainGuid, siteName, flags, info);
    }
    std::lock_guard<std::mutex> guard(g_lock);
    // Entered only once the answer is known: dcCalls is in order of completion, and a call still
    // held is missing from it.
    g_script.record.dcCalls.push_back({GetCurrentThreadId(), computerName == nullptr,
                                       domainName == nullptr, domainGuid == nullptr,
                                       siteName == nullptr, flags, result});
    return result;
}

}  // namespace

extern "C" {
decltype(&DsGetDcNameW) __imp_DsGetDcNameW = StandinDsGetDcName;
}

extern "C" NET_API_STATUS NET_API_FUNCTION NetApiBufferFree(LPVOID buffer) {
    bool ours = false;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Forgotten before the real free, since the allocator may hand the same address out again
        // right after it.
        ours = g_script.handedOut.erase(buffer) != 0;
        if (ours)
            ++g_script.record.buffersFreed;
        else
            ++g_script.record.foreignFrees;
    }
    static auto real = Real<decltype(&NetApiBufferFree)>(L"netapi32.dll", "NetApiBufferFree");
    return real(buffer);
}

extern "C" BOOLEAN SEC_ENTRY TranslateNameW(LPCWSTR name, EXTENDED_NAME_FORMAT from,
                                            EXTENDED_NAME_FORMAT to, LPWSTR translated,
                                            PULONG size) {
    domain_standin::TranslateAnswer answer;
    bool scripted = false;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!g_script.translate.empty()) {
            answer = g_script.translate.front();
            g_script.translate.pop_front();
            scripted = true;
        } else if (g_script.translateDefaultSet) {
            answer = g_script.translateDefault;
            scripted = true;
        }
    }
    // Size and buffer are looked at before any answer overwrites them. A null buffer counts as not
    // zeroed.
    const ULONG offered = size ? *size : 0;
    bool zeroed = translated != nullptr;
    for (ULONG i = 0; translated && i < offered; ++i)
        if (translated[i] != 0) zeroed = false;
    if (answer.delayMs) Sleep(answer.delayMs);
    BOOLEAN result;
    if (scripted) {
        result = FALSE;
        // Strictly less leaves room for the terminator: a UPN of 21 characters needs an offer of
        // 22, and 22 is the size reported back.
        if (answer.succeeds && translated && answer.upn.size() < offered) {
            std::memcpy(translated, answer.upn.c_str(), (answer.upn.size() + 1) * sizeof(wchar_t));
            *size = static_cast<ULONG>(answer.upn.size() + 1);
            result = TRUE;
        }
    } else {
        static auto real = Real<decltype(&TranslateNameW)>(L"secur32.dll", "TranslateNameW");
        result = real(name, from, to, translated, size);
    }
    std::lock_guard<std::mutex> guard(g_lock);
    g_script.record.translateCalls.push_back({GetCurrentThreadId(), name ? name : L"",
                                              static_cast<int>(from), static_cast<int>(to),
                                              offered, zeroed, result != FALSE});
    return result;
}

namespace domain_standin {

void Reset() {
    // Comes before the lock is taken, because ReleaseHeld locks the same non-recursive mutex.
    ReleaseHeld();
    std::lock_guard<std::mutex> guard(g_lock);
    const unsigned held = g_script.held;
    std::set<void*> handedOut = std::move(g_script.handedOut);
    g_script = Script();
    g_script.held = held;
    g_script.handedOut = std::move(handedOut);
}
void ScriptDc(const DcAnswer& answer) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_script.dc.push_back(answer);
}
void ScriptTranslate(const TranslateAnswer& answer) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_script.translate.push_back(answer);
}
void DefaultDc(const DcAnswer& answer) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_script.dcDefaultSet = true;
    g_script.dcDefault = answer;
}
void DefaultTranslate(const TranslateAnswer& answer) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_script.translateDefaultSet = true;
    g_script.translateDefault = answer;
}
void HoldDc() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_script.hold = true;
}
void ReleaseHeld() {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_script.hold = false;
    }
    g_released.notify_all();
}
unsigned CallsHeld() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_script.held;
}
Record Recorded() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_script.record;
}

}  // namespace domain_standin
