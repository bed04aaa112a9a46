// One APDU round trip through the reader I/O controls of the loaded
// Morvane.dll (the smart card service stand-in's SCardTransmit, then
// IOCTL_SMARTCARD_TRANSMIT, the card channel, the emulator client and back),
// for a 5-byte command with a 2-byte answer and a 4 KiB command with a 4 KiB
// answer, against a raw named-pipe ping-pong of the same frames in the same
// run; and the stub card's echo round trip through the same path.

// The host first: it brings the NTSTATUS values along with Win32.
#include "WdfHost.h"

#include <winscard.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "EmulatorClient.h"
#include "HostDeviceControl.h"
#include "WinSCardStandin.h"

namespace {

constexpr int kWarmUp = 50;
constexpr wchar_t kRawPipe[] = L"\\\\.\\pipe\\SeldornReaderBenchRaw";
// The header passed with each transmit. Its protocol has to match the T=1 that Card::Open asks
// for.
const SCARD_IO_REQUEST kT1 = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};

double Seconds(LARGE_INTEGER from, LARGE_INTEGER to) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Mean seconds per round, or a negative value when one failed.
template <typename Round>
double MeanSeconds(int rounds, Round round) {
    // Warm-up rounds go through the same callable, untimed, and one failure among them already
    // ends the measurement.
    for (int i = 0; i < kWarmUp; ++i)
        if (!round()) return -1;
    LARGE_INTEGER start, end;
    QueryPerformanceCounter(&start);
    for (int i = 0; i < rounds; ++i)
        if (!round()) return -1;
    QueryPerformanceCounter(&end);
    return Seconds(start, end) / rounds;
}

std::wstring ModuleBeside(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring self(path, length);
    // Keeps the program's path up to and including its last backslash: for
    // C:\bench\ReaderBench.exe, rfind gives 8 and the first 9 characters, C:\bench\, go before
    // name.
    return self.substr(0, self.rfind(L'\\') + 1) + name;
}

void SetDword(const std::wstring& instance, const wchar_t* name, DWORD value) {
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, wdfhost::HardwareKeyPath(instance).c_str(), name, REG_DWORD, &value,
                    sizeof(value));
}

// Writes the StubCard value before the device is added, so it is in place when the driver starts.
// nullptr stands for a failure in either start step.
WDFDEVICE StartDevice(wdfhost::Host& host, const std::wstring& instance, DWORD stub) {
    SetDword(instance, L"StubCard", stub);
    WDFDEVICE device = nullptr;
    if (host.AddDevice(instance, &device) != STATUS_SUCCESS) return nullptr;
    if (host.PrepareHardware(device) != STATUS_SUCCESS) return nullptr;
    return device;
}

// Holds one connection from Open to Close. RoundTrip reuses it, so establishing the context and
// connecting stay out of the timed rounds.
struct Card {
    SCARDCONTEXT context = 0;
    SCARDHANDLE handle = 0;
    bool Open(const std::wstring& reader) {
        DWORD protocol = 0;
        // The order matters: the connect needs the context that the first call fills in, and is
        // skipped when that call fails.
        return SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) == SCARD_S_SUCCESS &&
               SCardConnectW(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &handle, &protocol) ==
                   SCARD_S_SUCCESS;
    }
    void Close() {
        // The card is left as it is, neither reset nor ejected, and the handle goes before the
        // context it belongs to.
        SCardDisconnect(handle, SCARD_LEAVE_CARD);
        SCardReleaseContext(context);
    }
    bool RoundTrip(const std::string& command, size_t answerLength) {
        static BYTE response[8192];
        // length is both input and output: the buffer's capacity going in, the answer's size
        // coming out. It is set afresh for each call, or a 2-byte answer would leave the next call
        // only 2 bytes of room. The 8192 bytes hold the 4096-byte answer with space to spare.
        DWORD length = sizeof(response);
        return SCardTransmit(handle, &kT1, reinterpret_cast<const BYTE*>(command.data()),
                             static_cast<DWORD>(command.size()), nullptr, response, &length) == SCARD_S_SUCCESS &&
               length == answerLength;
    }
};

