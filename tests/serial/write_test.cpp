// KVZ_Write: the fast path, the pending write, its time-out and its ends,
// the size limits, the settle time after a reset and the refusal during a
// line-rate switch.
#include <atomic>
#include <future>
#include <thread>

#include "btcard/vendor_codes.h"
#include "device/device_context.h"
#include "engine/interrupt_exclusion.h"
#include "engine/line_rate.h"
#include "platform/constants.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "tests/common/pause_hold.h"
#include "tests/serial/allocation_count.h"
#include "tests/serial/serial_port_world.h"

namespace serial_test {
namespace {

constexpr milliseconds kDrainTime(15000);  // far more than 8 KiB take at 57600

using plat::PausePoint;
using test_support::PauseHold;
using Writing = OpenSerialPort;

TEST_F(Writing, IdleEngineTakesTheWholeWriteAtOnce) {
    const Bytes bytes = Sequence(100);
    EXPECT_EQ(Write(bytes.data(), 100), 100u);
    ASSERT_TRUE(link_.WaitForBytesToModule(100, kDrainTime));
    EXPECT_EQ(link_.ToModule(), bytes);
}

TEST_F(Writing, ExactlyAFullRingIsTakenAtOnce) {
    const Bytes bytes = Sequence(4096);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Write(bytes.data(), 4096), 4096u);
    EXPECT_LT(MillisecondsSince(start), 650) << "4096 bytes take 710 ms on the wire: the write did not wait for them";
    ASSERT_TRUE(link_.WaitForBytesToModule(4096, kDrainTime));
    EXPECT_EQ(link_.ToModule(), bytes);
}

// The write copies the caller's bytes once, straight into the device's own
// buffer, and allocates nothing: full-ring writes (far over any record) on
// the fast path, which the pending write shares up to its wait. The card
// model's register trace, which grows on the writer's thread, is off.
TEST_F(Writing, FullRingWritesAllocateNothing) {
    world_->GetSocket(0).Trace().SetEnabled(false);
    for (uint8_t round = 0; round < 3; ++round) {
        const Bytes bytes = Sequence(4096, round);
        size_t allocations = 0;
        {
            ThreadAllocationCount count;
            ASSERT_EQ(Write(bytes.data(), 4096), 4096u);
            allocations = count.Count();
            if (allocations != 0) count.PrintStacks();
        }
        EXPECT_EQ(allocations, 0u) << "write " << int{round};
        ASSERT_TRUE(WaitForSendQueueEmpty());
    }
    ASSERT_TRUE(link_.WaitForBytesToModule(3 * 4096, kDrainTime));
}

// A write that finds the interrupt service inside the exclusion waits for
// it to end; that wait allocates nothing either. The service is held until
// the writer waits for it.
TEST_F(Writing, WriteThatWaitsForTheInterruptServiceAllocatesNothing) {
    world_->GetSocket(0).Trace().SetEnabled(false);
    const Bytes bytes = Sequence(4096);
    PauseHold hold(PausePoint::InterruptServiceBegun);
    SendFromModule(Sequence(5, 0x04));
    ASSERT_TRUE(hold.AwaitHeld());
    std::atomic<bool> writerWaited{false};
    std::thread releaser([&] {
        writerWaited = PollUntil(kDrainTime,
                                 [&] { return plat::host::WaitingThreadsOn(Context()->exclusion.serviceEnded) > 0; });
        hold.Release();
    });
    uint32_t written = 0;
    size_t allocations = 0;
    {
        ThreadAllocationCount count;
        written = Write(bytes.data(), 4096);
        allocations = count.Count();
        if (allocations != 0) count.PrintStacks();
    }
    releaser.join();
    EXPECT_TRUE(writerWaited) << "the write did not wait for the service";
    EXPECT_EQ(written, 4096u);
    EXPECT_EQ(allocations, 0u);
    ASSERT_TRUE(link_.WaitForBytesToModule(4096, kDrainTime));
    EXPECT_EQ(link_.ToModule(), bytes);
}

TEST_F(Writing, MoreThanARingIsRefused) {
    const Bytes bytes = Sequence(4097);
    EXPECT_EQ(Write(bytes.data(), 4097), kWriteFailed);
    EXPECT_EQ(CommStatus().ComStat.cbOutQue, 0u);
}

TEST_F(Writing, ZeroBytesClearTxEmptyAndStartAnEmptyTransfer) {
    SetWaitMask(plat::EV_TXEMPTY);
    const Bytes bytes = Sequence(10);
    ASSERT_EQ(Write(bytes.data(), 10), 10u);
    ASSERT_TRUE(PollUntil(kDrainTime, [&] { return (PendingEvents() & plat::EV_TXEMPTY) != 0; }));
    const uint64_t buffersBefore = card_->Counters().buffersSent;
    EXPECT_EQ(Write(nullptr, 0), 0u);
    EXPECT_EQ(PendingEvents() & plat::EV_TXEMPTY, 0u);
    EXPECT_TRUE(card_->WaitFor([&](const sim::CardState& s) { return s.counters.buffersSent > buffersBefore; },
                               milliseconds(5000)))
        << "no empty hardware transfer was started";
}

TEST_F(Writing, SecondWriteWaitsAndIsRefilledWhenTheRingDrains) {
    const Bytes first = Sequence(4096, 0);
    const Bytes second = Sequence(3000, 100);
    ASSERT_EQ(Write(first.data(), 4096), 4096u);
    EXPECT_EQ(Write(second.data(), 3000), 3000u);
    ASSERT_TRUE(link_.WaitForBytesToModule(7096, kDrainTime));
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(link_.ToModule(), expected);
}

TEST_F(Writing, TimedOutWriteReturnsFailureAndIsNeverSent) {
    SetTimeouts(plat::COMMTIMEOUTS{5, 0, 100, 0, 50});
    const Bytes first = Sequence(4096, 0);
    const Bytes late = Sequence(500, 7);
    ASSERT_EQ(Write(first.data(), 4096), 4096u);
    EXPECT_EQ(Write(late.data(), 500), kWriteFailed);
    ASSERT_TRUE(WaitForSendQueueEmpty());
    ASSERT_TRUE(link_.WaitForBytesToModule(first.size(), kDrainTime));
    ASSERT_TRUE(card_->WaitForLinkIdle(kDrainTime));
    EXPECT_EQ(link_.ToModule().size(), first.size()) << "bytes of the timed-out write went out";
    EXPECT_EQ(link_.ToModule(), first);

    const Bytes after = Sequence(20, 50);
    EXPECT_EQ(Write(after.data(), 20), 20u) << "a write after the time-out is refused";
}

TEST_F(Writing, ThirdWriteWhileOneWaitsIsRefusedAtOnce) {
    const Bytes first = Sequence(4096, 0);
    const Bytes second = Sequence(1000, 1);
    const Bytes third = Sequence(10, 2);
    ASSERT_EQ(Write(first.data(), 4096), 4096u);
    std::future<uint32_t> waiting = std::async(std::launch::async, [&] { return Write(second.data(), 1000); });
    ASSERT_TRUE(PollUntil(milliseconds(5000), [&] {
        plat::EnterCriticalSection(&Context()->sendLock);
        const uint32_t pending = Context()->pendingWriteLength;
        plat::LeaveCriticalSection(&Context()->sendLock);
        return pending != 0;
    }));
    EXPECT_EQ(Write(third.data(), 10), kWriteFailed);
    EXPECT_EQ(waiting.get(), 1000u);
    ASSERT_TRUE(link_.WaitForBytesToModule(5096, kDrainTime));
    ASSERT_TRUE(card_->WaitForLinkIdle(kDrainTime));
    EXPECT_EQ(link_.ToModule().size(), 5096u);
}

// Two writers race for the one pending slot: exactly one of them gets it,
// the other is refused, and no byte of the two is mixed or lost.
TEST_F(Writing, TwoWritersAtOnceNeverShareThePendingWrite) {
    const Bytes first = Sequence(4096, 0);
    const Bytes a(1000, 0xAA);
    const Bytes b(1000, 0xBB);
    ASSERT_EQ(Write(first.data(), 4096), 4096u);
    std::atomic<bool> go{false};
    auto writer = [&](const Bytes& bytes) {
        while (!go) std::this_thread::yield();
        return Write(bytes.data(), 1000);
    };
    std::future<uint32_t> writerA = std::async(std::launch::async, writer, std::cref(a));
    std::future<uint32_t> writerB = std::async(std::launch::async, writer, std::cref(b));
    go = true;
    const uint32_t resultA = writerA.get();
    const uint32_t resultB = writerB.get();
    ASSERT_TRUE((resultA == 1000u && resultB == kWriteFailed) || (resultA == kWriteFailed && resultB == 1000u))
        << resultA << " " << resultB;
    ASSERT_TRUE(link_.WaitForBytesToModule(5096, kDrainTime));
    ASSERT_TRUE(card_->WaitForLinkIdle(kDrainTime));
    Bytes expected = first;
    const Bytes& winner = resultA == 1000u ? a : b;
    expected.insert(expected.end(), winner.begin(), winner.end());
    EXPECT_EQ(link_.ToModule(), expected);
}

TEST_F(Writing, EricssonCardRefusesWritesDuringALineRateSwitch) {
    const Bytes bytes = Sequence(10);
    for (uint32_t phase : {kRateCommandQueued, kRateAnswerAwaited}) {
        Context()->baudSwitchPhase = phase;
        EXPECT_EQ(Write(bytes.data(), 10), kWriteFailed) << "phase " << phase;
    }
    Context()->baudSwitchPhase = kNoRateSwitch;
    EXPECT_EQ(Write(bytes.data(), 10), 10u);
}

class TervaloWriting : public OpenSerialPort {
protected:
    void SetUp() override {
        PortOptions options;
        options.cardType = sim::kTervaloCardType;
        OpenPort(options);
    }
};

TEST_F(TervaloWriting, TervaloCardIsNotRefusedForASwitchPhase) {
    const Bytes bytes = Sequence(10);
    Context()->baudSwitchPhase = kRateCommandQueued;
    EXPECT_EQ(Write(bytes.data(), 10), 10u);
    Context()->baudSwitchPhase = kNoRateSwitch;
}

// A writer left waiting when the transmit engine is stopped under it.
class PendingWriteEnds : public OpenSerialPort {
protected:
    // Fills the ring and leaves a second write waiting (default time-out:
    // 5 000 000 ms).
    std::future<uint32_t> StartPendingWrite() {
        first_ = Sequence(4096, 0);
        pending_ = Sequence(1000, 9);
        EXPECT_EQ(Write(first_.data(), 4096), 4096u);
        // The handle is taken now: the close case ends the port under the writer.
        std::future<uint32_t> waiting = std::async(std::launch::async, [device = device_, open = open_, this] {
            return device->Write(open, pending_.data(), 1000);
        });
        EXPECT_EQ(waiting.wait_for(milliseconds(100)), std::future_status::timeout);
        return waiting;
    }
    Bytes first_;
    Bytes pending_;
};

TEST_F(PendingWriteEnds, CardResetEndsItAsFailed) {
    std::future<uint32_t> waiting = StartPendingWrite();
    ASSERT_TRUE(Ioctl(IOCTL_OSKRA_RESET, nullptr, 0, nullptr, 0));
    ASSERT_EQ(waiting.wait_for(milliseconds(5000)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), kWriteFailed);
    Context()->settled = 1;
    const Bytes after = Sequence(10, 3);
    EXPECT_EQ(Write(after.data(), 10), 10u) << "later writes stay refused";
}

TEST_F(PendingWriteEnds, RemovalEndsItAsFailed) {
    std::future<uint32_t> waiting = StartPendingWrite();
    ASSERT_TRUE(world_->GetSocket(0).RemoveCard());
    ASSERT_EQ(waiting.wait_for(milliseconds(5000)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), kWriteFailed);
}

TEST_F(PendingWriteEnds, CloseEndsItAsFailed) {
    std::future<uint32_t> waiting = StartPendingWrite();
    ClosePort();
    ASSERT_EQ(waiting.wait_for(milliseconds(5000)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), kWriteFailed);
}

// A purge that ends the waiting write reports how much of it entered the
// send queue: none here, since the ring still held the first write.
TEST_F(PendingWriteEnds, TransmitAbortReturnsTheBytesQueuedSoFar) {
    std::future<uint32_t> waiting = StartPendingWrite();
    Purge(plat::PURGE_TXABORT);
    ASSERT_EQ(waiting.wait_for(milliseconds(5000)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 0u);
    ASSERT_TRUE(WaitForSendQueueEmpty());
    ASSERT_TRUE(card_->WaitForLinkIdle(kDrainTime));
    EXPECT_EQ(link_.ToModule(), first_) << "the aborted write's bytes went out";
}

TEST_F(PendingWriteEnds, TransmitClearReturnsTheBytesQueuedSoFar) {
    std::future<uint32_t> waiting = StartPendingWrite();
    Purge(plat::PURGE_TXCLEAR);
    ASSERT_EQ(waiting.wait_for(milliseconds(5000)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 0u);
    EXPECT_EQ(CommStatus().ComStat.cbOutQue, 0u);
    ASSERT_TRUE(card_->WaitForLinkIdle(kDrainTime));
    EXPECT_LT(link_.ToModule().size(), first_.size()) << "the cleared bytes went out";
    const Bytes after = Sequence(10, 3);
    EXPECT_EQ(Write(after.data(), 10), 10u);
}

TEST_F(PendingWriteEnds, WithoutWriteTimeoutsTheWriterWaitsUntilRefilled) {
    SetTimeouts(plat::COMMTIMEOUTS{5, 0, 100, 0, 0});
    std::future<uint32_t> waiting = StartPendingWrite();
    ASSERT_EQ(waiting.wait_for(kDrainTime), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 1000u);
}

// The first write after a card reset: the one case that keeps the wait.
class WritingAfterReset : public OpenSerialPort {
protected:
    void SetUp() override {
        PortOptions options;
        options.settleBeforeFirstWrite = true;
        OpenPort(options);
    }
};

TEST_F(WritingAfterReset, FirstWriteWaitsOutTheSettleTimeAndLaterOnesDoNot) {
    ASSERT_TRUE(Ioctl(IOCTL_OSKRA_RESET, nullptr, 0, nullptr, 0));
    const Clock::time_point reset = Clock::now();
    const Bytes bytes = Sequence(10);
    EXPECT_EQ(Write(bytes.data(), 10), 10u);
    EXPECT_GE(MillisecondsSince(reset), 1400);
    const Clock::time_point second = Clock::now();
    EXPECT_EQ(Write(bytes.data(), 10), 10u);
    EXPECT_LT(MillisecondsSince(second), 1000);
}

}  // namespace
}  // namespace serial_test
