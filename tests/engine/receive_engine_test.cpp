// The receive engine on the card's window: buffer lengths and pages, the
// alternation, the rate answer, drops, RTS flow control, comm events and
// the reader's wake-up.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "device/device_context.h"
#include "engine/comm_events.h"
#include "engine/interrupt_service.h"
#include "engine/line_rate.h"
#include "engine/receive_engine.h"
#include "engine/register_map.h"
#include "platform/constants.h"
#include "platform/platform.h"
#include "support/ring_buffer.h"
#include "tests/driver/driver_world.h"

namespace driver_test {
namespace {

class ReceiveEngine : public MappedCardWindow {
protected:
    void Receive(sim::Card::Buffer buffer, const Bytes& bytes, int lengthByte = -1) {
        card_->InjectReceiveBuffer(buffer, bytes, lengthByte);
        ReceiveHardwareBuffer(Ctx());
    }

    Bytes Queued() {
        RingBuffer* ring = Ctx()->receiveBuffer;
        Bytes bytes(ring->count());
        ring->get(bytes.data(), static_cast<uint32_t>(bytes.size()));
        return bytes;
    }

    // Leaves `free` bytes of room in the receive queue.
    void FillReceiveQueueLeaving(uint32_t free) {
        RingBuffer* ring = Ctx()->receiveBuffer;
        const Bytes filler(ring->free_space() - free, 0x55);
        ring->put(filler.data(), static_cast<uint32_t>(filler.size()));
    }

