// The card's buffer protocol as the register window shows it: send buffers
// in the order commanded, receive buffers in strict alternation with their
// two pages, the idle hand-over, the FIFO and the overrun, the interrupt
// rule, flow control, and the violations the card counts.
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include "tests/sim/card_test_support.h"

namespace sim {
namespace cardtest {
namespace {

Bytes Sequence(size_t n, uint8_t first = 0) {
    Bytes bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

class UnpacedEricssonCard : public CardWorld {
protected:
    void SetUp() override { SetUpCard(kEricssonCardType, false, 57600); }
};

class PacedEricssonCard : public CardWorld {
protected:
    void SetUp() override { SetUpCard(kEricssonCardType, true, 57600); }
    // Both ends at 460800, so that paced tests stay short.
    void RunAt460800() {
        module_->SetRate(460800);
        Write(reg::LINE_CTRL, 0x03);
    }
};

TEST_F(UnpacedEricssonCard, SendBuffersLeaveInTheOrderCommanded) {
    LoadSendBuffer(1, {0xB1, 0xB2, 0xB3});
    LoadSendBuffer(0, {0xA1, 0xA2});
    ASSERT_TRUE(card_->WaitForLinkIdle(5s));
    EXPECT_EQ(module_->Received(), (Bytes{0xB1, 0xB2, 0xB3, 0xA1, 0xA2}));
    ASSERT_TRUE(WaitState([](const CardState& s) { return (s.intStatus & 0x03) == 0x03; }));
    EXPECT_EQ(socket_->Violations().Count(), 0u) << socket_->Violations().Describe();
}

TEST_F(UnpacedEricssonCard, ZeroLengthBufferLeavesAtOnce) {
    LoadSendBuffer(0, {});
    EXPECT_EQ(Read(reg::INT_STATUS) & 0x01, 0x01);
    EXPECT_TRUE(module_->Received().empty());
}

TEST_F(UnpacedEricssonCard, WritingAStatusBitClearsOnlyThatBit) {
    LoadSendBuffer(0, {});
    LoadSendBuffer(1, {});
    ASSERT_EQ(Read(reg::INT_STATUS) & 0x03, 0x03);
    Write(reg::INT_STATUS, 0x01);
    EXPECT_EQ(Read(reg::INT_STATUS) & 0x03, 0x02);
}

TEST_F(UnpacedEricssonCard, InterruptIsAssertedWhileEnabledAndAStatusBitIsPending) {
    LoadSendBuffer(0, {});
    EXPECT_FALSE(card_->State().interruptAsserted);
    Write(reg::LINE_CTRL, 0x40);
    EXPECT_TRUE(card_->State().interruptAsserted);
    EXPECT_TRUE(socket_->Interrupt().Asserted());
    Write(reg::INT_STATUS, 0x01);
    EXPECT_FALSE(card_->State().interruptAsserted);
    LoadSendBuffer(1, {});
    EXPECT_TRUE(card_->State().interruptAsserted);
    Write(reg::LINE_CTRL, 0x00);
    EXPECT_FALSE(card_->State().interruptAsserted);
}

TEST_F(UnpacedEricssonCard, ReceiveFillsAThenBAndShowsTheSecondPage) {
    const Bytes sent = Sequence(40, 1);
    module_->Send(sent);
    ASSERT_TRUE(WaitState([](const CardState& s) { return s.receive[0].handedOver && s.receive[1].handedOver; }));
    EXPECT_EQ(Read(reg::INT_STATUS) & 0x0C, 0x0C);
    EXPECT_EQ(Read(reg::BUF_A), 31);
    EXPECT_EQ(Read(reg::BUF_B), 9);
    Bytes got = ReadReceiveBuffer(0);
    const Bytes fromB = ReadReceiveBuffer(1);
    got.insert(got.end(), fromB.begin(), fromB.end());
    EXPECT_EQ(got, sent);

    // The alternation goes on with A.
    module_->Send({0x55, 0x66});
    ASSERT_TRUE(WaitState([](const CardState& s) { return s.receive[0].handedOver; }));
    EXPECT_FALSE(card_->State().receive[1].handedOver);
    EXPECT_EQ(ReadReceiveBuffer(0), (Bytes{0x55, 0x66}));
    EXPECT_EQ(socket_->Violations().Count(), 0u) << socket_->Violations().Describe();
}

TEST_F(UnpacedEricssonCard, BytesWaitInTheFifoWhileBothBuffersAreHandedOver) {
    const Bytes sent = Sequence(31 + 31 + 16 + 10, 0);
    module_->Send(sent);
    ASSERT_TRUE(WaitState([](const CardState& s) { return s.fifoCount == 16; }));
    // Unpaced, the card leaves in the module what it has no room for.
    EXPECT_EQ(module_->Queued(), 10u);
    Bytes got = ReadReceiveBuffer(0);
    ASSERT_TRUE(WaitState([](const CardState& s) { return s.receive[0].handedOver && s.fifoCount == 0; }));
    for (int slot : {1, 0}) {
        const Bytes part = ReadReceiveBuffer(slot);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(card_->Counters().bytesLost, 0u);
}

TEST_F(PacedEricssonCard, BytesBeyondTheFifoAreLostAndFlagAnOverrun) {
    RunAt460800();
    module_->Send(Sequence(31 + 31 + 16 + 5));
    ASSERT_TRUE(WaitState([](const CardState& s) { return s.counters.bytesLost == 5; }));
    EXPECT_EQ(Read(reg::INT_STATUS) & 0x1C, 0x1C);
    const Bytes a = ReadReceiveBuffer(0);
    EXPECT_EQ(a, Sequence(31));
    ASSERT_TRUE(WaitState([](const CardState& s) { return s.receive[0].handedOver; }));
    EXPECT_EQ(Read(reg::BUF_A), 16);  // the FIFO's bytes, after the lost ones nothing
}

class PacedCardThatHoldsItsModule : public CardWorld {
protected:
    void SetUp() override {
        WorldOptions options;
        world_ = std::make_unique<World>(options);
        auto module = std::make_unique<ScriptedModule>(460800);
        module_ = module.get();
        card_ = &world_->InsertCard(kSocket, std::move(module), CardOptions{});
        socket_ = &world_->GetSocket(kSocket);
        ASSERT_TRUE(api_.Bind());
        auto parms = DriverRegistration(1);
        client_ = api_.RegisterClient(&EventRecorder::Callback, &parms);
        auto window = DriverWindow(kSocket);
        window_ = api_.RequestWindow(client_, &window);
        regs_ = static_cast<volatile uint8_t*>(api_.MapWindow(window_, 0x300, 64, nullptr));
        auto config = DriverConfiguration(kSocket);
        ASSERT_EQ(api_.RequestConfiguration(client_, &config), plat::CERR_SUCCESS);
        Write(reg::LINE_CTRL, 0x03);
        Write(reg::AUX_CTRL, 0x02);  // the RTS stop level
    }
};

// The stop level turns RTS off with both buffers handed over and the FIFO
// nearly full: the module stops after the bytes on their way, which still
// fit, and sends the rest once the driver makes room, in order.
TEST_F(PacedCardThatHoldsItsModule, FullCardHoldsTheModuleInsteadOfLosingBytes) {
    const Bytes sent = Sequence(31 + 31 + 16 + 20);
    module_->Send(sent);
    ASSERT_TRUE(WaitState([](const CardState& s) { return s.heldAtStopLevel; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_GE(module_->Queued(), 11u);  // at most the 9 bytes on their way went out
    EXPECT_EQ(card_->Counters().bytesLost, 0u);
    Bytes got;
    int slot = 0;
    while (got.size() < sent.size()) {
        ASSERT_TRUE(WaitState([slot](const CardState& s) { return s.receive[slot].handedOver; }));
        const Bytes part = ReadReceiveBuffer(slot);
        got.insert(got.end(), part.begin(), part.end());
        slot ^= 1;
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(card_->Counters().bytesLost, 0u);
}

TEST_F(PacedEricssonCard, PartlyFilledBufferIsHandedOverAfterTheLineIsIdle) {
    RunAt460800();
    module_->Send({1, 2, 3, 4, 5});
    ASSERT_TRUE(WaitState([](const CardState& s) { return s.receive[0].handedOver; }));
    const CardState state = card_->State();
    EXPECT_EQ(state.receive[0].lengthByte, 5);
    EXPECT_EQ(state.counters.idleHandOvers, 1u);
    EXPECT_EQ(ReadReceiveBuffer(0), (Bytes{1, 2, 3, 4, 5}));
}

TEST_F(PacedEricssonCard, FullBufferIsHandedOverWithoutWaitingForIdle) {
    RunAt460800();
    module_->Send(Sequence(31));
    ASSERT_TRUE(WaitState([](const CardState& s) { return s.receive[0].handedOver; }));
    EXPECT_EQ(card_->State().counters.idleHandOvers, 0u);
    EXPECT_EQ(ReadReceiveBuffer(0), Sequence(31));
}

TEST_F(PacedEricssonCard, BytesTakeTenBitTimesOnTheWire) {
    // 62 bytes at 57600: at least 10.7 ms before both buffers are full.
    const auto start = std::chrono::steady_clock::now();
    module_->Send(Sequence(62));
    ASSERT_TRUE(WaitState([](const CardState& s) { return s.receive[0].handedOver && s.receive[1].handedOver; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(62 * 10 * 1000000 / 57600));
}

TEST_F(PacedEricssonCard, SendBufferStaysBusyUntilItsBytesHaveGone) {
    // CTS held off keeps the bytes on the card while the test looks, however
    // slowly it runs.
    module_->SetClearToSend(false);
    LoadSendBuffer(0, Sequence(15));
    EXPECT_TRUE(card_->State().send[0].busy);
    EXPECT_EQ(Read(reg::INT_STATUS) & 0x01, 0);
    module_->SetClearToSend(true);
    ASSERT_TRUE(module_->WaitReceived(15));
    ASSERT_TRUE(WaitState([](const CardState& s) { return (s.intStatus & 0x01) != 0; }));
    EXPECT_EQ(module_->Received(), Sequence(15));
}

TEST_F(PacedEricssonCard, StoresIntoABusySendBufferChangeWhatIsSentAndAreCounted) {
    // CTS held off keeps the buffer busy while the stores land, however
    // slowly this runs (an emulated CPU may take longer than the 2.4 ms the
    // link needs for the first 14 bytes).
    module_->SetClearToSend(false);
    LoadSendBuffer(0, Bytes(15, 0x11));
    Write(0x0F, 0x99);        // the last byte, still to go
    Write(reg::BUF_CTRL, 1);  // again, while busy: ignored
    module_->SetClearToSend(true);
    ASSERT_TRUE(module_->WaitReceived(15));
    EXPECT_EQ(module_->Received().back(), 0x99);
    EXPECT_EQ(socket_->Violations().Count(ViolationKind::WriteToBusySendBuffer), 1u);
    EXPECT_EQ(socket_->Violations().Count(ViolationKind::SendCommandWhileBusy), 1u);
}

TEST_F(UnpacedEricssonCard, SendLengthAbove15SendsFifteenAndIsCounted) {
    Write(reg::BUF_A, 20);
    for (uint8_t i = 1; i <= 15; ++i) Write(i, i);
    Write(reg::BUF_CTRL, 1);
    ASSERT_TRUE(module_->WaitReceived(15));
    ASSERT_TRUE(WaitState([](const CardState& s) { return (s.intStatus & 0x01) != 0; }));
    EXPECT_EQ(module_->Received().size(), 15u);
    EXPECT_EQ(socket_->Violations().Count(ViolationKind::SendLengthAbove15), 1u);
}

TEST_F(UnpacedEricssonCard, BufferNotHandedOverReadsFFAndCannotBeReleased) {
    EXPECT_EQ(Read(reg::BUF_A), 0xFF);
    EXPECT_EQ(Read(reg::BUF_B + 3), 0xFF);
    Write(reg::BUF_CTRL, 8);
    Write(reg::BUF_CTRL, 3);
    EXPECT_EQ(socket_->Violations().Count(ViolationKind::ReadOfBufferNotHandedOver), 2u);
    EXPECT_EQ(socket_->Violations().Count(ViolationKind::ReleaseOfBufferNotHandedOver), 1u);
    EXPECT_EQ(socket_->Violations().Count(ViolationKind::UnknownBufferCommand), 1u);
    // Releasing both at a reset is taken whatever their state.
    Write(reg::BUF_CTRL, 12);
    EXPECT_EQ(socket_->Violations().Count(), 4u);
}

TEST_F(UnpacedEricssonCard, RegistersKeepWhatWasWrittenAndAuxShowsTheType) {
    Write(reg::AUX_CTRL, 0x2E);
    Write(reg::INIT_CFG, 0x3C);
    Write(reg::LED3_CTRL, 0x9F);
    Write(reg::LINE_CTRL, 0x68);
    Write(0x3F, 0x42);
    const CardState s = card_->State();
    EXPECT_EQ(s.auxCtrl, 0x2E);
    EXPECT_EQ(s.initCfg, 0x3C);
    EXPECT_EQ(s.led3Ctrl, 0x9F);
    EXPECT_EQ(s.lineCtrl, 0x68);
    EXPECT_EQ(card_->LastWritten(0x3F), 0x42);
    EXPECT_TRUE(s.led1);
    EXPECT_FALSE(s.led2);
    EXPECT_TRUE(s.led3);
    EXPECT_EQ(Read(reg::AUX_CTRL), kEricssonCardType);
    // Write-only registers do not read back.
    EXPECT_EQ(Read(reg::LINE_CTRL), 0xFF);
    EXPECT_EQ(Read(reg::LED3_CTRL), 0xFF);
}

TEST_F(UnpacedEricssonCard, ModuleCtsHoldsSendingUnlessTheCardIgnoresIt) {
    module_->SetClearToSend(false);
    LoadSendBuffer(0, {1, 2, 3});
    EXPECT_FALSE(module_->WaitReceived(1, 50ms));
    EXPECT_TRUE(card_->State().send[0].busy);
    Write(reg::AUX_CTRL, 0x01);
    EXPECT_TRUE(module_->WaitReceived(3));
}

TEST_F(UnpacedEricssonCard, RtsOffStopsTheModule) {
    Write(reg::LINE_CTRL, 0x04);
    module_->Send({1, 2, 3});
    EXPECT_FALSE(WaitState([](const CardState& s) { return s.receive[0].handedOver; }, 50ms));
    EXPECT_EQ(module_->Queued(), 3u);
    Write(reg::LINE_CTRL, 0x00);
    ASSERT_TRUE(WaitState([](const CardState& s) { return s.receive[0].handedOver; }));
    EXPECT_EQ(ReadReceiveBuffer(0), (Bytes{1, 2, 3}));
}

TEST_F(UnpacedEricssonCard, TraceRecordsEveryAccess) {
    socket_->Trace().Clear();
    Write(reg::LINE_CTRL, 0x40);
    (void)Read(reg::INT_STATUS);
    const auto entries = socket_->Trace().Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0].write);
    EXPECT_EQ(entries[0].offset, reg::LINE_CTRL);
    EXPECT_EQ(entries[0].value, 0x40);
    EXPECT_TRUE(entries[0].reachedCard);
    EXPECT_EQ(entries[0].windowAddress, 0x300u);
    EXPECT_FALSE(entries[1].write);
    EXPECT_EQ(entries[1].offset, reg::INT_STATUS);

    socket_->Trace().SetEnabled(false);
    Write(reg::LINE_CTRL, 0x00);
    EXPECT_EQ(socket_->Trace().Entries().size(), 2u);
}

// A run of accesses through the window (the platform's buffer calls) is
// what as many single accesses are: the same bytes, the same trace entries,
// the same violations, also where the run reaches the control registers.
TEST_F(UnpacedEricssonCard, RunsOfAccessesActAsSingleAccesses) {
    socket_->Trace().Clear();
    const uint8_t send[4] = {3, 0xA1, 0xA2, 0xA3};
    plat::WriteRegisterBufferUchar(regs_ + reg::BUF_A, send, 4);
    Write(reg::BUF_CTRL, 1);
    ASSERT_TRUE(module_->WaitReceived(3));
    EXPECT_EQ(module_->Received(), (Bytes{0xA1, 0xA2, 0xA3}));
    const auto entries = socket_->Trace().Entries();
    ASSERT_EQ(entries.size(), 5u);
    for (uint8_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(entries[i].write && entries[i].reachedCard);
        EXPECT_EQ(entries[i].offset, i);
        EXPECT_EQ(entries[i].value, send[i]);
    }

    module_->Send(Sequence(5, 1));
    ASSERT_TRUE(WaitState([](const CardState& s) { return s.receive[0].handedOver; }));
    EXPECT_EQ(Read(reg::BUF_A), 5);
    Write(reg::BUF_CTRL, 0);
    uint8_t got[5] = {};
    plat::ReadRegisterBufferUchar(regs_ + reg::BUF_A + 1, got, 5);
    EXPECT_EQ(Bytes(got, got + 5), Sequence(5, 1));

    // Buffer B is not handed over: each byte of the run reads 0xFF and counts.
    uint8_t refused[3] = {};
    plat::ReadRegisterBufferUchar(regs_ + reg::BUF_B, refused, 3);
    EXPECT_EQ(Bytes(refused, refused + 3), Bytes(3, 0xFF));
    EXPECT_EQ(socket_->Violations().Count(ViolationKind::ReadOfBufferNotHandedOver), 3u);

    // A run into BUF_CTRL and INT_STATUS: the last buffer byte, then a send
    // command, then a status acknowledgement, each as written alone.
    const uint8_t control[3] = {0x77, 2, 0x01};
    plat::WriteRegisterBufferUchar(regs_ + reg::BUF_B + 15, control, 3);
    EXPECT_EQ(card_->LastWritten(reg::BUF_B + 15), 0x77);
    ASSERT_TRUE(WaitState([](const CardState& s) { return (s.intStatus & 0x02) != 0; }));
    EXPECT_EQ(Read(reg::INT_STATUS) & 0x01, 0);
    EXPECT_EQ(socket_->Violations().Count(), 3u) << socket_->Violations().Describe();
}

TEST(RegisterTraceBound, KeepsTheNewestEntries) {
    RegisterTrace trace(4);
    for (uint8_t i = 0; i < 10; ++i) trace.Record(RegisterAccess{0, 0, 0x300, i, i, true, true});
    const auto entries = trace.Entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries.front().offset, 6);
    EXPECT_EQ(entries.back().offset, 9);
    EXPECT_EQ(trace.TotalRecorded(), 10u);
}

TEST(RegisterTraceBound, EntriesComeOldestFirstBeforeAndAfterTheRingWraps) {
    RegisterTrace trace(5);
    const auto offsets = [&trace] {
        std::vector<int> out;
        for (const RegisterAccess& a : trace.Entries()) out.push_back(a.offset);
        return out;
    };
    EXPECT_TRUE(trace.Entries().empty());
    for (uint8_t i = 0; i < 3; ++i) trace.Record(RegisterAccess{0, 0, 0x300, i, i, true, true});
    EXPECT_EQ(offsets(), (std::vector<int>{0, 1, 2}));
    for (uint8_t i = 3; i < 12; ++i) trace.Record(RegisterAccess{0, 0, 0x300, i, i, true, true});
    EXPECT_EQ(offsets(), (std::vector<int>{7, 8, 9, 10, 11}));
    // A new capacity starts an empty trace of that bound.
    trace.SetCapacity(2);
    EXPECT_TRUE(trace.Entries().empty());
    for (uint8_t i = 20; i < 23; ++i) trace.Record(RegisterAccess{0, 0, 0x300, i, i, true, true});
    EXPECT_EQ(offsets(), (std::vector<int>{21, 22}));
    EXPECT_EQ(trace.TotalRecorded(), 3u);
}

TEST_F(PacedEricssonCard, LinkTapSeesBothDirectionsWithTimestamps) {
    std::mutex mutex;
    Bytes toModule;
    Bytes toCard;
    uint64_t firstStamp = 0;
    card_->SetLinkTap([&](bool towardsModule, const uint8_t* bytes, size_t n, uint64_t us) {
        std::lock_guard<std::mutex> guard(mutex);
        (towardsModule ? toModule : toCard).insert((towardsModule ? toModule : toCard).end(), bytes, bytes + n);
        if (firstStamp == 0) firstStamp = us;
    });
    RunAt460800();
    LoadSendBuffer(0, {0x01, 0x03, 0x0C, 0x00});
    module_->Send({0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});
    ASSERT_TRUE(module_->WaitReceived(4));
    ASSERT_TRUE(WaitState([](const CardState& s) { return s.receive[0].handedOver; }));
    card_->SetLinkTap(nullptr);
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(toModule, (Bytes{0x01, 0x03, 0x0C, 0x00}));
    EXPECT_EQ(toCard, (Bytes{0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
    const uint64_t now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    EXPECT_LE(firstStamp, now);
    EXPECT_GT(firstStamp + 10'000'000, now);  // within the last ten seconds
}

}  // namespace
}  // namespace cardtest
}  // namespace sim
