// Faults a test injects into the card: removal and reinsertion, a receive
// buffer out of turn, a length byte above 31, a spurious interrupt, an
// overrun, a module gone silent.
#include <chrono>
#include <future>
#include <thread>

#include "tests/sim/card_test_support.h"

namespace sim {
namespace cardtest {
namespace {

class UnpacedCardFaults : public CardWorld {
protected:
    void SetUp() override { SetUpCard(kEricssonCardType, false, 57600); }
};

class PacedCardFaults : public CardWorld {
protected:
    void SetUp() override { SetUpCard(kEricssonCardType, true, 57600); }
};

TEST_F(PacedCardFaults, RemovalMidTransferCutsTheCardOffAtOnce) {
    Write(reg::LINE_CTRL, 0x40);
    LoadSendBuffer(0, Bytes(15, 0x22));
    module_->Send(Bytes(40, 0x33));
    ASSERT_TRUE(module_->WaitReceived(1));
    const size_t eventsBefore = EventRecorder::Instance().Events().size();

    ASSERT_TRUE(socket_->RemoveCard());
    const size_t receivedAtRemoval = module_->Received().size();
    EXPECT_EQ(Read(reg::INT_STATUS), 0xFF);
    EXPECT_EQ(Read(reg::AUX_CTRL), 0xFF);
    Write(reg::BUF_CTRL, 2);
    EXPECT_FALSE(socket_->Interrupt().Asserted());
    EXPECT_TRUE(module_->InReset());

    plat::CARD_STATUS status{};
    status.hSocket = {kSocket, 0};
    ASSERT_EQ(api_.GetStatus(&status), plat::CERR_SUCCESS);
    EXPECT_EQ(status.fCardState & plat::EVENT_MASK_CARD_DETECT, 0);
    const auto events = EventRecorder::Instance().Events();
    ASSERT_EQ(events.size(), eventsBefore + 1);
    EXPECT_EQ(events.back().event, plat::CE_CARD_REMOVAL);

    const auto trace = socket_->Trace().Entries();
    ASSERT_FALSE(trace.empty());
    EXPECT_FALSE(trace.back().reachedCard);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(module_->Received().size(), receivedAtRemoval);
}

TEST_F(PacedCardFaults, RemovalReturnsOnlyOnceTheBytesOnTheirWayIntoTheModuleLanded) {
    Write(reg::LINE_CTRL, 0x40);
    module_->HoldNextReceipt();
    LoadSendBuffer(0, Bytes(15, 0x22));
    // The link thread is inside its call into the module, with bytes it took
    // off the wire before the removal.
    ASSERT_TRUE(module_->AwaitReceiptHeld());
    auto removal = std::async(std::launch::async, [this] {
        socket_->RemoveCard();
        return module_->Received().size();
    });
    // Time for a removal that does not wait for them to return first.
    (void)removal.wait_for(200ms);
    module_->ReleaseReceipt();
    const size_t receivedAtRemoval = removal.get();
    EXPECT_GE(receivedAtRemoval, 1u);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(module_->Received().size(), receivedAtRemoval);
}

// A test that ends with the link thread held in the module (a failed
// await, say) still ends: its teardown lets the module go.
TEST_F(UnpacedCardFaults, AHoldLeftInPlaceEndsWithTheTest) {
    module_->HoldNextTake();
    ASSERT_TRUE(module_->AwaitReceiptHeld());
}

TEST_F(UnpacedCardFaults, ReinsertedCardStartsFromPowerOnAndNeedsItsConfiguration) {
    Write(reg::LINE_CTRL, 0x6B);
    Write(reg::AUX_CTRL, 0x2E);
    ASSERT_TRUE(socket_->RemoveCard());
    ASSERT_TRUE(socket_->ReinsertCard());
    const auto events = EventRecorder::Instance().Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event, plat::CE_CARD_INSERTION);

