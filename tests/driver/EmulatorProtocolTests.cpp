// The frames on the emulator pipe and the one-request-at-a-time rule, seen
// from the emulator's end of a real pipe.

#include <atomic>
#include <thread>
#include <vector>

#include "ChannelFixture.h"

namespace drivertest {
namespace {

using emulator::Frame;
using emulator::FrameWithLength;

const std::string kSelect("\x00\xA4\x04\x00\x00", 5);
const std::string kOk90("\x90\x00", 2);
// The largest command: its frame (65556 bytes) is larger than the pipe's
// buffer, so its write stays pending while the client does not read.
const std::string kLargest(65551, '\x5A');

class ProtocolTest : public ChannelTest {
protected:
    // A device whose emulator client is connected with a card inserted.
    void StartWithCard(DWORD transmitTimeoutMs = 30000,
                       emulator::Reading reading = emulator::Reading::On) {
        StartDevice(transmitTimeoutMs);
        ConnectClient(client_, reading);
        ASSERT_TRUE(client_.Insert(kStubLikeAtr));
        ASSERT_TRUE(WaitForPresent(true));
    }
    std::string LastFrame() {
        const std::vector<emulator::Received> frames = client_.Frames();
        return frames.empty() ? std::string() : frames.back().bytes;
    }
    bool WaitForAtr(const std::string& atr, DWORD timeoutMs) {
        const ULONGLONG deadline = GetTickCount64() + timeoutMs;
        BYTE current[33];
        for (;;) {
            const ULONG length = Channel()->GetAtr(current, sizeof current);
            if (std::string(reinterpret_cast<char*>(current), length) == atr) return true;
            if (GetTickCount64() >= deadline) return false;
            Sleep(5);
        }
    }
    // Suspends a request's thread at a moment when it holds none of the
    // channel's locks: the worker must still take a frame (an insertion with
    // an ATR of its own) after the suspension. A thread caught inside the
    // start of its write, under the lock that every transfer's start takes,
    // is let go on and suspended again.
    bool SuspendOutsideTheChannelsLocks(HANDLE thread) {
        for (char round = 1; round <= 10; ++round) {
            if (SuspendThread(thread) == static_cast<DWORD>(-1)) return false;
            const std::string atr = std::string("\x3B\x02\x14", 3) + round;
            if (client_.Insert(atr) && WaitForAtr(atr, 2000)) return true;
            ResumeThread(thread);
            Sleep(10);
        }
        return false;
    }

    // One Transmit on a thread of its own, so that the test bounds its wait
    // for the request and can suspend it. On every way out of the test the
    // stalled client goes first and a suspended thread is let go, so that the
    // request ends and its thread is joined.
    class TransmitThread {
    public:
        TransmitThread(ProtocolTest& test, std::string command, emulator::EmulatorClient& stalled)
            : test_(test), command_(std::move(command)), stalled_(stalled),
              thread_(CreateThread(nullptr, 0, &TransmitThread::Run, this, 0, nullptr)) {}
        ~TransmitThread() {
            if (!thread_) return;
            if (!Ended(0)) stalled_.Disconnect();
            DWORD suspendCount;
            do {
                suspendCount = ResumeThread(thread_.get());
            } while (suspendCount != static_cast<DWORD>(-1) && suspendCount > 1);
            WaitForSingleObject(thread_.get(), INFINITE);
        }
        TransmitThread(const TransmitThread&) = delete;
        TransmitThread& operator=(const TransmitThread&) = delete;

        bool Ended(DWORD timeoutMs) const {
            return thread_ && WaitForSingleObject(thread_.get(), timeoutMs) == WAIT_OBJECT_0;
        }
        HANDLE Thread() const { return thread_.get(); }
        // Read once Ended().
        Result result{STATUS_PENDING, ""};
        ULONGLONG tookMs = 0;

