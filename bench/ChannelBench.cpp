// Card channel round trip against a raw named-pipe ping-pong of the same
// bytes: one Transmit from the channel's caller to the emulator client and
// back (a 5-byte command with a 2-byte answer, and a 4 KiB command with a
// 4 KiB answer), and the same frames between two plain pipe ends.

#include "Device.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "CardChannel.h"
#include "EmulatorClient.h"
#include "WdfHost.h"

namespace {

constexpr int kWarmUp = 50;
constexpr wchar_t kRawPipe[] = L"\\\\.\\pipe\\MorvaneBenchRaw";

using Clock = std::chrono::steady_clock;

// Converts to fractional microseconds before dividing, so nothing is truncated: 40 ms over 2000
// rounds gives 20.0.
double MicrosecondsPer(Clock::duration total, int rounds) {
    return std::chrono::duration<double, std::micro>(total).count() / rounds;
}

bool WriteAll(HANDLE pipe, const std::string& bytes) {
    DWORD done = 0;
    return WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
           done == bytes.size();
}

// A byte-mode pipe may hand over fewer bytes than asked, so this loops until length bytes are in.
// A read of zero bytes counts as failure, which also keeps the loop from spinning; a length of 0
// succeeds without reading.
bool ReadAll(HANDLE pipe, char* buffer, DWORD length) {
    DWORD offset = 0;
    while (offset < length) {
        DWORD got = 0;
        if (!ReadFile(pipe, buffer + offset, length - offset, &got, nullptr) || got == 0) return false;
        offset += got;
    }
    return true;
}

// Reads one length-prefixed frame.
bool ReadFrame(HANDLE pipe, std::string& frame) {
    char prefix[4];
    if (!ReadAll(pipe, prefix, 4)) return false;
    // The prefix is little-endian and counts the bytes after itself: 01 10 00 00 means 4097. Going
    // through unsigned char keeps bytes of 0x80 and above from being sign-extended, and the top
    // byte is widened first so that its shift cannot reach the sign bit of an int.
    const unsigned long length = static_cast<unsigned char>(prefix[0]) |
                                 (static_cast<unsigned char>(prefix[1]) << 8) |
                                 (static_cast<unsigned char>(prefix[2]) << 16) |
                                 (static_cast<unsigned long>(static_cast<unsigned char>(prefix[3])) << 24);
    // The prefix stays at the front of the frame, so the payload starts at index 4.
    frame.assign(prefix, 4);
    frame.resize(4 + length);
    return ReadAll(pipe, &frame[4], length);
}

// The same frames as the channel's round trip, between two plain pipe ends.
double RawPingPong(const std::string& command, const std::string& answer, int rounds) {
    // The pipe has to exist before the peer thread starts, because the peer opens it by name
    // without retrying.
    HANDLE server = CreateNamedPipeW(kRawPipe, PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65552,
                                     65552, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) return -1;
    const std::string request = emulator::Frame(emulator::kTransmit, command);
    const std::string response = emulator::Frame(emulator::kResponseData, answer);
    // Captures by reference, which holds because the thread is joined before response goes out of
    // scope.
    std::thread peer([&] {
        HANDLE client = CreateFileW(kRawPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        std::string frame;
        while (ReadFrame(client, frame)) {
            if (!WriteAll(client, response)) break;
        }
        CloseHandle(client);
    });
    // The peer may already have opened the pipe by now. The call then returns FALSE although the
    // two ends are connected.
    ConnectNamedPipe(server, nullptr);
    std::string frame;
    Clock::duration total{};
    for (int i = 0; i < kWarmUp + rounds; ++i) {
        const auto started = Clock::now();
        if (!WriteAll(server, request) || !ReadFrame(server, frame)) break;
        // Warm-up rounds share the loop but add nothing to the total; with kWarmUp at 50, rounds 0
        // to 49 are left out.
        if (i >= kWarmUp) total += Clock::now() - started;
    }
    // Disconnecting makes the peer's pending read fail, which ends its loop. It has to come before
    // the join, or both threads would wait on each other.
    DisconnectNamedPipe(server);
    CloseHandle(server);
    peer.join();
    return MicrosecondsPer(total, rounds);
}

double ChannelRoundTrip(CardChannel* channel, emulator::EmulatorClient& client,
                        const std::string& command, const std::string& answer, int rounds) {
    // The answer is captured by value because the client keeps the script after this function has
    // returned.
    client.SetScript([answer](const emulator::Received&) { return emulator::Data(answer); });
    std::vector<BYTE> response(answer.size());
    Clock::duration total{};
    for (int i = 0; i < kWarmUp + rounds; ++i) {
        ULONG length = 0;
        const auto started = Clock::now();
        const NTSTATUS status = channel->Transmit(
            reinterpret_cast<const BYTE*>(command.data()), static_cast<ULONG>(command.size()),
            response.data(), static_cast<ULONG>(response.size()), &length);
        // The clock is read before the result is checked, so the checks cost no measured time.
        // They compare status and length, not the answer's bytes.
        if (i >= kWarmUp) total += Clock::now() - started;
        if (status != STATUS_SUCCESS || length != answer.size()) {
            std::printf("transmit failed 0x%08lX\n", static_cast<unsigned long>(status));
            return -1;
        }
    }
    return MicrosecondsPer(total, rounds);
}

}  // namespace

int main() {
    wdfhost::Host host;
    if (host.LoadLinked(FxDriverEntryUm) != STATUS_SUCCESS) return 1;
    WDFDEVICE device = nullptr;
    if (host.AddDevice(L"Bench0", &device) != STATUS_SUCCESS) return 1;
    if (host.PrepareHardware(device) != STATUS_SUCCESS) return 1;
    CardChannel* channel = GetDeviceContext(device)->channel;

    emulator::EmulatorClient client;
    if (!client.Connect(20000)) return 1;
    client.Insert(std::string("\x3B\x80\x80\x01\x01", 5));
    // The card's arrival is seen by polling the channel's present flag, for 2000 sleeps of 5 ms,
    // about 10 s at least, before giving up the wait.
    for (int i = 0; i < 2000 && !channel->present; ++i) Sleep(5);

    struct Case {
        const char* name;
        std::string command;
        std::string answer;
        int rounds;
    };
    // The explicit lengths keep the zero bytes. Built from the literal alone, the first command
    // would stop at its leading zero and be empty.
    const Case cases[] = {
        {"5-byte command, 2-byte answer", std::string("\x00\xA4\x04\x00\x00", 5),
         std::string("\x90\x00", 2), 2000},
        {"4 KiB command, 4 KiB answer", std::string(4096, '\x5A'), std::string(4096, '\xA5'), 1000},
    };
    for (const Case& c : cases) {
        const double viaChannel = ChannelRoundTrip(channel, client, c.command, c.answer, c.rounds);
        const double raw = RawPingPong(c.command, c.answer, c.rounds);
        // RawPingPong returns -1 when its pipe cannot be created, so the division is made only for
        // a positive raw time.
        std::printf("%s: channel %.1f us, raw pipe %.1f us, ratio %.2f\n", c.name, viaChannel, raw,
                    raw > 0 ? viaChannel / raw : 0.0);
    }
    client.Disconnect();
    host.Unload();
    return 0;
}
