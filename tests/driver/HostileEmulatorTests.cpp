// A hostile emulator: a seeded, bounded run of random and mutated frames over
// many connections, while requests and parked presence requests run. No
// crash, no hang past the time-outs, every request completed exactly once,
// and a well-behaved client is served normally afterwards.

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "ChannelFixture.h"

namespace drivertest {
namespace {

using emulator::Frame;
using emulator::FrameWithLength;

constexpr unsigned kSeed = 0x5EED0011;
constexpr std::size_t kFramesWanted = 100000;
constexpr std::size_t kBatch = 256;
// A request waits at most one time-out for its answer; a call that takes much
// longer than that has hung.
constexpr ULONGLONG kHungCallMs = 30000;

std::string RandomBytes(std::mt19937& rng, std::size_t length) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
    return bytes;
}

// One well-formed frame that an emulator may send, mostly responses.
std::string RandomValidFrame(std::mt19937& rng) {
    const unsigned pick = rng() % 100;
    if (pick < 1) return Frame(emulator::kInsert, RandomBytes(rng, 1 + rng() % 33));
    if (pick < 2) return Frame(emulator::kRemove, RandomBytes(rng, rng() % 4));
    if (pick < 40) return Frame(emulator::kResponseOk, RandomBytes(rng, rng() % 8));
    if (pick < 80) return Frame(emulator::kResponseData, RandomBytes(rng, rng() % 64));
    return Frame(emulator::kResponseError, RandomBytes(rng, rng() % 8));
}

// A frame the driver must refuse, ending the connection.
std::string RandomIllegalFrame(std::mt19937& rng) {
    switch (rng() % 5) {
    case 0:
        return FrameWithLength(0, 0x21, RandomBytes(rng, 8));
    case 1:
        return FrameWithLength(65553 + rng() % 1000000, 0x21, RandomBytes(rng, 8));
    case 2: {
        unsigned char type = static_cast<unsigned char>(rng() & 0xFF);
        while (type == 0x10 || type == 0x11 || (type >= 0x20 && type <= 0x22)) ++type;
        return Frame(type, RandomBytes(rng, rng() % 16));
    }
    case 3:
        return Frame(emulator::kInsert);
    default:
        return Frame(emulator::kInsert, RandomBytes(rng, 34 + rng() % 100));
    }
}

// A valid frame with one byte of its length field or type flipped: whatever
// it turns into, the driver must survive it.
std::string Mutated(std::mt19937& rng, std::string frame) {
    const std::size_t at = rng() % 5;
    frame[at] = static_cast<char>(frame[at] ^ (1u << (rng() % 8)));
    return frame;
}

emulator::Reply RandomReply(std::mt19937& rng) {
    const unsigned pick = rng() % 100;
    if (pick < 30) return emulator::Ok();
    if (pick < 65) return emulator::Data(RandomBytes(rng, rng() % 300));
    if (pick < 80) return emulator::Error(rng());
    if (pick < 88) return emulator::Twice(emulator::Data(RandomBytes(rng, rng() % 16)));
    if (pick < 95) return emulator::InsertThen(RandomBytes(rng, 1 + rng() % 33), emulator::Ok());
    if (pick < 98) return emulator::Late(emulator::Ok(), rng() % 50);
    return emulator::Never();
}

std::string LastLines(const DriverLog& log, std::size_t count) {
    const std::vector<LogLine> lines = log.Lines();
    std::string text;
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
        text += "\n  " + lines[i].level + "  " + lines[i].message;
    }
    return text;
}

// Ends and joins the request threads on every way out of the test.
struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joiner() {
        stop = true;
        for (std::thread& t : threads) {
            if (t.joinable()) t.join();
        }
    }
};

class HostileEmulatorTest : public ChannelTest {
protected:
    bool WaitForConnected(bool connected) {
        const ULONGLONG deadline = GetTickCount64() + kEventMs;
        while ((Channel()->connected != FALSE) != connected) {
            if (GetTickCount64() >= deadline) return false;
            Sleep(2);
        }
        return true;
    }
};