    private:
        static DWORD WINAPI Run(LPVOID parameter) {
            auto* self = static_cast<TransmitThread*>(parameter);
            const ULONGLONG started = GetTickCount64();
            self->result = self->test_.Transmit(self->command_);
            self->tookMs = GetTickCount64() - started;
            return 0;
        }

        ProtocolTest& test_;
        const std::string command_;
        emulator::EmulatorClient& stalled_;
        seldorn::UniqueKernelHandle thread_;
    };

    emulator::EmulatorClient client_;
};

TEST_F(ProtocolTest, RequestFramesAreTheDocumentedBytes) {
    StartWithCard();
    client_.SetScript([](const emulator::Received&) { return emulator::Data(kOk90); });
    const Result result = Transmit(kSelect);
    EXPECT_EQ(STATUS_SUCCESS, result.status);
    EXPECT_EQ(kOk90, result.response);
    EXPECT_EQ("06 00 00 00 04 00 A4 04 00 00", Hex(LastFrame()));

    EXPECT_EQ(STATUS_SUCCESS, Channel()->PowerDown());
    EXPECT_EQ("01 00 00 00 02", Hex(LastFrame()));
    EXPECT_EQ(STATUS_SUCCESS, Channel()->ColdReset());
    EXPECT_EQ("01 00 00 00 01", Hex(LastFrame()));
    EXPECT_EQ(STATUS_SUCCESS, Channel()->WarmReset());
    EXPECT_EQ("01 00 00 00 03", Hex(LastFrame()));
    EXPECT_EQ(4u, client_.Frames().size());
}

TEST_F(ProtocolTest, EmulatorFramesOfTheDocumentedBytesAreTaken) {
    StartDevice();
    ConnectClient(client_);
    ASSERT_TRUE(client_.Send(std::string("\x06\x00\x00\x00\x10\x3B\x80\x80\x01\x01", 10)));
    ASSERT_TRUE(WaitForPresent(true));
    client_.Queue(emulator::Raw(std::string("\x03\x00\x00\x00\x21\x90\x00", 7)));
    EXPECT_EQ(kOk90, Transmit(kSelect).response);
    client_.Queue(emulator::Raw(std::string("\x05\x00\x00\x00\x22\x05\x00\x00\x00", 9)));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Channel()->PowerDown());
    EXPECT_TRUE(log_->Has("WARN", "channel: emulator returned an error for request 0x02 (code 5)."));
}

struct ResponseRow {
    const char* name;
    unsigned char request;  // 0x02 power-down or 0x04 transmit
    std::string reply;      // the frame the emulator answers with
    ULONG capacity;
    NTSTATUS status;
    std::string data;
    const char* level;  // the line written, if any
    const char* line;
};

class ResponseTest : public ProtocolTest, public ::testing::WithParamInterface<ResponseRow> {};

// The first response answers whatever was asked, whatever its type.
TEST_P(ResponseTest, ResponseDecidesTheResult) {
    const ResponseRow& row = GetParam();
    StartWithCard();
    client_.Queue(emulator::Raw(row.reply));
    NTSTATUS status;
    std::string data;
    if (row.request == emulator::kTransmit) {
        const Result result = Transmit(kSelect, row.capacity);
        status = result.status;
        data = result.response;
    } else {
        status = Channel()->PowerDown();
    }
    EXPECT_EQ(row.status, status);
    EXPECT_EQ(Hex(row.data), Hex(data));
    if (row.line != nullptr) {
        EXPECT_TRUE(log_->Has(row.level, row.line)) << row.line;
    } else {
        EXPECT_TRUE(log_->Messages("WARN").empty());
        EXPECT_TRUE(log_->Messages("ERROR").empty());
    }
    // A failed request keeps the connection: the next one is carried.
    client_.Queue(emulator::Data(kOk90));
    EXPECT_EQ(kOk90, Transmit(kSelect).response);
    EXPECT_TRUE(Channel()->present);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ResponseTest,
    ::testing::Values(
        ResponseRow{"DataToTransmit", 0x04, Frame(0x21, "\x61\x10"), 258, STATUS_SUCCESS,
                    "\x61\x10", nullptr, nullptr},
        ResponseRow{"EmptyDataToTransmit", 0x04, Frame(0x21), 258, STATUS_SUCCESS, "", nullptr,
                    nullptr},
        ResponseRow{"OkToTransmit", 0x04, Frame(0x20, "ignored"), 258, STATUS_SUCCESS, "",
                    nullptr, nullptr},
        ResponseRow{"DataToPowerDown", 0x02, Frame(0x21, "\x90\x00"), 0, STATUS_SUCCESS, "",
                    nullptr, nullptr},
        ResponseRow{"OkToPowerDown", 0x02, Frame(0x20), 0, STATUS_SUCCESS, "", nullptr, nullptr},
        ResponseRow{"ErrorShortBodyIsCodeZero", 0x04, Frame(0x22, std::string("\x07\x00", 2)),
                    258, STATUS_UNSUCCESSFUL, "", "WARN",
                    "channel: emulator returned an error for request 0x04 (code 0)."},
        ResponseRow{"ErrorLongBodyTakesFirstFour", 0x04,
                    Frame(0x22, std::string("\x01\x02\x00\x80\xFF\xFF", 6)), 258,
                    STATUS_UNSUCCESSFUL, "", "WARN",
                    "channel: emulator returned an error for request 0x04 (code 2147484161)."},
        ResponseRow{"DataLongerThanTheBuffer", 0x04, Frame(0x21, std::string(300, 'x')), 258,
                    STATUS_BUFFER_TOO_SMALL, "", "ERROR",
                    "channel: response of 300 bytes exceeds the 258 byte buffer."},
        ResponseRow{"DataExactlyTheBuffer", 0x04, Frame(0x21, std::string(258, 'y')), 258,
                    STATUS_SUCCESS, std::string(258, 'y'), nullptr, nullptr}),
    [](const ::testing::TestParamInfo<ResponseRow>& info) { return std::string(info.param.name); });

TEST_F(ProtocolTest, LargestBodyIsOneFrameAndALargerOneIsRefusedUnsent) {
    StartWithCard();
    client_.SetScript([](const emulator::Received& request) {
        return emulator::Data(std::string(1, static_cast<char>(request.body().size() & 0xFF)));
    });
    const std::string largest(65551, '\x5A');
    const Result result = Transmit(largest);
    EXPECT_EQ(STATUS_SUCCESS, result.status);
    const std::string frame = LastFrame();
    ASSERT_EQ(65556u, frame.size());
    EXPECT_EQ("10 00 01 00 04", Hex(frame.substr(0, 5)));
    EXPECT_EQ(largest, frame.substr(5));

    const std::size_t frames = client_.Frames().size();
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Transmit(std::string(65552, '\x5A')).status);
    Sleep(100);
    EXPECT_EQ(frames, client_.Frames().size());
}

