// Card tracking: the reader state under the wait lock, and the presence
// requests parked in the two manual queues.

#include <atomic>
#include <thread>
#include <vector>

#include "ChannelFixture.h"

namespace drivertest {
namespace {

// Tests that start with AddOnly skip the hardware preparation, so the card changes there come from
// the test's own calls to OnCardChange. Tests that start with StartDevice go through prepare and
// release as well.
class CardTrackingTest : public ChannelTest {
protected:
    // A failed ASSERT returns from this helper only; the calling test runs on with a null device_.
    void AddOnly() {
        device_ = AddDevice(*key_);
        ASSERT_NE(nullptr, device_);
    }
    // A presence request parked in the queue as the I/O controls park it.
    std::shared_ptr<wdfhost::Request> Park(WDFQUEUE queue, ULONG code) {
        auto request = host_->CreateRequest(code, std::string(), 0);
        EXPECT_EQ(STATUS_SUCCESS, WdfRequestForwardToIoQueue(request->Handle(), queue));
        return request;
    }
    // Both fields are written in one hold of the lock, so code that takes the lock never sees the
    // new state with the old protocol. The null time-out makes the acquire wait without limit.
    void SetStateAndProtocol(ULONG state, ULONG protocol) {
        PMVN_DEVICE_CONTEXT context = Context(device_);
        WdfWaitLockAcquire(context->lock, nullptr);
        context->state = state;
        context->protocol = protocol;
        WdfWaitLockRelease(context->lock);
    }
};

TEST_F(CardTrackingTest, CardChangeSetsStateAndClearsTheProtocol) {
    AddOnly();
    struct Row {
        BOOLEAN present;
        ULONG state;
        const char* line;
    };
    // Each change comes twice in a row: a repeated report must set the state, clear the protocol
    // and log its line just as the first one does.
    const Row rows[] = {{TRUE, SCARD_SWALLOWED, "Card INSERTED."},
                        {TRUE, SCARD_SWALLOWED, "Card INSERTED."},
                        {FALSE, SCARD_ABSENT, "Card REMOVED."},
                        {FALSE, SCARD_ABSENT, "Card REMOVED."}};
    std::size_t lines = log_->Lines().size();
    for (const Row& row : rows) {
        // Neither value is one that a row expects, so a row cannot pass on what the row before it
        // left behind.
        SetStateAndProtocol(SCARD_SPECIFIC, SCARD_PROTOCOL_T1);
        OnCardChange(device_, row.present);
        EXPECT_EQ(row.state, GetCardState(Context(device_)));
        EXPECT_EQ(0u, Context(device_)->protocol);
        const std::vector<LogLine> all = log_->Lines();
        // Exactly one new line for each change is what makes back() the line of this very change.
        ASSERT_EQ(lines + 1, all.size());
        EXPECT_EQ("INFO", all.back().level);
        EXPECT_EQ(row.line, all.back().message);
        lines = all.size();
    }
}

TEST_F(CardTrackingTest, InsertionCompletesEveryParkedPresentRequestAndOnlyThose) {
    AddOnly();
    PMVN_DEVICE_CONTEXT context = Context(device_);
    auto first = Park(context->presentQueue, IOCTL_SMARTCARD_IS_PRESENT);
    auto second = Park(context->presentQueue, IOCTL_SMARTCARD_IS_PRESENT);
    auto absent = Park(context->absentQueue, IOCTL_SMARTCARD_IS_ABSENT);

    OnCardChange(device_, TRUE);
    for (const auto& request : {first, second}) {
        ASSERT_TRUE(request->Completed());
        EXPECT_EQ(STATUS_SUCCESS, request->Status());
        EXPECT_EQ(0u, request->Information());
    }
    EXPECT_FALSE(absent->Completed());
    EXPECT_EQ(1u, host_->ParkedCount(context->absentQueue));
    EXPECT_EQ(static_cast<ULONG>(SCARD_SWALLOWED), GetCardState(context));

    // An insertion while a card is present empties the queue again.
    auto third = Park(context->presentQueue, IOCTL_SMARTCARD_IS_PRESENT);
    OnCardChange(device_, TRUE);
    EXPECT_TRUE(third->Completed());

    // The removal serves the other queue: the absent request that two insertions left alone ends
    // now.
    OnCardChange(device_, FALSE);
    ASSERT_TRUE(absent->Completed());
    EXPECT_EQ(STATUS_SUCCESS, absent->Status());
    EXPECT_EQ(0u, host_->ParkedCount(context->absentQueue));
    // Two requests from the first insertion, one from the second and one from the removal make 4;
    // a request completed twice would raise the count.
    EXPECT_EQ(4u, host_->Completions().size());
}

TEST_F(CardTrackingTest, ReleasePurgesWhatIsStillParked) {
    StartDevice();
    PMVN_DEVICE_CONTEXT context = Context(device_);
    auto present = Park(context->presentQueue, IOCTL_SMARTCARD_IS_PRESENT);
    auto absent = Park(context->absentQueue, IOCTL_SMARTCARD_IS_ABSENT);
    // No client has connected, so no card change ends either wait first and the purge cancels
    // both.
    EXPECT_EQ(STATUS_SUCCESS, host_->ReleaseHardware(device_));
    for (const auto& request : {present, absent}) {
        ASSERT_TRUE(request->Completed());
        EXPECT_EQ(STATUS_CANCELLED, request->Status());
    }
    EXPECT_EQ(0u, host_->ParkedCount(context->presentQueue));
    EXPECT_EQ(0u, host_->ParkedCount(context->absentQueue));
    EXPECT_TRUE(log_->Has("INFO", "Device released."));
}

TEST_F(CardTrackingTest, ReleaseWithACardCompletesTheAbsentWaitBeforeThePurge) {
    StartDevice();
    emulator::EmulatorClient client;
    ConnectClient(client);
    ASSERT_TRUE(client.Insert(kStubLikeAtr));
    ASSERT_TRUE(WaitForPresent(true));
    PMVN_DEVICE_CONTEXT context = Context(device_);
    auto absent = Park(context->absentQueue, IOCTL_SMARTCARD_IS_ABSENT);
    auto present = Park(context->presentQueue, IOCTL_SMARTCARD_IS_PRESENT);
    EXPECT_EQ(STATUS_SUCCESS, host_->ReleaseHardware(device_));
    ASSERT_TRUE(absent->Completed());
    // The two statuses tell the paths apart: success comes from the removal that the release
    // reports, cancelled from the purge of what is still parked.
    EXPECT_EQ(STATUS_SUCCESS, absent->Status());
    ASSERT_TRUE(present->Completed());
    EXPECT_EQ(STATUS_CANCELLED, present->Status());
    const std::vector<wdfhost::Completion> completions = host_->Completions();
    ASSERT_EQ(2u, completions.size());
    // The order is part of the rule. If the purge ran first, the absent request would end as
    // cancelled although the card did go.
    EXPECT_EQ(absent->Handle(), completions[0].request);
    const int removed = log_->IndexOf("Card REMOVED.");
    // IndexOf gives -1 for a missing line, which would pass the comparison below, so presence is
    // checked first.
    ASSERT_GE(removed, 0);
    EXPECT_LT(removed, log_->IndexOf("Device released."));
    EXPECT_EQ(static_cast<ULONG>(SCARD_ABSENT), GetCardState(context));
}

TEST_F(CardTrackingTest, ParallelChangesAndParkingCompleteEveryRequestExactlyOnce) {
    AddOnly();
    PMVN_DEVICE_CONTEXT context = Context(device_);
    std::atomic<bool> stop{false};
    std::vector<std::thread> togglers;
    for (int t = 0; t < 3; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        togglers.emplace_back([&, t] {
            // The offset t puts the threads out of step: threads 0 and 2 begin with a removal,
            // thread 1 with an insertion.
            for (int i = 0; !stop; ++i) OnCardChange(device_, ((i + t) & 1) != 0);
        });
    }
    std::vector<std::shared_ptr<wdfhost::Request>> parked;
    for (int i = 0; i < 200; ++i) {
        // Odd rounds wait for a card and even rounds for its absence, which gives 100 requests in
        // each queue.
        const bool present = (i & 1) != 0;
        parked.push_back(Park(present ? context->presentQueue : context->absentQueue,
                              present ? IOCTL_SMARTCARD_IS_PRESENT : IOCTL_SMARTCARD_IS_ABSENT));
    }
    stop = true;
    for (std::thread& t : togglers) t.join();
    // A request parked after the last matching toggle is still waiting here. With the threads
    // joined, one insertion and one removal empty both queues for good.
    OnCardChange(device_, TRUE);
    OnCardChange(device_, FALSE);
    for (const auto& request : parked) {
        ASSERT_TRUE(request->Completed());
        EXPECT_EQ(STATUS_SUCCESS, request->Status());
    }
    // The loop above shows that each request completed at least once; equal totals, 200 and 200,
    // show that none completed twice.
    EXPECT_EQ(parked.size(), host_->Completions().size());
}

}  // namespace
}  // namespace drivertest
