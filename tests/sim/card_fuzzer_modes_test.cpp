// The model's modes for the fuzzers: Card Services' deferred interrupt
// service (the harness's thread calls the ISR; the interrupt thread only
// when let) and the unpaced link that moves a register write's bytes before
// the write returns.
#include <atomic>
#include <thread>

#include "tests/sim/card_test_support.h"

namespace sim {
namespace cardtest {
namespace {

struct ServiceProbe {
    std::atomic<int> calls{0};
    std::atomic<int> acknowledgeAt{1 << 30};  // the call that clears INT_STATUS
    std::atomic<std::thread::id> lastThread{};
    volatile uint8_t* regs = nullptr;
};

void ProbeService(uintptr_t context) {
    auto* probe = reinterpret_cast<ServiceProbe*>(context);
    const int call = ++probe->calls;
    probe->lastThread = std::this_thread::get_id();
    if (call >= probe->acknowledgeAt) plat::WriteRegisterUchar(probe->regs + reg::INT_STATUS, 0xFF);
}

class DeferredService : public CardWorld {
protected:
    void SetUp() override {
        WorldOptions options;
        options.cardServices.deferredInterruptService = true;
        SetUpCard(kEricssonCardType, false, 57600, options);
        probe_.regs = regs_;
        ASSERT_EQ(api_.RequestIRQ(client_, {kSocket, 0}, &ProbeService, reinterpret_cast<uintptr_t>(&probe_)),
                  plat::CERR_SUCCESS);
    }
    // An empty send leaves the card at once: its status bit interrupts.
    void RaiseInterrupt() {
        Write(reg::LINE_CTRL, 0x40);
        LoadSendBuffer(0, {});
        ASSERT_TRUE(WaitState([](const CardState& s) { return s.interruptAsserted; }));
    }
    ServiceProbe probe_;
};

TEST_F(DeferredService, ARiseCallsNothingUntilTheHarnessServesOnItsOwnThread) {
    RaiseInterrupt();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(probe_.calls, 0);
    world_->Services().ServePendingInterrupts(1);
    EXPECT_EQ(probe_.calls, 1);
    EXPECT_EQ(probe_.lastThread.load(), std::this_thread::get_id());
    // Level-triggered: still asserted, so served again, up to the count.
    world_->Services().ServePendingInterrupts(3);
    EXPECT_EQ(probe_.calls, 4);
    EXPECT_EQ(world_->Services().IsrCalls(kSocket), 4u);
}

TEST_F(DeferredService, ServingStopsOnceTheLineIsNoLongerPending) {
    probe_.acknowledgeAt = 2;
    RaiseInterrupt();
    world_->Services().ServePendingInterrupts(10);
    EXPECT_EQ(probe_.calls, 2);
    EXPECT_FALSE(socket_->Interrupt().Asserted());
}

TEST_F(DeferredService, TheInterruptThreadServesWhatIsPendingOnceLet) {
    probe_.acknowledgeAt = 1;
    RaiseInterrupt();
    world_->Services().LetInterruptThreadsServe(true);
    for (int i = 0; i < 5000 && probe_.calls < 1; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(probe_.calls, 1);
    EXPECT_NE(probe_.lastThread.load(), std::this_thread::get_id());
    // Back to deferred: a new rise waits for the harness again.
    world_->Services().LetInterruptThreadsServe(false);
    probe_.acknowledgeAt = 3;
    LoadSendBuffer(0, {});
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(probe_.calls, 1);
    world_->Services().ServePendingInterrupts(5);
    EXPECT_EQ(probe_.calls, 3);
}

class MoveOnAccess : public CardWorld {
protected:
    void SetUp() override {
        CardOptions card;
        card.moveOnAccess = true;
        SetUpCard(kEricssonCardType, false, 57600, WorldOptions{}, card);
        RunResetSequence(true);
        ASSERT_TRUE(WaitState([](const CardState& s) { return s.uartRateValid && !s.inReset; }));
    }
};

TEST_F(MoveOnAccess, TheSendCommandReturnsWithTheBytesAtTheModuleAndTheBufferLeft) {
    LoadSendBuffer(0, {0x01, 0x03, 0x0C, 0x00});
    EXPECT_EQ(module_->Received(), (Bytes{0x01, 0x03, 0x0C, 0x00}));
    EXPECT_NE(Read(reg::INT_STATUS) & 0x01, 0);
    LoadSendBuffer(1, {0x05});
    EXPECT_EQ(module_->Received(), (Bytes{0x01, 0x03, 0x0C, 0x00, 0x05}));
    EXPECT_NE(Read(reg::INT_STATUS) & 0x02, 0);
}

}  // namespace
}  // namespace cardtest
}  // namespace sim