// Requests from many threads go out one at a time: each gets its own answer
// even though the emulator takes a while over each.
TEST_F(ProtocolTest, RequestsFromSeveralThreadsAreCarriedOneAtATime) {
    StartWithCard();
    std::atomic<int> outstanding{0};
    std::atomic<bool> overlapped{false};
    client_.SetScript([&](const emulator::Received& request) {
        if (++outstanding > 1) overlapped = true;
        Sleep(2);
        --outstanding;
        return emulator::Data(request.body() + kOk90);
    });
    constexpr int kThreads = 6;
    constexpr int kEach = 15;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string command = "\x80\xCA" + std::to_string(t) + ":" + std::to_string(i);
                const Result result = Transmit(command);
                if (result.status != STATUS_SUCCESS || result.response != command + kOk90) {
                    ++mismatches;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, mismatches.load());
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(static_cast<std::size_t>(kThreads * kEach), client_.Frames().size());
}

TEST_F(ProtocolTest, UnansweredRequestTimesOutAndDropsTheConnection) {
    StartWithCard(kTimeoutSettingMs);
    client_.Queue(emulator::Never());
    const ULONGLONG started = GetTickCount64();
    EXPECT_EQ(STATUS_IO_TIMEOUT, Transmit(kSelect).status);
    EXPECT_GE(GetTickCount64() - started, 900u) << "the time-out is the setting's";
    EXPECT_TRUE(log_->Has("ERROR",
                          "channel: no response to request 0x04 within 1000 ms - dropping the "
                          "connection (a late reply cannot be matched to a request)."));
    EXPECT_TRUE(client_.WaitForDisconnected(kEventMs));
    ASSERT_TRUE(WaitForPresent(false));
    EXPECT_TRUE(WaitForCount("channel: emulator disconnected.", 1));
}