    uint32_t PendingEvents() {
        plat::EnterCriticalSection(&Ctx()->eventLock);
        const uint32_t events = Ctx()->pendingEvents;
        plat::LeaveCriticalSection(&Ctx()->eventLock);
        return events;
    }
};

struct LengthRow {
    const char* name;
    size_t bytes;    // data bytes the card holds
    int lengthByte;  // what its length byte shows
    size_t stored;
    std::vector<uint8_t> bufferCommands;  // BUF_CTRL writes
};

std::ostream& operator<<(std::ostream& out, const LengthRow& row) { return out << row.name; }

class ReceiveLength : public ReceiveEngine, public ::testing::WithParamInterface<LengthRow> {};

TEST_P(ReceiveLength, ReadsBothPagesAndHandsTheBufferBack) {
    const LengthRow& row = GetParam();
    const Bytes sent = Sequence(row.bytes, 0x01);
    Receive(sim::Card::Buffer::A, sent, row.lengthByte);

    EXPECT_EQ(Queued(), Bytes(sent.begin(), sent.begin() + static_cast<long>(row.stored)));
    EXPECT_EQ(CardSocket().Trace().WritesTo(BUF_CTRL), row.bufferCommands);
    EXPECT_EQ(CardSocket().Trace().WritesTo(INT_STATUS), (std::vector<uint8_t>{INT_RECEIVE_A_FULL}));
    EXPECT_EQ(Ctx()->nextRxSlot, 1);
    EXPECT_FALSE(card_->State().receive[0].handedOver);
    EXPECT_EQ(CardSocket().Violations().Count(), 0u) << CardSocket().Violations().Describe();
}

INSTANTIATE_TEST_SUITE_P(Lengths, ReceiveLength,
                         ::testing::Values(LengthRow{"Empty", 0, 0, 0, {0, 16, 4}},
                                           LengthRow{"FirstPageOnly", 15, 15, 15, {0, 16, 4}},
                                           LengthRow{"BothPages", 31, 31, 31, {0, 16, 4}},
                                           LengthRow{"LengthAbove31", 31, 40, 31, {0, 16, 4}}),
                         [](const ::testing::TestParamInfo<LengthRow>& row) { return std::string(row.param.name); });

TEST_F(ReceiveEngine, EmptyBufferRaisesNothingAndStopsNoFlow) {
    SetCommEventMask(Ctx(), plat::EV_RXCHAR);
    FillReceiveQueueLeaving(10);
    Receive(sim::Card::Buffer::A, {});
    EXPECT_EQ(PendingEvents(), 0u);
    EXPECT_EQ(Ctx()->rxFlowStopped, 0u);
}

TEST_F(ReceiveEngine, BuffersAlternateAThenB) {
    Receive(sim::Card::Buffer::A, {1, 2, 3});
    Receive(sim::Card::Buffer::B, {4, 5});
    Receive(sim::Card::Buffer::A, {6});
    EXPECT_EQ(Queued(), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(Ctx()->nextRxSlot, 1);
    EXPECT_EQ(CardSocket().Trace().WritesTo(INT_STATUS), (std::vector<uint8_t>{4, 8, 4}));
}

TEST_F(ReceiveEngine, BytesBeforeThePacketIndicatorAreDroppedWhileAwaitingSync) {
    Ctx()->awaitingSync = 1;
    Receive(sim::Card::Buffer::A, {0x00, 0x7F, 0x80});
    EXPECT_TRUE(Queued().empty());
    EXPECT_EQ(Ctx()->awaitingSync, 1u);
    Receive(sim::Card::Buffer::B, {0x00, 0x7F, 0x04, 0x0E, 0x00});
    EXPECT_EQ(Queued(), (Bytes{0x04, 0x0E, 0x00}));
    EXPECT_EQ(Ctx()->awaitingSync, 0u);
    Receive(sim::Card::Buffer::A, {0x00, 0x7F});
    EXPECT_EQ(Queued(), (Bytes{0x00, 0x7F})) << "once in sync every byte counts";
}

struct AnswerRow {
    const char* name;
    uint32_t phase;
    Bytes bytes;
    bool swallowed;
};

std::ostream& operator<<(std::ostream& out, const AnswerRow& row) { return out << row.name; }

class RateAnswer : public ReceiveEngine, public ::testing::WithParamInterface<AnswerRow> {};

TEST_P(RateAnswer, IsSwallowedOnlyWhileTheSwitchWaitsForIt) {
    const AnswerRow& row = GetParam();
    SetCommEventMask(Ctx(), plat::EV_RXCHAR);
    Ctx()->baudSwitchPhase = row.phase;
    plat::ResetEvent(Ctx()->baudSwitchEvent);
    Receive(sim::Card::Buffer::A, row.bytes);

    const bool signalled = plat::WaitForSingleObject(Ctx()->baudSwitchEvent, 0) == plat::WAIT_OBJECT_0;
    EXPECT_EQ(signalled, row.swallowed);
    EXPECT_EQ(Queued(), row.swallowed ? Bytes{} : row.bytes);
    EXPECT_EQ(PendingEvents(), plat::EV_RXCHAR) << "raised also for the swallowed answer";
    Ctx()->baudSwitchPhase = kNoRateSwitch;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RateAnswer,
    ::testing::Values(
        AnswerRow{"Expected", kRateAnswerAwaited, {0x04, 0x0E, 0x04, 0x01, 0x09, 0xFC, 0x00}, true},
        AnswerRow{"AnyPacketCount", kRateAnswerAwaited, {0x04, 0x0E, 0x04, 0x08, 0x09, 0xFC, 0x00}, true},
        AnswerRow{"OtherStatus", kRateAnswerAwaited, {0x04, 0x0E, 0x04, 0x01, 0x09, 0xFC, 0x12}, false},
        AnswerRow{"OtherLength", kRateAnswerAwaited, {0x04, 0x0E, 0x04, 0x01, 0x09, 0xFC, 0x00, 0x00}, false},
        AnswerRow{"NotWaiting", kRateCommandQueued, {0x04, 0x0E, 0x04, 0x01, 0x09, 0xFC, 0x00}, false},
        AnswerRow{"Idle", kNoRateSwitch, {0x04, 0x0E, 0x04, 0x01, 0x09, 0xFC, 0x00}, false}),
    [](const ::testing::TestParamInfo<AnswerRow>& row) { return std::string(row.param.name); });

TEST_F(ReceiveEngine, BufferThatDoesNotFitIsDroppedAndEveryLostByteCounted) {
    SetCommEventMask(Ctx(), plat::EV_RXCHAR);
    FillReceiveQueueLeaving(10);
    const uint32_t before = Ctx()->receiveBuffer->count();
    Receive(sim::Card::Buffer::A, Sequence(20));
    EXPECT_EQ(Ctx()->receiveBuffer->count(), before);
    EXPECT_EQ(Ctx()->ringOverflowCount, 1);
    EXPECT_EQ(Ctx()->bytesDropped, 20u);
    EXPECT_EQ(PendingEvents(), 0u) << "no EV_RXCHAR for a dropped buffer";
    EXPECT_EQ(Ctx()->rxFlowStopped, 1u) << "the far side is held off after a drop too";
}

TEST_F(ReceiveEngine, FarSideKeepsSendingWith300BytesFree) {
    FillReceiveQueueLeaving(300);
    Receive(sim::Card::Buffer::A, Sequence(31));
    EXPECT_EQ(Ctx()->receiveBuffer->free_space(), 300u - 31u);
    EXPECT_EQ(Ctx()->rxFlowStopped, 0u);
    EXPECT_EQ(Ctx()->flowStopCount, 0u);
    EXPECT_FALSE(card_->State().rtsOff);
}

TEST_F(ReceiveEngine, FarSideIsStoppedWith256BytesFreeAndResumedByARead) {
    FillReceiveQueueLeaving(256);
    Receive(sim::Card::Buffer::A, Sequence(31));
    EXPECT_EQ(Ctx()->receiveBuffer->free_space(), 256u - 31u);
    EXPECT_EQ(Ctx()->rxFlowStopped, 1u);
    EXPECT_EQ(Ctx()->flowStopCount, 1u);
    EXPECT_TRUE(card_->State().rtsOff);

    ResumeReceiveFlow(Ctx());  // still nearly full
    EXPECT_TRUE(card_->State().rtsOff);

    uint8_t taken[64];
    Ctx()->receiveBuffer->get(taken, sizeof taken);
    ResumeReceiveFlow(Ctx());
    EXPECT_EQ(Ctx()->rxFlowStopped, 0u);
    EXPECT_FALSE(card_->State().rtsOff);
}

TEST_F(ReceiveEngine, HeldRtsIsNotReleasedByTheFlowControl) {
    FillReceiveQueueLeaving(100);
    Receive(sim::Card::Buffer::A, Sequence(5));
    Ctx()->rtsHeldOff = 1;
    Ctx()->receiveBuffer->clear();
    ResumeReceiveFlow(Ctx());
    EXPECT_EQ(Ctx()->rxFlowStopped, 1u);
    EXPECT_TRUE(card_->State().rtsOff);
}

TEST_F(ReceiveEngine, ReaderIsWokenWhenTheCountItWantsIsQueued) {
    plat::ResetEvent(Ctx()->readDataEvent);
    Ctx()->readWanted = 5;
    Receive(sim::Card::Buffer::A, Sequence(3));
    EXPECT_EQ(plat::WaitForSingleObject(Ctx()->readDataEvent, 0), plat::WAIT_TIMEOUT);
    Receive(sim::Card::Buffer::B, Sequence(3));
    EXPECT_EQ(plat::WaitForSingleObject(Ctx()->readDataEvent, 0), plat::WAIT_OBJECT_0);
    Ctx()->readWanted = 0;
}

TEST_F(ReceiveEngine, ReceiveCharacterIsRecordedOnlyWhenTheMaskHasIt) {
    Receive(sim::Card::Buffer::A, Sequence(3));
    EXPECT_EQ(PendingEvents(), 0u);
    SetCommEventMask(Ctx(), plat::EV_RXCHAR);
    Receive(sim::Card::Buffer::B, Sequence(3));
    EXPECT_EQ(PendingEvents(), plat::EV_RXCHAR);
}

TEST_F(ReceiveEngine, EventCharacterSignalsOncePerMatchingByte) {
    SetCommEventMask(Ctx(), plat::EV_RXFLAG);
    Ctx()->dcb.EvtChar = 0x0A;
    // Four threads wait on commEvent; three matching bytes release three.
    constexpr int kWaiters = 4;
    std::atomic<int> waiting{0};
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            ++waiting;
            if (plat::WaitForSingleObject(Ctx()->commEvent, 10000) == plat::WAIT_OBJECT_0) ++released;
        });
    }
    ASSERT_TRUE(WaitUntil([&] { return waiting == kWaiters; }, milliseconds(5000)));
    std::this_thread::sleep_for(milliseconds(200));  // all of them inside the wait