    const CardState s = card_->State();
    EXPECT_TRUE(s.present);
    EXPECT_FALSE(s.configured);
    EXPECT_EQ(s.lineCtrl, 0);
    EXPECT_EQ(s.auxCtrl, 0);
    EXPECT_EQ(s.cardRate, 57600u);
    // The old configuration went with the card: nothing reaches it yet.
    EXPECT_EQ(Read(reg::AUX_CTRL), 0xFF);
    ASSERT_EQ(api_.ReleaseConfiguration(client_, {kSocket, 0}), plat::CERR_SUCCESS);
    auto config = DriverConfiguration(kSocket);
    ASSERT_EQ(api_.RequestConfiguration(client_, &config), plat::CERR_SUCCESS);
    EXPECT_EQ(Read(reg::AUX_CTRL), kEricssonCardType);
}

TEST_F(UnpacedCardFaults, BufferHandedOverOutOfTurn) {
    card_->InjectReceiveBuffer(Card::Buffer::B, {0x04, 0x0E});
    const CardState s = card_->State();
    EXPECT_EQ(s.intStatus & 0x0C, 0x08);
    EXPECT_EQ(s.fillTarget, 0);  // the card still fills A next
    EXPECT_EQ(ReadReceiveBuffer(1), (Bytes{0x04, 0x0E}));
    module_->Send({9});
    ASSERT_TRUE(WaitState([](const CardState& st) { return st.receive[0].handedOver; }));
    EXPECT_EQ(ReadReceiveBuffer(0), (Bytes{9}));
}

TEST_F(UnpacedCardFaults, LengthByteAbove31) {
    card_->OverrideNextLengthByte(40);
    module_->Send({1, 2, 3});
    ASSERT_TRUE(WaitState([](const CardState& s) { return s.receive[0].handedOver; }));
    EXPECT_EQ(Read(reg::BUF_A), 40);
    const Bytes got = ReadReceiveBuffer(0);
    ASSERT_EQ(got.size(), 31u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 3), (Bytes{1, 2, 3}));
    // The next hand-over shows its true length again.
    module_->Send({4});
    ASSERT_TRUE(WaitState([](const CardState& s) { return s.receive[1].handedOver; }));
    EXPECT_EQ(Read(reg::BUF_B), 1);
}

TEST_F(UnpacedCardFaults, SpuriousInterruptHasNoStatusAndEndsAtTheStatusRead) {
    Write(reg::LINE_CTRL, 0x40);
    card_->RaiseSpuriousInterrupt();
    EXPECT_TRUE(socket_->Interrupt().Asserted());
    EXPECT_EQ(Read(reg::INT_STATUS), 0);
    EXPECT_FALSE(socket_->Interrupt().Asserted());
}

TEST_F(UnpacedCardFaults, InjectedStatusBitsInterruptLikeTheCardsOwn) {
    Write(reg::LINE_CTRL, 0x40);
    card_->InjectStatusBits(0x01);
    EXPECT_TRUE(socket_->Interrupt().Asserted());
    EXPECT_EQ(Read(reg::INT_STATUS), 0x01);
    card_->InjectStatusBits(0x20);  // a bit outside 0-4 does not interrupt
    Write(reg::INT_STATUS, 0x01);
    EXPECT_FALSE(socket_->Interrupt().Asserted());
    EXPECT_EQ(Read(reg::INT_STATUS), 0x20);
}

TEST_F(UnpacedCardFaults, OverrunFlagsAndLosesTheNextByte) {
    card_->InjectOverrun();
    EXPECT_EQ(Read(reg::INT_STATUS) & 0x10, 0x10);
    module_->Send({1, 2});
    ASSERT_TRUE(WaitState([](const CardState& s) { return s.receive[0].handedOver; }));
    EXPECT_EQ(ReadReceiveBuffer(0), (Bytes{2}));
    EXPECT_EQ(card_->Counters().bytesLost, 1u);
}

TEST_F(UnpacedCardFaults, SilencedModuleSendsNothing) {
    card_->SetModuleSilenced(true);
    module_->Send({1, 2, 3});
    EXPECT_FALSE(WaitState([](const CardState& s) { return s.receive[0].handedOver; }, 50ms));
    EXPECT_EQ(module_->Queued(), 3u);
    card_->SetModuleSilenced(false);
    ASSERT_TRUE(WaitState([](const CardState& s) { return s.receive[0].handedOver; }));
}

}  // namespace
}  // namespace cardtest
}  // namespace sim
