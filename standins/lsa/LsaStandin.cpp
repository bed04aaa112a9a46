/*
 * Replaces three LSA functions with versions that note their input under one lock, then answer
 * from a script or forward to the function of the same name in secur32.dll. A scripted failure
 * applies to every later call until Reset, which also empties the record. The lock is released
 * before forwarding, so a test can read the record while a forwarded call is still running.
 */
#include "LsaStandin.h"

#include <mutex>

namespace {

// Settings and record share one struct, so Reset clears both with a single assignment.
struct Script {
    bool failConnect = false;
    NTSTATUS connectStatus = 0;
    bool failLookup = false;
    NTSTATUS lookupStatus = 0;
    lsa_standin::Record record;
};

std::mutex g_lock;
Script g_script;

template <typename Fn>
Fn Secur32(const char* name) {
    static HMODULE module = LoadLibraryW(L"secur32.dll");
    // Looked up at run time, because a plain call by name would bind to the definitions below and
    // recurse.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

namespace lsa_standin {

void Reset() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_script = Script();
}

void FailConnect(NTSTATUS status) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_script.failConnect = true;
    g_script.connectStatus = status;
}

void FailLookup(NTSTATUS status) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_script.failLookup = true;
    g_script.lookupStatus = status;
}

Record Recorded() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_script.record;
}

}  // namespace lsa_standin

extern "C" NTSTATUS NTAPI LsaConnectUntrusted(PHANDLE LsaHandle) {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        ++g_script.record.connectCalls;
        if (g_script.failConnect) {
            *LsaHandle = lsa_standin::kFailedConnectHandle;
            return g_script.connectStatus;
        }
    }
    using Fn = NTSTATUS(NTAPI*)(PHANDLE);
    const NTSTATUS status = Secur32<Fn>("LsaConnectUntrusted")(LsaHandle);
    // Zero and positive NTSTATUS values count as success, and only then is the handle recorded.
    if (status >= 0) {
        std::lock_guard<std::mutex> guard(g_lock);
        g_script.record.connected.push_back(*LsaHandle);
    }
    return status;
}

extern "C" NTSTATUS NTAPI LsaLookupAuthenticationPackage(HANDLE LsaHandle, PLSA_STRING PackageName,
                                                         PULONG AuthenticationPackage) {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        ++g_script.record.lookupCalls;
        g_script.record.lookupLength = PackageName->Length;
        g_script.record.lookupMaximumLength = PackageName->MaximumLength;
        // Copied by Length, not up to a terminator: a Length of 8 records exactly eight
        // characters.
        g_script.record.lookupName.assign(PackageName->Buffer, PackageName->Length);
        if (g_script.failLookup) return g_script.lookupStatus;
    }
    using Fn = NTSTATUS(NTAPI*)(HANDLE, PLSA_STRING, PULONG);
    return Secur32<Fn>("LsaLookupAuthenticationPackage")(LsaHandle, PackageName,
                                                         AuthenticationPackage);
}

extern "C" NTSTATUS NTAPI LsaDeregisterLogonProcess(HANDLE LsaHandle) {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_script.record.deregistered.push_back(LsaHandle);
        // Recorded above before this answer, so a test still sees the call.
        if (LsaHandle == lsa_standin::kFailedConnectHandle) return 0;  // never Wine's
    }
    using Fn = NTSTATUS(NTAPI*)(HANDLE);
    return Secur32<Fn>("LsaDeregisterLogonProcess")(LsaHandle);
}