// The client keeps sending while the request goes unanswered, so the worker
// is often busy between two reads when the time-out strikes: the connection
// must end all the same.
TEST_F(ProtocolTest, TimeOutEndsTheConnectionWhileTheClientKeepsSending) {
    StartWithCard(kTimeoutSettingMs);
    client_.Queue(emulator::Never());
    std::atomic<bool> stop{false};
    std::string flood;
    for (int i = 0; i < 64; ++i) flood += Frame(emulator::kInsert, kStubLikeAtr);
    std::thread sender([&] {
        while (!stop && client_.Send(flood)) {
        }
    });
    EXPECT_EQ(STATUS_IO_TIMEOUT, Transmit(kSelect).status);
    const bool ended = client_.WaitForDisconnected(kEventMs);
    stop = true;
    client_.Disconnect();
    sender.join();
    EXPECT_TRUE(ended) << "the timed-out connection went on";
}

// The time-out falls while the worker is between two reads (held reporting an
// insertion), so there is no read for its cancel to end: the worker must
// start none on the abandoned connection once it goes on.
TEST_F(ProtocolTest, TimeOutWhileTheWorkerIsBetweenReadsStillEndsTheConnection) {
    StartDevice(kTimeoutSettingMs);
    ConnectClient(client_);
    client_.Queue(emulator::Never());
    HeldWaitLock held(Context(device_)->lock);
    ASSERT_TRUE(client_.Insert(kStubLikeAtr));
    // The flag is set just before the report, which now waits for the lock.
    ASSERT_TRUE(WaitForPresent(true));
    EXPECT_EQ(STATUS_IO_TIMEOUT, Transmit(kSelect).status);
    held.Release();
    EXPECT_TRUE(client_.WaitForDisconnected(kEventMs)) << "the timed-out connection stayed up";
    EXPECT_TRUE(WaitForPresent(false)) << "the card of the timed-out connection stayed";
    EXPECT_TRUE(WaitForCount("channel: emulator disconnected.", 1));

    client_.Disconnect();
    ConnectClient(client_);
    ASSERT_TRUE(client_.Insert(kStubLikeAtr));
    ASSERT_TRUE(WaitForPresent(true));
    client_.Queue(emulator::Data(kOk90));
    EXPECT_EQ(kOk90, Transmit(kSelect).response);
}

