// The transmit engine on the card's window: the fills, the drain and the
// refill from the pending write, EV_TXEMPTY, the line-rate hand-off and the
// activity LED.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "device/device_context.h"
#include "engine/activity_led.h"
#include "engine/comm_events.h"
#include "engine/line_rate.h"
#include "engine/register_map.h"
#include "engine/transmit_engine.h"
#include "platform/constants.h"
#include "platform/platform.h"
#include "support/ring_buffer.h"
#include "support/timer_service.h"
#include "tests/driver/driver_world.h"

namespace driver_test {
namespace {

using RegisterWrite = std::pair<uint8_t, uint8_t>;

class TransmitEngine : public MappedCardWindow {
protected:
    std::vector<RegisterWrite> Writes() {
        std::vector<RegisterWrite> writes;
        for (const sim::RegisterAccess& access : CardSocket().Trace().Entries()) {
            if (access.write) writes.emplace_back(access.offset, access.value);
        }
        return writes;
    }

    // A hardware buffer loaded with `bytes`, as the card should see it.
    static std::vector<RegisterWrite> Load(uint8_t base, const Bytes& bytes, uint8_t command) {
        std::vector<RegisterWrite> writes{{base, static_cast<uint8_t>(bytes.size())}};
        for (size_t i = 0; i < bytes.size(); ++i) writes.emplace_back(base + 1 + i, bytes[i]);
        writes.emplace_back(BUF_CTRL, command);
        return writes;
    }