    Receive(sim::Card::Buffer::A, {0x0A, 0x41, 0x0A, 0x42, 0x0A});
    EXPECT_TRUE(WaitUntil([&] { return released == 3; }, milliseconds(5000)));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(released, 3) << "one signal per matching byte, not more";
    EXPECT_EQ(PendingEvents(), plat::EV_RXFLAG);

    plat::SetEvent(Ctx()->commEvent);  // the last waiter
    for (std::thread& waiter : waiters) waiter.join();
}

TEST_F(ReceiveEngine, ServicePassStampsTheReceiveTickAndSerial) {
    const uint32_t serial = Ctx()->receiveSerial;
    Ctx()->lastReceiveTick = 0;
    card_->InjectReceiveBuffer(sim::Card::Buffer::A, Sequence(4));
    CardInterruptService(reinterpret_cast<uintptr_t>(Ctx()));
    EXPECT_EQ(Queued(), Sequence(4));
    EXPECT_NE(Ctx()->lastReceiveTick, 0u);
    EXPECT_EQ(Ctx()->receiveSerial, serial + 1);
    EXPECT_EQ(card_->LastWritten(LINE_CTRL), 0x68) << "the service enables the interrupt at its end";
}

TEST_F(ReceiveEngine, OverrunIsCountedAndAcknowledged) {
    card_->InjectStatusBits(INT_OVERRUN);
    CardInterruptService(reinterpret_cast<uintptr_t>(Ctx()));
    EXPECT_EQ(Ctx()->hwOverrunCount, 1);
    EXPECT_EQ(CardSocket().Trace().WritesTo(INT_STATUS), (std::vector<uint8_t>{INT_OVERRUN}));
}

TEST_F(ReceiveEngine, ServiceIgnoresAContextWithoutItsTag) {
    Ctx()->validityTag = 1;
    card_->InjectReceiveBuffer(sim::Card::Buffer::A, Sequence(4));
    CardInterruptService(reinterpret_cast<uintptr_t>(Ctx()));
    Ctx()->validityTag = kValidityTag;
    EXPECT_TRUE(CardSocket().Trace().Entries().empty());
    CardInterruptService(0);
}

}  // namespace
}  // namespace driver_test
