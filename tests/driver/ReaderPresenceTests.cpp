// Card presence requests of the built Morvane.dll: answered at once or
// parked until the card comes or goes, completed by the change, cancelled by
// their sender or by the release of the device; and requests from several
// threads while the emulator inserts and removes the card.

#include "ReaderDllFixture.h"

#include <atomic>
#include <thread>
#include <vector>

namespace readertest {
namespace {

class PresenceTest : public ReaderDllTest {
protected:
    // The device's queues in creation order: default, present, absent.
    WDFQUEUE PresentQueue(WDFDEVICE device) const { return host_->Queues(device).at(1); }
    WDFQUEUE AbsentQueue(WDFDEVICE device) const { return host_->Queues(device).at(2); }

    // Waits until `count` requests are parked in the queue.
    bool WaitParked(WDFQUEUE queue, size_t count) const {
        const ULONGLONG deadline = GetTickCount64() + kHangMs;
        while (host_->ParkedCount(queue) != count) {
            if (GetTickCount64() >= deadline) return false;
            Sleep(5);
        }
        return true;
    }
};

TEST_F(PresenceTest, TheStubCardIsPresentFromStartToStop) {
    const WDFDEVICE device = StartStubDevice();
    const Answer present = Io(device, IOCTL_SMARTCARD_IS_PRESENT, "", 0);
    EXPECT_EQ(STATUS_SUCCESS, present.status);
    EXPECT_EQ(0u, present.information);
    EXPECT_EQ(0u, host_->ParkedCount(PresentQueue(device)));

    const auto absent = Send(device, IOCTL_SMARTCARD_IS_ABSENT, "", 0);
    ASSERT_TRUE(WaitParked(AbsentQueue(device), 1));
    EXPECT_FALSE(absent->Completed());
    // The stop reports the card removed, which completes the request before
    // the queues are purged.
    ASSERT_EQ(STATUS_SUCCESS, host_->ReleaseHardware(device));
    ASSERT_TRUE(absent->Completed());
    EXPECT_EQ(STATUS_SUCCESS, absent->Status());
    EXPECT_EQ(0u, absent->Information());
}

TEST_F(PresenceTest, ParkedRequestsCompleteWhenTheCardComesAndGoes) {
    const WDFDEVICE device = StartEmulatorDevice();
    EXPECT_EQ(STATUS_SUCCESS, Io(device, IOCTL_SMARTCARD_IS_ABSENT, "", 0).status) << "no card: at once";
    const auto first = Send(device, IOCTL_SMARTCARD_IS_PRESENT, "", 0);
    const auto second = Send(device, IOCTL_SMARTCARD_IS_PRESENT, "", 0);
    ASSERT_TRUE(WaitParked(PresentQueue(device), 2));

    ASSERT_TRUE(emulator_.Connect(kHangMs));
    ASSERT_TRUE(emulator_.Insert(StubAtrBytes()));
    for (const auto& request : {first, second}) {
        ASSERT_TRUE(request->WaitCompleted(kHangMs));
        EXPECT_EQ(STATUS_SUCCESS, request->Status());
        EXPECT_EQ(0u, request->Information());
    }
    EXPECT_EQ(static_cast<ULONG>(SCARD_SWALLOWED), State(device));

    const auto gone = Send(device, IOCTL_SMARTCARD_IS_ABSENT, "", 0);
    ASSERT_TRUE(WaitParked(AbsentQueue(device), 1));
    ASSERT_TRUE(emulator_.Remove());
    ASSERT_TRUE(gone->WaitCompleted(kHangMs));
    EXPECT_EQ(STATUS_SUCCESS, gone->Status());
    EXPECT_EQ(static_cast<ULONG>(SCARD_ABSENT), State(device));
}

TEST_F(PresenceTest, TheReleaseCancelsWhatWaitsForACardThatNeverCame) {
    const WDFDEVICE device = StartEmulatorDevice();
    const auto waiting = Send(device, IOCTL_SMARTCARD_IS_PRESENT, "", 0);
    ASSERT_TRUE(WaitParked(PresentQueue(device), 1));
    ASSERT_EQ(STATUS_SUCCESS, host_->ReleaseHardware(device));
    ASSERT_TRUE(waiting->Completed());
    EXPECT_EQ(STATUS_CANCELLED, waiting->Status());
}

TEST_F(PresenceTest, ASenderCancelsItsOwnParkedRequest) {
    const WDFDEVICE device = StartEmulatorDevice();
    const auto waiting = Send(device, IOCTL_SMARTCARD_IS_PRESENT, "", 0);
    ASSERT_TRUE(WaitParked(PresentQueue(device), 1));
    ASSERT_TRUE(host_->CancelRequest(waiting));
    ASSERT_TRUE(waiting->Completed());
    EXPECT_EQ(STATUS_CANCELLED, waiting->Status());
    // The card that comes later finds nothing left to complete.
    ConnectAndInsert(device, StubAtrBytes());
    EXPECT_EQ(0u, host_->ParkedCount(PresentQueue(device)));
}

TEST_F(PresenceTest, AFailedParkingIsCompletedWithItsStatusAndRecorded) {
    const WDFDEVICE device = StartEmulatorDevice();
    host_->FailCall(wdfhost::Call::WdfRequestForwardToIoQueue, STATUS_INSUFFICIENT_RESOURCES);
    const Answer answer = Io(device, IOCTL_SMARTCARD_IS_PRESENT, "", 0);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, answer.status);
    EXPECT_EQ(0u, answer.information);
    EXPECT_EQ(static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES), LastError(device));
    EXPECT_TRUE(log_->Has("WARN", "card tracking: forward to queue failed 0xC000009A"));
}