    uint32_t PendingEvents() {
        plat::EnterCriticalSection(&Ctx()->eventLock);
        const uint32_t events = Ctx()->pendingEvents;
        plat::LeaveCriticalSection(&Ctx()->eventLock);
        return events;
    }
};

TEST_F(TransmitEngine, ZeroLengthFillStartsAnIdleEngineWithAnEmptyBuffer) {
    EXPECT_EQ(FillSendBuffers(Ctx(), nullptr, 0), 0u);
    EXPECT_EQ(Writes(), Load(BUF_A, {}, BUF_CTRL_SEND_A));
    EXPECT_EQ(Ctx()->txSlotBusy[0], 1u);
    EXPECT_EQ(Ctx()->nextTxSlot, 1);
}

TEST_F(TransmitEngine, FillWithTheNextBufferBusyWritesNothing) {
    Ctx()->txSlotBusy[0] = 1;  // A still sending; B free but not next
    const Bytes bytes = Sequence(5);
    EXPECT_EQ(FillSendBuffers(Ctx(), bytes.data(), 5), 0u);
    EXPECT_TRUE(Writes().empty());
    Ctx()->txSlotBusy[0] = 0;
}

TEST_F(TransmitEngine, TwentyBytesGoFifteenAndFiveLeavingTheAlternationWhereItWas) {
    const Bytes bytes = Sequence(20, 0x30);
    EXPECT_EQ(FillSendBuffers(Ctx(), bytes.data(), 20), 20u);
    std::vector<RegisterWrite> expected = Load(BUF_A, Bytes(bytes.begin(), bytes.begin() + 15), BUF_CTRL_SEND_A);
    const std::vector<RegisterWrite> second = Load(BUF_B, Bytes(bytes.begin() + 15, bytes.end()), BUF_CTRL_SEND_B);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(Writes(), expected);
    EXPECT_EQ(Ctx()->nextTxSlot, 0);
    EXPECT_TRUE(WaitUntil([&] { return module_->Counters().bytesFromCard == 20; }, milliseconds(5000)));
    EXPECT_EQ(CardSocket().Violations().Count(), 0u) << CardSocket().Violations().Describe();
}

TEST_F(TransmitEngine, FortyBytesFillBothBuffersWithThirty) {
    const Bytes bytes = Sequence(40);
    EXPECT_EQ(FillSendBuffers(Ctx(), bytes.data(), 40), 30u);
}

TEST_F(TransmitEngine, DrainThatEmptiesTheQueueRaisesTransmitEmptyWhenAwaited) {
    SetCommEventMask(Ctx(), plat::EV_TXEMPTY);
    Ctx()->sendBuffer->put(Sequence(5).data(), 5);
    Ctx()->txSlotBusy[0] = 1;  // the empty buffer that started the engine
    ServiceSendEmpty(Ctx(), INT_SEND_A_EMPTY);
    EXPECT_EQ(Ctx()->sendBuffer->count(), 0u);
    EXPECT_EQ(PendingEvents(), plat::EV_TXEMPTY);
    EXPECT_EQ(CardSocket().Trace().WritesTo(INT_STATUS), (std::vector<uint8_t>{INT_SEND_A_EMPTY}));
}

TEST_F(TransmitEngine, TransmitEmptyIsNotRecordedWithoutTheMask) {
    Ctx()->sendBuffer->put(Sequence(5).data(), 5);
    ServiceSendEmpty(Ctx(), INT_SEND_A_EMPTY);
    EXPECT_EQ(PendingEvents(), 0u);
}

TEST_F(TransmitEngine, StatusWithoutSendBitsDoesNothing) {
    Ctx()->sendBuffer->put(Sequence(5).data(), 5);
    ServiceSendEmpty(Ctx(), INT_OVERRUN);
    EXPECT_EQ(Ctx()->sendBuffer->count(), 5u);
    EXPECT_EQ(Ctx()->activityTimerArmed, 0u);
}

class PendingWrite : public TransmitEngine {
protected:
    void Pend(uint32_t length, uint32_t done) {
        const Bytes bytes = Sequence(length, 0x80);
        std::copy(bytes.begin(), bytes.end(), Ctx()->pendingWriteBuffer);
        Ctx()->pendingWriteLength = length;
        Ctx()->pendingWriteDone = done;
        plat::ResetEvent(Ctx()->writeDoneEvent);
    }
    void TearDown() override {
        ClearPendingWrite(Ctx());
        TransmitEngine::TearDown();
    }
    bool WriterWoken() { return plat::WaitForSingleObject(Ctx()->writeDoneEvent, 0) == plat::WAIT_OBJECT_0; }
};

TEST_F(PendingWrite, WholeWriteOf4096EntersTheEmptyQueueInOneRefill) {
    Pend(4096, 0);
    EXPECT_EQ(RefillFromPendingWrite(Ctx()), 4096u);
    EXPECT_EQ(Ctx()->sendBuffer->count(), 4096u);
    EXPECT_EQ(Ctx()->pendingWriteDone, 4096u);
    EXPECT_TRUE(WriterWoken());
}

TEST_F(PendingWrite, DrainedQueueIsRefilledBeforeTransmitEmptyIsRaised) {
    SetCommEventMask(Ctx(), plat::EV_TXEMPTY);
    Ctx()->sendBuffer->put(Sequence(10).data(), 10);
    Pend(30, 10);
    ServiceSendEmpty(Ctx(), INT_SEND_A_EMPTY);
    EXPECT_EQ(Ctx()->sendBuffer->count(), 20u);
    EXPECT_EQ(Ctx()->pendingWriteDone, 30u);
    EXPECT_TRUE(WriterWoken());
    EXPECT_EQ(PendingEvents(), 0u) << "not empty yet";
}

TEST_F(PendingWrite, RefillTakesNothingWhileTheQueueHoldsBytes) {
    Ctx()->sendBuffer->put(Sequence(1).data(), 1);
    Pend(30, 0);
    EXPECT_EQ(RefillFromPendingWrite(Ctx()), 0u);
    EXPECT_FALSE(WriterWoken());
}

TEST_F(PendingWrite, AbortEndsTheWaitAndStopsTheRefill) {
    Pend(30, 0);
    AbortPendingWrite(Ctx());
    EXPECT_EQ(Ctx()->pendingWriteAborted, 1u);
    EXPECT_EQ(Ctx()->pendingWriteLength, 30u) << "its writer clears it";
    EXPECT_TRUE(WriterWoken());
    EXPECT_EQ(RefillFromPendingWrite(Ctx()), 0u);
}

TEST_F(TransmitEngine, DrainThatHandsOverTheRateCommandTellsTheSwitch) {
    const Bytes command = {0x01, 0x09, 0xFC, 0x01, 0x02};
    Ctx()->sendBuffer->put(command.data(), 5);
    Ctx()->baudSwitchPhase = kRateCommandQueued;
    plat::ResetEvent(Ctx()->baudSwitchEvent);
    DrainSendRing(Ctx());
    EXPECT_EQ(plat::WaitForSingleObject(Ctx()->baudSwitchEvent, 0), plat::WAIT_OBJECT_0);
    Ctx()->baudSwitchPhase = kNoRateSwitch;
}

// A purge ended the pending write, and a rate command was queued before its
// writer woke: the drain hands over the command and refills nothing of the
// purged write behind it.
TEST_F(PendingWrite, PurgedWriteIsNotRefilledBehindARateCommand) {
    Pend(30, 0);
    EndPendingWriteByPurge(Ctx());
    const Bytes command = {0x01, 0x09, 0xFC, 0x01, 0x02};
    Ctx()->sendBuffer->put(command.data(), 5);
    Ctx()->baudSwitchPhase = kRateCommandQueued;
    DrainSendRing(Ctx());
    Ctx()->baudSwitchPhase = kNoRateSwitch;
    EXPECT_EQ(Ctx()->sendBuffer->count(), 0u);
    EXPECT_EQ(Ctx()->pendingWriteDone, 0u);
    EXPECT_EQ(Writes(), Load(BUF_A, command, BUF_CTRL_SEND_A));
}

class ActivityLed : public TransmitEngine {
protected:
    void SetUp() override {
        TransmitEngine::SetUp();
        if (HasFatalFailure()) return;
        Ctx()->timerService = new TimerService(Ctx()->timerClient);
        Ctx()->timerService->Start();
    }
    void TearDown() override {
        delete Ctx()->timerService;
        Ctx()->timerService = nullptr;
        TransmitEngine::TearDown();
    }
};

TEST_F(ActivityLed, SendEmptyIndicationBlinksOnceThroughTheTimerService) {
    Ctx()->txSlotBusy[0] = 1;
    ServiceSendEmpty(Ctx(), INT_SEND_A_EMPTY);
    EXPECT_EQ(Ctx()->activityTimerArmed, 1u);
    // Without a second LED the blink shows as LED one going dark.
    EXPECT_TRUE(WaitUntil([&] { return !card_->State().led1; }, milliseconds(5000)));
    EXPECT_TRUE(WaitUntil([&] { return card_->State().led1; }, milliseconds(5000)));
    EXPECT_TRUE(WaitUntil([&] { return Ctx()->activityTimerArmed == 0; }, milliseconds(5000)));
    EXPECT_EQ(Ctx()->ledTwoOn, 0u);
    EXPECT_EQ(CardSocket().Trace().WritesTo(AUX_CTRL), (std::vector<uint8_t>{0x26, 0x2E}));
}

TEST_F(ActivityLed, TimerOfAnotherIdChangesNothing) {
    Ctx()->timerClient->OnTimer(2, 0);
    EXPECT_EQ(Ctx()->ledTwoOn, 0u);
    EXPECT_TRUE(CardSocket().Trace().WritesTo(AUX_CTRL).empty());
}

}  // namespace
}  // namespace driver_test
