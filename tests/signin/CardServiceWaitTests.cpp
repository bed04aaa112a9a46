// How the control pipe client waits for each byte of a reply: the read
// time-out each command passes, and what happens to a read that timed out.
// Waiting minutes for a time-out to run out is no test, so the client's
// ReadFile, WaitForSingleObject, CancelIo and GetOverlappedResult (and
// CloseHandle, to know when the read's event is gone) go through
// recording pass-throughs to the real kernel32 ones (only on the test
// thread; the card service stand-in's threads are left alone).

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "AmbrelStandin.h"
#include "Arming.h"
#include "CardService.h"
#include "FidoStepFixture.h"
#include "KeyTouch.h"
#include "UniqueHandle.h"

namespace {

struct IoEvent {
    enum Kind { Read, Wait, Cancel, Result } kind;
    HANDLE handle = nullptr;               // pipe (Read, Cancel, Result) or event (Wait)
    const OVERLAPPED* overlapped = nullptr;  // Read, Result
    DWORD value = 0;                       // Wait: its time-out; Result: its wait flag
    DWORD answer = 0;                      // Wait: its result; Result: the call's BOOL
    DWORD error = 0;                       // Result: the last error after a FALSE
    bool stillPending = false;             // Result: the record still pending afterwards
};

DWORD g_testThread = 0;
HANDLE g_readEvent = nullptr;  // the event of the client's last read
std::vector<IoEvent> g_events;
// Set once the client has started a read of the reply.
const seldorn::UniqueKernelHandle g_clientReads(CreateEventW(nullptr, TRUE, FALSE, nullptr));

bool OnTestThread() { return GetCurrentThreadId() == g_testThread; }

// The real function, looked up on first use without a guarded static: the
// thread library waits and closes handles through these same pointers, so a
// guard's own wait could come back here while the guard is held.
template <typename Fn>
Fn Kernel32(std::atomic<Fn>& cache, const char* name) {
    Fn fn = cache.load();
    if (!fn) {
        fn = reinterpret_cast<Fn>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
        cache.store(fn);
    }
    return fn;
}

BOOL WINAPI RecordingReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read,
                              LPOVERLAPPED overlapped) {
    static std::atomic<decltype(&ReadFile)> cache{nullptr};
    const auto real = Kernel32(cache, "ReadFile");
    if (OnTestThread() && overlapped) {
        g_readEvent = overlapped->hEvent;
        g_events.push_back({IoEvent::Read, file, overlapped});
    }
    const BOOL ok = real(file, buffer, size, read, overlapped);
    if (OnTestThread() && overlapped) {
        const DWORD error = GetLastError();
        SetEvent(g_clientReads.get());
        SetLastError(error);
    }
    return ok;
}

DWORD WINAPI RecordingWaitForSingleObject(HANDLE handle, DWORD timeoutMs) {
    static std::atomic<decltype(&WaitForSingleObject)> cache{nullptr};
    const auto real = Kernel32(cache, "WaitForSingleObject");
    const DWORD answer = real(handle, timeoutMs);
    if (OnTestThread() && handle == g_readEvent && handle)
        g_events.push_back({IoEvent::Wait, handle, nullptr, timeoutMs, answer});
    return answer;
}

BOOL WINAPI RecordingCancelIo(HANDLE file) {
    static std::atomic<decltype(&CancelIo)> cache{nullptr};
    const auto real = Kernel32(cache, "CancelIo");
    if (OnTestThread()) g_events.push_back({IoEvent::Cancel, file});
    return real(file);
}

BOOL WINAPI RecordingGetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD count,
                                         BOOL wait) {
    static std::atomic<decltype(&GetOverlappedResult)> cache{nullptr};
    const auto real = Kernel32(cache, "GetOverlappedResult");
    const BOOL ok = real(file, overlapped, count, wait);
    if (OnTestThread()) {
        const DWORD error = ok ? 0 : GetLastError();
        g_events.push_back({IoEvent::Result, file, overlapped, static_cast<DWORD>(wait),
                            static_cast<DWORD>(ok), error,
                            overlapped->Internal == static_cast<ULONG_PTR>(STATUS_PENDING)});
        SetLastError(error);
    }
    return ok;
}

// Once the read's event is closed, its handle value can come back for
// another object (the log's mutex): it is no longer the read's.
BOOL WINAPI ForgettingCloseHandle(HANDLE handle) {
    static std::atomic<decltype(&CloseHandle)> cache{nullptr};
    const auto real = Kernel32(cache, "CloseHandle");
    if (OnTestThread() && handle == g_readEvent) g_readEvent = nullptr;
    return real(handle);
}

}  // namespace

extern "C" {
decltype(&CloseHandle) __imp_CloseHandle = ForgettingCloseHandle;
decltype(&ReadFile) __imp_ReadFile = RecordingReadFile;
decltype(&WaitForSingleObject) __imp_WaitForSingleObject = RecordingWaitForSingleObject;
decltype(&CancelIo) __imp_CancelIo = RecordingCancelIo;
decltype(&GetOverlappedResult) __imp_GetOverlappedResult = RecordingGetOverlappedResult;
}

namespace {

using namespace fidotest;

class CardServiceWaitTest : public FidoStepTest {
protected:
    void SetUp() override {
        FidoStepTest::SetUp();
        g_events.clear();
        g_readEvent = nullptr;
        ResetEvent(g_clientReads.get());
        g_testThread = GetCurrentThreadId();
    }
    void TearDown() override {
        g_testThread = 0;
        FidoStepTest::TearDown();
    }

