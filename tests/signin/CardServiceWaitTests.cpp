// How the control pipe client waits for its write and the bytes of a reply:
// what is left of the read time-out each command passes, and what happens to
// a read or a write that timed out. Waiting minutes for a time-out to run out
// is no test, so the client's reads, writes and waits are recorded
// (ReplyReadRecorder.h).

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "AmbrelStandin.h"
#include "Arming.h"
#include "CardService.h"
#include "FidoStepFixture.h"
#include "KeyTouch.h"
#include "ReplyReadRecorder.h"

namespace {

using namespace fidotest;

class CardServiceWaitTest : public FidoStepTest {
protected:
    void SetUp() override {
        FidoStepTest::SetUp();
        replyread::WatchThisThread();
    }
    void TearDown() override {
        replyread::StopWatching();
        FidoStepTest::TearDown();
    }

    // Sends a request far larger than the pipe's buffers, so that its write
    // has to wait until the card service reads it, to a card service that
    // answers with answer; the exchange must end unanswered. Gives the tick
    // count taken before the exchange began.
    ULONGLONG SendLargeRequestUnanswered(ambrel::Answer answer, DWORD readTimeoutMs) {
        ambrel_.Queue(std::move(answer));
        std::string request =
            "{\"cmd\":\"status\",\"pad\":\"" + std::string(300000, 'p') + "\"}\n";
        std::string reply;
        std::wstring error;
        const ULONGLONG callStart = GetTickCount64();
        const HRESULT hr = CardServiceTransact(request, reply, readTimeoutMs, error);
        replyread::StopWatching();
        ambrel_.Stop();
        EXPECT_EQ(E_FAIL, hr);
        EXPECT_EQ(L"the card service did not respond", error);
        return callStart;
    }
};

// The card service answers only once the client has started its first read
// of the reply, so that read is left pending and waited for; then it pauses
// before the first byte and between all others, so that every read waits and
// time passes between the reads.
ambrel::AmbrelStandin::Script TrickleOnceTheClientReads(std::string json) {
    return [json](const std::string&) {
        WaitForSingleObject(replyread::ClientReads(), 30000);
        ambrel::Answer answer = ambrel::SlowLine(json, 10);
        answer.firstByteDelayMs = 100;
        return answer;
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

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class ReadTimeoutTest : public CardServiceWaitTest,
                        public ::testing::WithParamInterface<TimeoutCase> {};

// A reply that trickles in within the time-out is still read whole; each
// wait for its next byte gets only what is left of the command's time-out.
TEST_P(ReadTimeoutTest, EachWaitGetsWhatIsLeftOfTheCommandsTimeOut) {
    const TimeoutCase& c = GetParam();
    ambrel_.SetScript(TrickleOnceTheClientReads(c.reply));
    std::wstring error;
    const ULONGLONG start = GetTickCount64();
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
    replyread::StopWatching();

    ASSERT_EQ(1u, ambrel_.Requests().size());
    EXPECT_EQ(c.command, CommandOf(ambrel_.Requests()[0]));
    EXPECT_EQ(std::string::npos, NewLogText().find("ambrelctl: no/incomplete response"))
        << "the reply came whole within the time-out";
    EXPECT_TRUE(replyread::WaitsGetWhatIsLeftOf(c.timeoutMs, start));
    EXPECT_GT(replyread::WaitedReadSpan(), 0u) << "the trickle took no time";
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

using replyread::IoEvent;

size_t FirstOf(const std::vector<IoEvent>& events, IoEvent::Kind kind, size_t from = 0) {
    size_t i = from;
    while (i < events.size() && events[i].kind != kind) ++i;
    return i;
}

size_t LastOf(const std::vector<IoEvent>& events, IoEvent::Kind kind) {
    size_t last = events.size();
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].kind == kind) last = i;
    return last;
}

// From the exchange's last operation of kind to its end: the wait for it ran
// out, its own record was cancelled, and the cancelled operation was awaited
// before the client left its buffer and record.
void ExpectTimedOutThenCancelledAndAwaited(const std::vector<IoEvent>& events, IoEvent::Kind kind,
                                           const std::string& what) {
    const size_t last = LastOf(events, kind);
    ASSERT_LT(last, events.size()) << "no " << what;
    const std::vector<IoEvent> tail(events.begin() + last, events.end());
    const IoEvent& start = tail[0];

    ASSERT_EQ(4u, tail.size()) << "expected the " << what
                               << ", its wait, the cancel and the awaited result";
    EXPECT_EQ(IoEvent::Wait, tail[1].kind);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), tail[1].answer);

