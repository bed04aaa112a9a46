// The emulator pipe's creation arguments. Wine accepts and ignores
// FILE_FLAG_FIRST_PIPE_INSTANCE, so the call is passed through a recorder of
// this program that shows what the driver asks for and applies Windows' rule
// for the flag (a name that already has an instance is refused with
// ERROR_ACCESS_DENIED); otherwise the real call runs.

#include <mutex>

#include "ChannelFixture.h"
#include "ThreadStandin.h"

namespace {

struct PipeCall {
    std::wstring name;
    DWORD openMode = 0;
    DWORD pipeMode = 0;
    DWORD instances = 0;
    DWORD outBuffer = 0;
    DWORD inBuffer = 0;
    DWORD timeout = 0;
    bool hasSecurity = false;
    BOOL inherit = TRUE;
};

std::mutex g_callsLock;
std::vector<PipeCall> g_calls;

HANDLE WINAPI RecordingCreateNamedPipe(LPCWSTR name, DWORD openMode, DWORD pipeMode,
                                       DWORD instances, DWORD outBuffer, DWORD inBuffer,
                                       DWORD timeout, LPSECURITY_ATTRIBUTES security) {
    {
        std::lock_guard<std::mutex> guard(g_callsLock);
        g_calls.push_back({name, openMode, pipeMode, instances, outBuffer, inBuffer, timeout,
                           security != nullptr && security->lpSecurityDescriptor != nullptr,
                           security != nullptr ? security->bInheritHandle : TRUE});
    }
    if ((openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0 &&
        !(WaitNamedPipeW(name, 1) == FALSE && GetLastError() == ERROR_FILE_NOT_FOUND)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    static const auto real = reinterpret_cast<decltype(&CreateNamedPipeW)>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateNamedPipeW")));
    return real(name, openMode, pipeMode, instances, outBuffer, inBuffer, timeout, security);
}

}  // namespace

extern "C" {
decltype(&CreateNamedPipeW) __imp_CreateNamedPipeW = RecordingCreateNamedPipe;
}

namespace drivertest {
namespace {

class PipeCreationTest : public ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        std::lock_guard<std::mutex> guard(g_callsLock);
        g_calls.clear();
    }
    std::vector<PipeCall> Calls() {
        std::lock_guard<std::mutex> guard(g_callsLock);
        return g_calls;
    }
};

TEST_F(PipeCreationTest, PipeIsTheFirstInstanceOfOneLocalByteStream) {
    StartDevice();
    const std::vector<PipeCall> calls = Calls();
    ASSERT_EQ(1u, calls.size());
    const PipeCall& call = calls[0];
    EXPECT_EQ(L"\\\\.\\pipe\\Morvane", call.name);
    EXPECT_EQ(static_cast<DWORD>(PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                                 FILE_FLAG_FIRST_PIPE_INSTANCE),
              call.openMode);
    EXPECT_EQ(0x40080003u, call.openMode);
    EXPECT_EQ(static_cast<DWORD>(PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                 PIPE_REJECT_REMOTE_CLIENTS),
              call.pipeMode);
    EXPECT_EQ(1u, call.instances);
    EXPECT_EQ(65552u, call.outBuffer);
    EXPECT_EQ(65552u, call.inBuffer);
    EXPECT_EQ(0u, call.timeout);
    EXPECT_TRUE(call.hasSecurity);
    EXPECT_FALSE(call.inherit);
}

TEST_F(PipeCreationTest, SquatterHoldingTheNameMakesTheStartFail) {
    // A squatter that allows any number of instances, which Wine would let
    // the driver share.
    const HANDLE squatter = RecordingCreateNamedPipe(
        L"\\\\.\\pipe\\Morvane", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES,
        512, 512, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, squatter);
    key_->SetDword(L"TransmitTimeoutMs", 30000);
    device_ = AddDevice(*key_);
    ASSERT_NE(nullptr, device_);
    const NTSTATUS status = host_->PrepareHardware(device_);
    CloseHandle(squatter);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, status);
    EXPECT_TRUE(log_->Has("ERROR", "channel: CreateNamedPipe failed (5)."));
    EXPECT_TRUE(log_->Has("ERROR", "PrepareHardware: card channel failed to start (0xC0000001)."));
    EXPECT_FALSE(Channel()->running);
}

// What a start creates, by back end: the stub card answers itself, so it
// needs neither the pipe nor a worker thread. Both are counted at their
// creation calls (the thread stand-in passes CreateThread through).
struct BackendRow {
    const char* name;
    DWORD stubCard;
    std::size_t pipes;
    unsigned threads;
    bool stubLine;
    bool present;
};

void PrintTo(const BackendRow& row, std::ostream* out) { *out << row.name; }

class BackendStartTest : public PipeCreationTest, public ::testing::WithParamInterface<BackendRow> {};

TEST_P(BackendStartTest, CreatesThePipeAndTheWorkerOnlyForTheEmulator) {
    const BackendRow& row = GetParam();
    key_->SetDword(L"StubCard", row.stubCard);
    device_ = AddDevice(*key_);
    ASSERT_NE(nullptr, device_);
    thread_standin::Reset();
    const NTSTATUS started = host_->PrepareHardware(device_);
    // Counted before any assertion: gtest itself may start a thread through
    // CreateThread when it reports a failure.
    const unsigned threads = thread_standin::Calls();
    const std::size_t pipes = Calls().size();
    ASSERT_EQ(STATUS_SUCCESS, started);
    EXPECT_EQ(row.pipes, pipes);
    EXPECT_EQ(row.threads, threads);
    EXPECT_EQ(row.stubLine, log_->Has("INFO", "channel: STUB card backend - no emulator required."))
        << log_->Dump();
    EXPECT_EQ(row.present, Channel()->present != FALSE);
    if (row.stubLine) {
        const int stubLine = log_->IndexOf("channel: STUB card backend - no emulator required.");
        EXPECT_LT(stubLine, log_->IndexOf("Card INSERTED.")) << log_->Dump();
        EXPECT_EQ(INVALID_HANDLE_VALUE, Channel()->pipe);
        EXPECT_EQ(nullptr, Channel()->worker);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, BackendStartTest,
                         ::testing::Values(BackendRow{"StubCard", 1, 0, 0, true, true},
                                           BackendRow{"EmulatorPipe", 0, 1, 1, false, false}),
                         [](const ::testing::TestParamInfo<BackendRow>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace drivertest