    // The time-outs of the waits for the reply's bytes.
    static std::vector<DWORD> ReadWaits() {
        std::vector<DWORD> waits;
        for (const IoEvent& e : g_events)
            if (e.kind == IoEvent::Wait) waits.push_back(e.value);
        return waits;
    }
};

// The card service answers only once the client has started its first read
// of the reply, so that read is left pending and waited for; the later bytes
// may arrive at once.
ambrel::AmbrelStandin::Script AnswerOnceTheClientReads(std::string json) {
    return [json](const std::string&) {
        WaitForSingleObject(g_clientReads.get(), 30000);
        return ambrel::Line(json);
    };
}

enum class Sender { Provision, FilterAccounts, ProvChallenge, ArmOrProvision };

struct TimeoutCase {
    const char* name;
    Sender sender;
    std::string command;
    std::string reply;
    DWORD timeoutMs;
};

class ReadTimeoutTest : public CardServiceWaitTest,
                        public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ReadTimeoutTest, EachByteIsAwaitedForTheCommandsTimeOut) {
    const TimeoutCase& c = GetParam();
    ambrel_.SetScript(AnswerOnceTheClientReads(c.reply));
    std::wstring error;
    switch (c.sender) {
    case Sender::Provision: {
        std::wstring upn;
        CardServiceProvision(kServerSetting, kRpSetting, false, L"1234", upn, error);
        break;
    }
    case Sender::FilterAccounts: {
        std::vector<FilterAccountRow> rows;
        CardServiceFilterAccounts(kServerSetting, false, {kCredAText}, rows, error);
        break;
    }
    case Sender::ProvChallenge: {
        FidoTapState tap;  // the key answers with no credential: nothing else is sent
        FidoPinBegin(tap, error, "1234");
        break;
    }
    case Sender::ArmOrProvision: {
        FidoTapState tap;
        FillTap(tap, {CredA()});
        FidoPinComplete(tap, 0, nullptr, error);
        break;
    }
    }
    g_testThread = 0;

    ASSERT_EQ(1u, ambrel_.Requests().size());
    EXPECT_EQ(c.command, CommandOf(ambrel_.Requests()[0]));
    const std::vector<DWORD> waits = ReadWaits();
    ASSERT_FALSE(waits.empty()) << "the late first byte was not waited for";
    for (DWORD wait : waits) EXPECT_EQ(c.timeoutMs, wait);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ReadTimeoutTest,
    ::testing::Values(
        TimeoutCase{"Provision", Sender::Provision, "provision",
                    R"({"ok":true,"upn":"jdoe@corp.test"})", 120000},
        TimeoutCase{"ArmOrProvision", Sender::ArmOrProvision, "armorprovision",
                    R"({"ok":true,"upn":"jdoe@corp.test"})", 120000},
        TimeoutCase{"FilterAccounts", Sender::FilterAccounts, "filteraccounts",
                    AllEligible({kCredAText}), 30000},
        TimeoutCase{"ProvChallenge", Sender::ProvChallenge, "provchallenge", ChallengeReply(),
                    30000}),
    [](const ::testing::TestParamInfo<TimeoutCase>& info) { return info.param.name; });

// A read that timed out is still the system's until it completes: it is
// cancelled and then awaited, so that nothing writes into the byte buffer or
// the overlapped record after the client has left their stack frame.
TEST_F(CardServiceWaitTest, TimedOutReadIsCancelledAndAwaitedBeforeItsRecordIsLeft) {
    ambrel_.Queue(ambrel::Silent());
    std::string request = "{\"cmd\":\"status\"}\n";
    std::string reply;
    std::wstring error;
    const HRESULT hr = CardServiceTransact(request, reply, 300, error);
    g_testThread = 0;

    EXPECT_EQ(E_FAIL, hr);
    EXPECT_EQ(L"the card service did not respond", error);

    // From the client's one read of the reply to the end of the exchange.
    size_t read = g_events.size();
    for (size_t i = 0; i < g_events.size(); ++i)
        if (g_events[i].kind == IoEvent::Read) read = i;
    ASSERT_LT(read, g_events.size()) << "no read of the reply";
    const std::vector<IoEvent> tail(g_events.begin() + read, g_events.end());
    const IoEvent& start = tail[0];

    ASSERT_EQ(4u, tail.size()) << "expected the read, its wait, the cancel and the awaited result";
    EXPECT_EQ(IoEvent::Wait, tail[1].kind);
    EXPECT_EQ(300u, tail[1].value);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), tail[1].answer);

    EXPECT_EQ(IoEvent::Cancel, tail[2].kind);
    EXPECT_EQ(start.handle, tail[2].handle);

    const IoEvent& result = tail[3];
    EXPECT_EQ(IoEvent::Result, result.kind);
    EXPECT_EQ(start.handle, result.handle);
    EXPECT_EQ(start.overlapped, result.overlapped) << "another record was awaited";
    EXPECT_EQ(static_cast<DWORD>(TRUE), result.value) << "the cancelled read was not awaited";
    EXPECT_FALSE(result.stillPending);
    EXPECT_EQ(static_cast<DWORD>(FALSE), result.answer);
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), result.error);
}

}  // namespace