// A client that stays connected and stops reading: the write of a frame that
// does not fit in the pipe shares the request's time-out, and ends the
// connection when it runs out, so the request queued behind it goes on and
// the next client is served.
TEST_F(ProtocolTest, WriteToAReaderThatStoppedReadingTimesOutAndEndsTheConnection) {
    StartWithCard(kTimeoutSettingMs, emulator::Reading::Off);
    TransmitThread stalled(*this, kLargest, client_);
    ASSERT_TRUE(client_.WaitForUnread(kEventMs));
    TransmitThread queued(*this, kSelect, client_);

    ASSERT_TRUE(stalled.Ended(kTimeoutSettingMs + kEventMs))
        << "the write held its request while the client stayed connected";
    EXPECT_EQ(STATUS_IO_TIMEOUT, stalled.result.status);
    EXPECT_GE(stalled.tookMs, 900u) << "the time-out is the setting's";
    EXPECT_EQ(std::vector<std::string>{"channel: request 0x04 could not be written within "
                                       "1000 ms - dropping the connection."},
              log_->Messages("ERROR"));
    ASSERT_TRUE(queued.Ended(kEventMs)) << "the request behind the stalled write still waits";
    EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, queued.result.status);
    EXPECT_TRUE(WaitForCount("channel: emulator disconnected.", 1));
    EXPECT_TRUE(WaitForPresent(false)) << "the card of the ended connection stayed";

    emulator::EmulatorClient next;
    next.Queue(emulator::Data(kOk90));
    ConnectClient(next);
    ASSERT_TRUE(next.Insert(kStubLikeAtr));
    ASSERT_TRUE(WaitForPresent(true));
    const Result served = Transmit(kSelect);
    EXPECT_EQ(STATUS_SUCCESS, served.status);
    EXPECT_EQ(kOk90, served.response);
}

TEST_F(ProtocolTest, StopDuringAStalledWriteFailsItAsNotConnected) {
    StartWithCard(30000, emulator::Reading::Off);
    TransmitThread stalled(*this, kLargest, client_);
    ASSERT_TRUE(client_.WaitForUnread(kEventMs));
    EXPECT_EQ(STATUS_SUCCESS, host_->ReleaseHardware(device_));
    ASSERT_TRUE(stalled.Ended(kEventMs)) << "the stop left the write waiting";
    EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, stalled.result.status);
    EXPECT_TRUE(log_->Messages("ERROR").empty()) << "a stop is no time-out";
}

// A request whose write fails after its connection has ended leaves the
// response event signalled by that end: the first request on the next
// connection must not take it for its answer. The request's thread is held
// suspended in its write while the client leaves and the next one connects;
// the time-out is long, so the write ends by the connection's end.
TEST_F(ProtocolTest, SignalLeftByAnEndedConnectionIsNotTheNextConnectionsAnswer) {
    StartWithCard(30000, emulator::Reading::Off);
    TransmitThread stalled(*this, kLargest, client_);
    ASSERT_TRUE(client_.WaitForUnread(kEventMs));
    ASSERT_TRUE(SuspendOutsideTheChannelsLocks(stalled.Thread()));
    client_.Disconnect();
    emulator::EmulatorClient next;
    ConnectClient(next);
    ResumeThread(stalled.Thread());
    ASSERT_TRUE(stalled.Ended(kEventMs));
    EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, stalled.result.status);

    ASSERT_TRUE(next.Insert(kStubLikeAtr));
    ASSERT_TRUE(WaitForPresent(true));
    next.Queue(emulator::Data(kOk90));
    const Result first = Transmit(kSelect);
    EXPECT_EQ(STATUS_SUCCESS, first.status);
    EXPECT_EQ(kOk90, first.response);
}

TEST_F(ProtocolTest, LateResponseIsNeverTakenAsTheNextAnswer) {
    StartWithCard(kTimeoutSettingMs);
    client_.Queue(emulator::Late(emulator::Data("late"), 1500));
    EXPECT_EQ(STATUS_IO_TIMEOUT, Transmit(kSelect).status);
    // Requests right after the time-out, before and after a new client:
    // none of them may see "late".
    const Result right = Transmit(kSelect);
    EXPECT_NE("late", right.response);
    ASSERT_TRUE(client_.WaitForDisconnected(kEventMs));
    ASSERT_TRUE(WaitForCount("channel: emulator disconnected.", 1));
    client_.Disconnect();
    ConnectClient(client_);
    ASSERT_TRUE(client_.Insert(kStubLikeAtr));
    ASSERT_TRUE(WaitForPresent(true));
    client_.Queue(emulator::Data("fresh"));
    const Result next = Transmit(kSelect);
    EXPECT_EQ(STATUS_SUCCESS, next.status);
    EXPECT_EQ("fresh", next.response);
}