// The same frames over a pipe of its own: the request frame one way, the
// response frame back, read in full by each side.
class RawPingPong {
public:
    RawPingPong(const std::string& request, const std::string& response) : request_(request), response_(response) {
        // The server end is created before the thread and the client end, since both depend on it.
        // It allows one instance, so a second object can use the name only after the first has
        // been destroyed.
        server_ = CreateNamedPipeW(kRawPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                   65552, 65552, 0, nullptr);
        echo_ = std::thread([this] {
            // The constructor may open the client end before this thread gets here.
            // ConnectNamedPipe then fails with ERROR_PIPE_CONNECTED, which means the pipe is
            // ready, so only other errors end the thread.
            if (!ConnectNamedPipe(server_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
            // Each round sends the same request, so the thread reads a known number of bytes and
            // needs no length prefix to find the frame's end.
            std::string buffer(request_.size(), '\0');
            while (ReadAll(server_, &buffer[0], buffer.size()) && WriteAll(server_, response_)) {
            }
        });
        client_ = CreateFileW(kRawPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    ~RawPingPong() {
        // Closing the client end first makes the thread's read fail and its loop end. Only then
        // can the join return, and the server handle is closed once the thread no longer uses it.
        CloseHandle(client_);
        echo_.join();
        CloseHandle(server_);
    }
    bool RoundTrip() {
        // Checks the whole content, where Card::RoundTrip checks only the answer's length.
        std::string buffer(response_.size(), '\0');
        return WriteAll(client_, request_) && ReadAll(client_, &buffer[0], buffer.size()) && buffer == response_;
    }

private:
    static bool ReadAll(HANDLE pipe, char* buffer, size_t length) {
        for (size_t done = 0; done < length;) {
            DWORD count = 0;
            // A pipe read may return part of a frame, so the loop asks for the remainder each
            // time. Zero bytes count as failure, or the loop would never advance.
            if (!ReadFile(pipe, buffer + done, static_cast<DWORD>(length - done), &count, nullptr) || count == 0) {
                return false;
            }
            done += count;
        }
        return true;
    }
    static bool WriteAll(HANDLE pipe, const std::string& bytes) {
        DWORD count = 0;
        return WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr) &&
               count == bytes.size();
    }

    std::string request_;
    std::string response_;
    HANDLE server_ = INVALID_HANDLE_VALUE;
    HANDLE client_ = INVALID_HANDLE_VALUE;
    std::thread echo_;
};

void Report(const char* what, int rounds, double driver, double raw) {
    // MeanSeconds reports failure as a negative value, so no ratio is worked out from one.
    // Otherwise 0.00012 s against 0.00003 s prints as 120.0 us, 30.0 us and a ratio of 4.0.
    if (driver < 0 || raw < 0) {
        std::printf("%-28s FAILED\n", what);
        return;
    }
    std::printf("%-28s %5d rounds  driver %8.1f us  raw pipe %7.1f us  ratio %5.1f\n", what, rounds,
                driver * 1e6, raw * 1e6, driver / raw);
}

}  // namespace

int main() {
    wdfhost::Host host;
    if (host.LoadDll(ModuleBeside(L"Morvane.dll")) != STATUS_SUCCESS) {
        std::printf("Morvane.dll could not be loaded\n");
        return 1;
    }
    winscard_standin::Reset();
    // The process id gives this run registry keys of its own, which the end of main deletes again.
    const std::wstring instance = L"Bench" + std::to_wstring(GetCurrentProcessId());

    // The emulator's card.
    const WDFDEVICE device = StartDevice(host, instance + L"-emulator", 0);
    emulator::EmulatorClient client;
    // Evaluated left to right: the client connects only once the device has started, and the card
    // goes in only over a connected client.
    if (device == nullptr || !client.Connect() || !client.Insert(std::string("\x3B\x80\x80\x01\x01", 5))) {
        std::printf("the emulator device did not start\n");
        return 1;
    }
    const std::string smallCommand("\x00\xA4\x04\x00\x00", 5);
    const std::string smallAnswer("\x90\x00", 2);
    const std::string largeCommand(4096, '\x41');
    const std::string largeAnswer(4096, '\x42');
    // The strings are captured by reference, so they have to outlive the client's use of the
    // script; they stay in main until after Disconnect. The answer is picked by body size: 5 bytes
    // get the 2-byte answer, other sizes the 4096-byte one. Requests other than transmits get a
    // plain Ok.
    client.SetScript([&](const emulator::Received& request) {
        if (request.type() != emulator::kTransmit) return emulator::Ok();
        return emulator::Data(request.body().size() == smallCommand.size() ? smallAnswer : largeAnswer);
    });
    const auto reader = driver_reader::AddDriverReader(host, device);
    Card card;
    if (!card.Open(reader->Name())) {
        std::printf("the emulator's card could not be connected\n");
        return 1;
    }
    // Refers to the strings above instead of copying them.
    struct Size {
        const char* name;
        const std::string& command;
        const std::string& answer;
        int rounds;
    };
    for (const Size& size : {Size{"5-byte command, 2 answered", smallCommand, smallAnswer, 2000},
                             Size{"4 KiB command, 4 KiB answered", largeCommand, largeAnswer, 500}}) {
        // The driver is timed before the raw pipe and its thread exist. raw is destroyed at the
        // end of each pass, which frees the pipe name for the next size.
        const double driver =
            MeanSeconds(size.rounds, [&] { return card.RoundTrip(size.command, size.answer.size()); });
        RawPingPong raw(emulator::Frame(emulator::kTransmit, size.command),
                        emulator::Frame(emulator::kResponseData, size.answer));
        Report(size.name, size.rounds, driver, MeanSeconds(size.rounds, [&] { return raw.RoundTrip(); }));
    }
    card.Close();

    // The stub card's echo.
    const WDFDEVICE stub = StartDevice(host, instance + L"-stub", 1);
    // The reader is added only for a device that started; a null reader is caught by the check
    // below, before its name is used.
    const auto stubReader = stub != nullptr ? driver_reader::AddDriverReader(host, stub) : nullptr;
    Card stubCard;
    if (!stubReader || !stubCard.Open(stubReader->Name())) {
        std::printf("the stub card could not be connected\n");
        return 1;
    }
    // The explicit length keeps the zero bytes in the command. Its 04 counts the four data bytes
    // after it, and the expected 6 bytes are those four plus two status bytes.
    const std::string echo("\x80\xEE\x00\x00\x04\xDE\xAD\xBE\xEF", 9);
    const double stubRound = MeanSeconds(2000, [&] { return stubCard.RoundTrip(echo, 6); });
    std::printf("%-28s %5d rounds  driver %8.1f us\n", "stub card echo", 2000, stubRound * 1e6);
    stubCard.Close();

    // Teardown order: the client lets go first, then the host unloads the driver, and only then
    // are the devices' registry keys removed.
    client.Disconnect();
    host.Unload();
    for (const wchar_t* suffix : {L"-emulator", L"-stub"}) {
        const std::wstring path = wdfhost::HardwareKeyPath(instance + suffix);
        // RegDeleteKeyW refuses a key that still has subkeys, so the hardware key goes first and
        // then its parent, found by cutting the path at its last backslash.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.substr(0, path.rfind(L'\\')).c_str());
    }
    return 0;
}