TEST_F(HostileEmulatorTest, SurvivesRandomAndMutatedFramesAndServesAGoodClientAfterwards) {
    StartDevice(kTimeoutSettingMs);
    std::mt19937 rng(kSeed);
    std::mutex scriptLock;
    std::mt19937 scriptRng(kSeed + 1);

    // Requests from the I/O side for the whole run.
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> calls{0};
    std::atomic<unsigned long> unexpected{0};
    std::atomic<ULONGLONG> longestCallMs{0};
    std::vector<std::thread> requesters;
    for (int t = 0; t < 3; ++t) {
        requesters.emplace_back([&, t] {
            std::mt19937 local(kSeed + 10 + t);
            std::vector<BYTE> response(258);
            while (!stop) {
                const std::string command = RandomBytes(local, 1 + local() % 300);
                const ULONGLONG started = GetTickCount64();
                ULONG length = 0;
                NTSTATUS status;
                if (local() % 4 == 0) {
                    status = Channel()->PowerDown();
                } else {
                    status = Channel()->Transmit(reinterpret_cast<const BYTE*>(command.data()),
                                                 static_cast<ULONG>(command.size()),
                                                 response.data(),
                                                 static_cast<ULONG>(response.size()), &length);
                }
                const ULONGLONG took = GetTickCount64() - started;
                if (took > longestCallMs) longestCallMs = took;
                ++calls;
                const bool allowed = status == STATUS_SUCCESS ||
                                     status == STATUS_DEVICE_NOT_CONNECTED ||
                                     status == STATUS_IO_TIMEOUT ||
                                     status == STATUS_UNSUCCESSFUL ||
                                     status == STATUS_BUFFER_TOO_SMALL;
                if (!allowed || length > response.size()) ++unexpected;
                Sleep(1);
            }
        });
    }

    Joiner joiner{stop, requesters};

    // Presence requests parked along the way; card changes complete them,
    // the release at the end purges the rest.
    std::vector<std::shared_ptr<wdfhost::Request>> parked;
    PMVN_DEVICE_CONTEXT context = Context(device_);

    std::size_t framesSent = 0;
    unsigned connections = 0;
    while (framesSent < kFramesWanted) {
        emulator::EmulatorClient client;
        client.SetScript([&](const emulator::Received&) {
            std::lock_guard<std::mutex> guard(scriptLock);
            return RandomReply(scriptRng);
        });
        // The log rotates during the run: connections are followed through the
        // channel's flag, not through its lines.
        ASSERT_TRUE(client.Connect(kEventMs))
            << client.LastConnectError() << " at connection " << connections + 1
            << LastLines(*log_, 12);
        ASSERT_TRUE(WaitForConnected(true)) << "connection " << connections + 1;
        ++connections;
        for (int i = 0; i < 8; ++i) {
            const bool present = (rng() & 1) != 0;
            auto request = host_->CreateRequest(
                present ? IOCTL_SMARTCARD_IS_PRESENT : IOCTL_SMARTCARD_IS_ABSENT, "", 0);
            ASSERT_EQ(STATUS_SUCCESS,
                      WdfRequestForwardToIoQueue(request->Handle(), present ? context->presentQueue
                                                                            : context->absentQueue));
            parked.push_back(request);
        }
        const std::size_t frames = 2000 + rng() % 8000;
        bool open = true;
        for (std::size_t sent = 0; open && sent < frames; sent += kBatch) {
            std::string batch;
            for (std::size_t i = 0; i < kBatch; ++i) {
                std::string frame = RandomValidFrame(rng);
                // A rare mutation somewhere in the stream.
                if (rng() % 20000 == 0) frame = Mutated(rng, frame);
                batch += frame;
            }
            open = client.Send(batch);
            if (open) framesSent += kBatch;
        }
        switch (rng() % 3) {
        case 0:  // an illegal frame ends it
            if (client.Send(RandomIllegalFrame(rng))) ++framesSent;
            EXPECT_TRUE(client.WaitForDisconnected(kEventMs));
            break;
        case 1: {  // cut off in the middle of a frame
            const std::string frame = Frame(emulator::kResponseData, RandomBytes(rng, 64));
            client.Send(frame.substr(0, 1 + rng() % (frame.size() - 1)));
            break;
        }
        default:  // a plain goodbye
            break;
        }
        client.Disconnect();
        ASSERT_TRUE(WaitForConnected(false)) << "connection " << connections << LastLines(*log_, 30);
    }
    stop = true;
    for (std::thread& t : requesters) t.join();

    EXPECT_GE(framesSent, kFramesWanted);
    EXPECT_GT(connections, 5u);
    EXPECT_GT(calls.load(), 0u);
    EXPECT_EQ(0u, unexpected.load());
    EXPECT_LT(longestCallMs.load(), kHungCallMs);
    EXPECT_FALSE(Channel()->connected);
    EXPECT_FALSE(Channel()->present);

    // A well-behaved client is served normally.
    emulator::EmulatorClient good;
    good.SetScript([](const emulator::Received& request) {
        return emulator::Data(request.body() + std::string("\x90\x00", 2));
    });
    ASSERT_TRUE(good.Connect(kEventMs));
    ASSERT_TRUE(WaitForConnected(true));
    ASSERT_TRUE(good.Insert(kStubLikeAtr));
    ASSERT_TRUE(WaitForPresent(true));
    const Result result = Transmit(std::string("\x00\xA4\x04\x00\x00", 5));
    EXPECT_EQ(STATUS_SUCCESS, result.status);
    EXPECT_EQ(std::string("\x00\xA4\x04\x00\x00\x90\x00", 7), result.response);
    BYTE atr[33];
    EXPECT_EQ(5u, Channel()->GetAtr(atr, sizeof atr));

    EXPECT_EQ(STATUS_SUCCESS, host_->ReleaseHardware(device_));
    for (const auto& request : parked) {
        ASSERT_TRUE(request->Completed());
        EXPECT_TRUE(request->Status() == STATUS_SUCCESS || request->Status() == STATUS_CANCELLED);
    }
    EXPECT_EQ(parked.size(), host_->Completions().size());
}

}  // namespace
}  // namespace drivertest