// A request sent while the card changes must either see the change or be
// completed by it: none is left parked waiting for a change that already
// happened. Each round sends the request and makes the change at about the
// same moment, so the test of the card and the parking fall on either side
// of the change in different rounds.
TEST_F(PresenceTest, NoRequestWaitsForAChangeThatAlreadyHappened) {
    const WDFDEVICE device = StartEmulatorDevice();
    ASSERT_TRUE(emulator_.Connect(kHangMs));
    for (int round = 0; round < 150; ++round) {
        const auto present = Send(device, IOCTL_SMARTCARD_IS_PRESENT, "", 0);
        ASSERT_TRUE(emulator_.Insert(StubAtrBytes()));
        ASSERT_TRUE(present->WaitCompleted(kHangMs)) << "IS_PRESENT left waiting in round " << round;
        ASSERT_EQ(STATUS_SUCCESS, present->Status());

        const auto absent = Send(device, IOCTL_SMARTCARD_IS_ABSENT, "", 0);
        ASSERT_TRUE(emulator_.Remove());
        ASSERT_TRUE(absent->WaitCompleted(kHangMs)) << "IS_ABSENT left waiting in round " << round;
        ASSERT_EQ(STATUS_SUCCESS, absent->Status());
    }
}

// Bounded stress on the parallel default queue: four threads send a mix of
// requests while the emulator inserts and removes the card and answers every
// card operation. Every request is completed exactly once (the host records
// a second completion as a fault), none hangs, and the release completes or
// cancels what still waits.
TEST_F(PresenceTest, ParallelRequestsWhileTheCardComesAndGoes) {
    const WDFDEVICE device = StartEmulatorDevice();
    emulator_.SetScript([](const emulator::Received& request) {
        return request.type() == emulator::kTransmit ? emulator::Data(Bytes({0x90, 0x00})) : emulator::Ok();
    });
    ASSERT_TRUE(emulator_.Connect(kHangMs));

    std::atomic<bool> sending{true};
    std::thread changer([this, &sending] {
        while (sending) {
            emulator_.Insert(StubAtrBytes());
            Sleep(1);
            emulator_.Remove();
            Sleep(1);
        }
    });

    constexpr int kThreads = 4;
    constexpr int kRequestsEach = 150;
    std::vector<std::vector<std::shared_ptr<wdfhost::Request>>> sent(kThreads);
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([this, device, t, &sent] {
            for (int i = 0; i < kRequestsEach; ++i) {
                std::shared_ptr<wdfhost::Request> request;
                switch ((i + t) % 6) {
                    case 0: request = Send(device, IOCTL_SMARTCARD_IS_PRESENT, "", 0); break;
                    case 1: request = Send(device, IOCTL_SMARTCARD_IS_ABSENT, "", 0); break;
                    case 2:
                        request = Send(device, IOCTL_SMARTCARD_TRANSMIT,
                                       IoHeader(2, 8) + Bytes({0x00, 0xA4, 0x04, 0x00}), 266);
                        break;
                    case 3: request = Send(device, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 33); break;
                    case 4: request = Send(device, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(3), 4); break;
                    default:
                        request = Send(device, IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_ATR_STRING), 33);
                        break;
                }
                sent[t].push_back(request);
                // Card operations finish on their own; a presence request may
                // wait for the next change.
                if ((i + t) % 6 >= 2) EXPECT_TRUE(request->WaitCompleted(kHangMs)) << "hung request";
            }
        });
    }
    for (std::thread& sender : senders) sender.join();
    sending = false;
    changer.join();

    host_->RemoveDevice(device);
    size_t total = 0;
    for (const auto& requests : sent) {
        for (const auto& request : requests) {
            ++total;
            EXPECT_TRUE(request->Completed());
            const NTSTATUS status = request->Status();
            EXPECT_TRUE(NT_SUCCESS(status) || status == STATUS_CANCELLED || status == STATUS_NO_MEDIA_IN_DEVICE ||
                        status == static_cast<NTSTATUS>(0xC000009D) || status == STATUS_BUFFER_TOO_SMALL)
                << std::hex << status;
        }
    }
    // Every request sent was completed once and only once.
    size_t ioControls = 0;
    for (const wdfhost::Completion& completion : host_->Completions()) {
        if (completion.ioControlCode >> 16 == 0x31) ++ioControls;
    }
    EXPECT_EQ(total, ioControls);
}

}  // namespace
}  // namespace readertest