TEST_F(ProtocolTest, SecondResponseNeitherOverwritesTheAnswerNorAnswersTheNextRequest) {
    StartWithCard();
    // Two answers, then an insertion: once the insertion is reported, the
    // worker has read the second answer, which must have left the slot to
    // the first (its request may still be copying it).
    client_.Queue(emulator::Raw(Frame(emulator::kResponseData, "one") +
                                Frame(emulator::kResponseData, std::string(300, 's')) +
                                Frame(emulator::kInsert, kStubLikeAtr)));
    client_.Queue(emulator::Data("two"));
    EXPECT_EQ("one", Transmit(kSelect).response);
    ASSERT_TRUE(WaitForCount("Card INSERTED.", 2));
    EXPECT_EQ(static_cast<BYTE>(emulator::kResponseData), Channel()->responseType);
    ASSERT_EQ(3u, Channel()->responseLength);
    EXPECT_EQ("one", std::string(reinterpret_cast<const char*>(Channel()->responseBody), 3));
    EXPECT_EQ("two", Transmit(kSelect).response);
}

// The client answers and closes at once, and the worker ends the connection
// before the request's thread has looked at the slot (the test holds that
// thread suspended meanwhile): an answer that arrived whole is the answer.
// Insertions do not answer a request.
TEST_F(ProtocolTest, AnswerThatArrivedWholeSurvivesTheClientLeavingAtOnce) {
    StartWithCard();
    client_.Queue(emulator::Never());
    std::atomic<DWORD> requestThread{0};
    Result result{STATUS_PENDING, ""};
    std::thread request([&] {
        requestThread = GetCurrentThreadId();
        result = Transmit(kSelect);
    });
    const bool sent = client_.WaitForFrames(1, kEventMs);
    seldorn::UniqueKernelHandle thread(
        OpenThread(THREAD_SUSPEND_RESUME, FALSE, requestThread.load()));
    const bool suspended = sent && thread && SuspendOutsideTheChannelsLocks(thread.get());
    EXPECT_TRUE(client_.Send(Frame(emulator::kResponseData, "whole")));
    client_.Disconnect();
    // The next client is taken only once the worker has ended that connection.
    emulator::EmulatorClient next;
    ConnectClient(next);
    if (suspended) ResumeThread(thread.get());
    request.join();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(suspended);
    EXPECT_EQ(STATUS_SUCCESS, result.status);
    EXPECT_EQ("whole", result.response);
}

TEST_F(ProtocolTest, InsertBetweenRequestAndResponseDoesNotAnswerIt) {
    StartDevice();
    ConnectClient(client_);
    ASSERT_TRUE(client_.Insert(kStubLikeAtr));
    ASSERT_TRUE(WaitForPresent(true));
    const std::string other("\x3B\x02\x14\x50", 4);
    client_.Queue(emulator::InsertThen(other, emulator::Late(emulator::Data("answer"), 0)));
    EXPECT_EQ("answer", Transmit(kSelect).response);
    BYTE atr[33];
    ASSERT_EQ(4u, Channel()->GetAtr(atr, sizeof atr));
    EXPECT_EQ(other, std::string(reinterpret_cast<char*>(atr), 4));
}

TEST_F(ProtocolTest, ClientLeavingWhileARequestWaitsFailsItAsNotConnected) {
    StartWithCard();
    client_.Queue(emulator::Never());
    NTSTATUS status = STATUS_PENDING;
    std::thread request([&] { status = Transmit(kSelect).status; });
    ASSERT_TRUE(client_.WaitForFrames(2, kEventMs) || client_.WaitForFrames(1, kEventMs));
    client_.Disconnect();
    request.join();
    EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, status);
    EXPECT_TRUE(log_->Messages("ERROR").empty());
}

