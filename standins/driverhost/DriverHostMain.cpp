// driverhost [--instance N] [--stub] [--transmit-timeout-ms N]
// The driver's host process: loads Morvane.dll beside it into the framework
// host, brings one reader device up (the emulator pipe back end, or the stub
// card with --stub), and serves the device's I/O controls to other processes
// over the reader pipe of instance N (default 0). Prints "ready" once it
// serves, and stops when its standard input ends. For the checks of the
// road's own guards: with SELDORN_DRIVERHOST_CRASH_AFTER_STOPPED set, it
// crashes after printing "stopped".

// The framework host first: it brings the NTSTATUS values along with Win32.
#include <WdfHost.h>

#include <ReaderPipe.h>
#include <UniqueHandle.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

constexpr DWORD kCancelPollMs = 250;

struct Options {
    unsigned instance = 0;
    bool stub = false;
    DWORD transmitTimeoutMs = 0;  // 0: the driver's default
};

bool Parse(int argc, wchar_t** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        if (arg == L"--stub") {
            options.stub = true;
        } else if (arg == L"--instance" && i + 1 < argc) {
            options.instance = static_cast<unsigned>(wcstoul(argv[++i], nullptr, 10));
            if (options.instance >= readerpipe::kMaxInstances) return false;
        } else if (arg == L"--transmit-timeout-ms" && i + 1 < argc) {
            options.transmitTimeoutMs = static_cast<DWORD>(wcstoul(argv[++i], nullptr, 10));
        } else {
            return false;
        }
    }
    return true;
}

std::wstring ProgramFolder() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

// The device's hardware key with its settings, removed again at the end.
class HardwareKey {
public:
    HardwareKey(std::wstring instance, const Options& options)
        : path_(wdfhost::HardwareKeyPath(instance)) {
        seldorn::UniqueRegKey key;
        ok_ = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path_.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              key.put(), nullptr) == ERROR_SUCCESS;
        const DWORD stub = options.stub ? 1 : 0;
        ok_ = ok_ && RegSetValueExW(key.get(), L"StubCard", 0, REG_DWORD,
                                    reinterpret_cast<const BYTE*>(&stub), sizeof stub) == ERROR_SUCCESS;
        if (ok_ && options.transmitTimeoutMs != 0)
            ok_ = RegSetValueExW(key.get(), L"TransmitTimeoutMs", 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&options.transmitTimeoutMs),
                                 sizeof options.transmitTimeoutMs) == ERROR_SUCCESS;
    }
    ~HardwareKey() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, path_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::wstring path_;
    bool ok_ = false;
};

// One I/O control on the device; a request that its sender gave up on (the
// pipe client went away) is cancelled, as the I/O manager cancels it.
readerpipe::Answer Forward(wdfhost::Host& host, WDFDEVICE device, DWORD code,
                           const readerpipe::Bytes& input, DWORD capacity, HANDLE clientGone) {
    const auto request =
        host.SendIoControl(device, code, std::string(input.begin(), input.end()), capacity);
    while (!request->WaitCompleted(kCancelPollMs)) {
        if (WaitForSingleObject(clientGone, 0) != WAIT_OBJECT_0) continue;
        // It may not be parked yet: cancel until it is completed either way.
        while (!request->WaitCompleted(0)) {
            host.CancelRequest(request);
            request->WaitCompleted(10);
        }
    }
    readerpipe::Answer answer;
    answer.status = request->Status();
    answer.information = static_cast<DWORD>(request->Information());
    // As the I/O manager does for a buffered control: only the bytes the
    // driver reported go back to the caller.
    const std::string output = request->Output().substr(0, answer.information);
    answer.output.assign(output.begin(), output.end());
    return answer;
}

void WaitForInputToEnd() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[256];
    DWORD count = 0;
    while (ReadFile(input, buffer, sizeof buffer, &count, nullptr) && count > 0) {
    }
}

int Fail(const char* step, long status) {
    fprintf(stderr, "driverhost: %s failed: 0x%08lX\n", step, static_cast<unsigned long>(status));
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    Options options;
    if (!Parse(argc, argv, options)) {
        fputs("usage: driverhost [--instance N] [--stub] [--transmit-timeout-ms N]\n", stderr);
        return 2;
    }
    const std::wstring instance = L"DRIVERHOST" + std::to_wstring(options.instance);
    HardwareKey key(instance, options);
    if (!key.ok()) return Fail("hardware key", static_cast<long>(GetLastError()));

    wdfhost::Host host;
    NTSTATUS status = host.LoadDll(ProgramFolder() + L"Morvane.dll");
    if (status != STATUS_SUCCESS) return Fail("loading Morvane.dll", status);
    WDFDEVICE device = nullptr;
    status = host.AddDevice(instance, &device);
    if (status != STATUS_SUCCESS) return Fail("device add", status);
    status = host.PrepareHardware(device);
    if (status != STATUS_SUCCESS) return Fail("prepare hardware", status);

    readerpipe::Server server([&](DWORD code, const readerpipe::Bytes& input, DWORD capacity,
                                  HANDLE clientGone) {
        return Forward(host, device, code, input, capacity, clientGone);
    });
    if (!server.Start(options.instance)) return Fail("serving the reader pipe", 0);
    fputs("ready\n", stdout);
    fflush(stdout);

    WaitForInputToEnd();
    server.Stop();
    host.RemoveDevice(device);
    host.Unload();
    fputs("stopped\n", stdout);
    fflush(stdout);
    if (GetEnvironmentVariableA("SELDORN_DRIVERHOST_CRASH_AFTER_STOPPED", nullptr, 0) > 0)
        RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    return 0;
}