    EXPECT_EQ(IoEvent::Cancel, tail[2].kind);
    EXPECT_EQ(start.handle, tail[2].handle);
    EXPECT_EQ(start.overlapped, tail[2].overlapped)
        << "not the " << what << "'s own record was cancelled";

    const IoEvent& result = tail[3];
    EXPECT_EQ(IoEvent::Result, result.kind);
    EXPECT_EQ(start.handle, result.handle);
    EXPECT_EQ(start.overlapped, result.overlapped) << "another record was awaited";
    EXPECT_EQ(static_cast<DWORD>(TRUE), result.value)
        << "the cancelled " << what << " was not awaited";
    EXPECT_FALSE(result.stillPending);
    EXPECT_EQ(static_cast<DWORD>(FALSE), result.answer);
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), result.error);
}

// A read that timed out is still the system's until it completes: it is
// cancelled and then awaited, so that nothing writes into the byte buffer or
// the overlapped record after the client has left their stack frame.
TEST_F(CardServiceWaitTest, TimedOutReadIsCancelledAndAwaitedBeforeItsRecordIsLeft) {
    ambrel_.Queue(ambrel::Silent());
    std::string request = "{\"cmd\":\"status\"}\n";
    std::string reply;
    std::wstring error;
    const ULONGLONG callStart = GetTickCount64();
    const HRESULT hr = CardServiceTransact(request, reply, 300, error);
    replyread::StopWatching();

    EXPECT_EQ(E_FAIL, hr);
    EXPECT_EQ(L"the card service did not respond", error);
    EXPECT_TRUE(replyread::WaitsGetWhatIsLeftOf(300, callStart));

    ExpectTimedOutThenCancelledAndAwaited(replyread::Events(), IoEvent::Read, "read");
}

// The write and the reply share one deadline, taken just before the write: a
// card service that takes its time to read the request leaves the wait for
// the reply only what is left.
TEST_F(CardServiceWaitTest, TheReplyGetsOnlyWhatTheWriteLeftOfTheTimeOut) {
    constexpr DWORD kReadTimeoutMs = 5000;
    constexpr DWORD kReadsAfterMs = 1000;
    ambrel::Answer late = ambrel::Silent();
    late.requestDelayMs = kReadsAfterMs;
    const ULONGLONG callStart = SendLargeRequestUnanswered(late, kReadTimeoutMs);
    EXPECT_EQ(1u, ambrel_.Requests().size()) << "the request was not read whole";

    const std::vector<IoEvent> events = replyread::Events();
    const size_t write = FirstOf(events, IoEvent::Write);
    const size_t read = FirstOf(events, IoEvent::Read, write);
    const size_t wait = FirstOf(events, IoEvent::Wait, read);
    ASSERT_LT(wait, events.size()) << "no write, then a read of the reply that was waited for";
    EXPECT_GE(events[read].tick - callStart, kReadsAfterMs) << "the write did not wait";
    const ULONGLONG writeToRead = events[read].tick - events[write].tick;
    const ULONGLONG leftAtTheRead = kReadTimeoutMs - std::min<ULONGLONG>(kReadTimeoutMs, writeToRead);
    EXPECT_LE(events[wait].value, leftAtTheRead)
        << "the reply's wait got more than what the write left of the time-out";
    EXPECT_TRUE(replyread::WaitsGetWhatIsLeftOf(kReadTimeoutMs, callStart));
}

// A write that the card service never takes is the system's until it
// completes too: it is given what is left of the time-out, then cancelled
// and awaited on its own record, so that nothing reads the request's buffer
// or writes the record once the client has zeroed and left them; and no
// reply is waited for after it.
TEST_F(CardServiceWaitTest, TimedOutWriteIsCancelledAndAwaitedBeforeItsBufferIsLeft) {
    constexpr DWORD kReadTimeoutMs = 300;
    const ULONGLONG callStart =
        SendLargeRequestUnanswered(ambrel::NeverReads(30000), kReadTimeoutMs);
    const std::vector<IoEvent> events = replyread::Events();
    EXPECT_EQ(events.size(), FirstOf(events, IoEvent::Read))
        << "a reply was read after the write timed out";
    ExpectTimedOutThenCancelledAndAwaited(events, IoEvent::Write, "write");
    const size_t wait = LastOf(events, IoEvent::Write) + 1;
    ASSERT_LT(wait, events.size());
    EXPECT_LE(events[wait].value, kReadTimeoutMs);
    EXPECT_GE(events[wait].value + (events[wait].tick - callStart), kReadTimeoutMs)
        << "the write's wait was given less than what was left of the time-out";
}

}  // namespace