TEST_F(ProtocolTest, FrameSplitAcrossWritesIsReassembled) {
    StartDevice();
    ConnectClient(client_);
    ASSERT_TRUE(client_.SendInPieces(Frame(emulator::kInsert, kStubLikeAtr), 1, 5));
    ASSERT_TRUE(WaitForPresent(true));
    emulator::Reply reply = emulator::Data(std::string(4096, 'r'));
    reply.piece = 1000;
    reply.piecePauseMs = 5;
    client_.Queue(reply);
    EXPECT_EQ(std::string(4096, 'r'), Transmit(kSelect, 4096).response);
}

struct MalformedRow {
    const char* name;
    std::string bytes;
    const char* line;  // the ERROR line, or null for a plain end of stream
};

class MalformedTest : public ProtocolTest, public ::testing::WithParamInterface<MalformedRow> {};

// Whatever the emulator garbles ends its connection only: the card goes, and
// the next client is served.
TEST_P(MalformedTest, DropsTheConnectionAndServesTheNextClient) {
    const MalformedRow& row = GetParam();
    StartWithCard();
    ASSERT_TRUE(client_.Send(row.bytes));
    if (row.line == nullptr) client_.Disconnect();  // mid-frame
    ASSERT_TRUE(WaitForCount("channel: emulator disconnected.", 1)) << log_->Dump();
    EXPECT_TRUE(WaitForPresent(false));
    if (row.line != nullptr) {
        EXPECT_EQ(std::vector<std::string>{row.line}, log_->Messages("ERROR")) << log_->Dump();
        EXPECT_TRUE(client_.WaitForDisconnected(kEventMs));
    } else {
        EXPECT_TRUE(log_->Messages("ERROR").empty());
    }
    EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, Transmit(kSelect).status);

    emulator::EmulatorClient next;
    client_.Disconnect();
    ConnectClient(next);
    ASSERT_TRUE(next.Insert(kStubLikeAtr));
    ASSERT_TRUE(WaitForPresent(true));
    next.Queue(emulator::Data(kOk90));
    EXPECT_EQ(kOk90, Transmit(kSelect).response);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MalformedTest,
    ::testing::Values(
        MalformedRow{"LengthZero", FrameWithLength(0, 0x21, ""),
                     "channel: illegal message length 0 - dropping the connection."},
        MalformedRow{"LengthAboveTheLargest", FrameWithLength(65553, 0x21, ""),
                     "channel: illegal message length 65553 - dropping the connection."},
        MalformedRow{"LengthHuge", FrameWithLength(0xFFFFFFFFul, 0x21, ""),
                     "channel: illegal message length 4294967295 - dropping the connection."},
        MalformedRow{"UnknownType", Frame(0x05, "x"),
                     "channel: unexpected message type 0x05 - dropping the connection."},
        MalformedRow{"DriverTypeFromTheEmulator", Frame(0x04, "\x00\xA4"),
                     "channel: unexpected message type 0x04 - dropping the connection."},
        MalformedRow{"InsertWithoutAtr", Frame(0x10),
                     "channel: Insert carried an illegal ATR length (0)."},
        MalformedRow{"InsertWith34AtrBytes", Frame(0x10, std::string(34, '\x3B')),
                     "channel: Insert carried an illegal ATR length (34)."},
        MalformedRow{"DisconnectMidFrame", Frame(0x21, std::string(100, 'z')).substr(0, 40),
                     nullptr},
        MalformedRow{"DisconnectMidPrefix", std::string("\x05\x00", 2), nullptr}),
    [](const ::testing::TestParamInfo<MalformedRow>& info) { return std::string(info.param.name); });

TEST_F(ProtocolTest, InsertWithAnIllegalAtrKeepsThePreviousOne) {
    StartWithCard();
    ASSERT_TRUE(client_.Send(Frame(emulator::kInsert, std::string(34, '\x3C'))));
    ASSERT_TRUE(WaitForCount("channel: emulator disconnected.", 1));
    EXPECT_EQ(1u, Count("Card INSERTED.")) << "the illegal ATR is never reported as a card";
}

}  // namespace
}  // namespace drivertest
