// The card reset on both card types: the register sequence the card sees,
// its pauses, and the state it leaves.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "device/device_context.h"
#include "engine/card_reset.h"
#include "engine/interrupt_exclusion.h"
#include "engine/line_rate.h"
#include "engine/receive_engine.h"
#include "engine/register_map.h"
#include "support/ring_buffer.h"
#include "tests/driver/driver_world.h"

namespace driver_test {
namespace {

using RegisterWrite = std::pair<uint8_t, uint8_t>;

std::vector<RegisterWrite> WritesIn(const std::vector<sim::RegisterAccess>& trace) {
    std::vector<RegisterWrite> writes;
    for (const sim::RegisterAccess& access : trace) {
        if (access.write) writes.emplace_back(access.offset, access.value);
    }
    return writes;
}

// Microseconds between the first write of `first` to `offset` and the next
// write of `second` to it.
uint64_t MicrosecondsBetween(const std::vector<sim::RegisterAccess>& trace, uint8_t offset, uint8_t first,
                             uint8_t second) {
    uint64_t start = 0;
    bool started = false;
    for (const sim::RegisterAccess& access : trace) {
        if (!access.write || access.offset != offset) continue;
        if (!started && access.value == first) {
            start = access.microseconds;
            started = true;
        } else if (started && access.value == second) {
            return access.microseconds - start;
        }
    }
    return 0;
}

struct CardTypeRow {
    uint8_t type;
    uint8_t rateLatchValue;  // LINE_CTRL while the rate latches
    uint32_t defaultRate;
};

std::ostream& operator<<(std::ostream& out, const CardTypeRow& row) {
    return out << "type " << static_cast<int>(row.type);
}

class CardReset : public MappedCardWindow, public ::testing::WithParamInterface<CardTypeRow> {
protected:
    void SetUp() override {
        WorldOptions options;
        options.cardType = GetParam().type;
        MapCard(options);
    }

    void Reset() {
        InterruptExclusionScope exclusion(Ctx());
        ResetCard(Ctx());
    }
};

TEST_P(CardReset, WritesTheResetSequenceWithItsPauses) {
    DeviceContext* ctx = Ctx();
    ctx->currentBaud = 0;
    Reset();

    const std::vector<sim::RegisterAccess> trace = CardSocket().Trace().Entries();
    const std::vector<RegisterWrite> expected = {
        {LINE_CTRL, 0x28},  // entering the exclusion disables the interrupt
        {LINE_CTRL, 0x10},
        {AUX_CTRL, 0x84},
        {AUX_CTRL, 0x04},
        {BUF_CTRL, 12},
        {LINE_CTRL, GetParam().rateLatchValue},
        {LINE_CTRL, 0x28},
        {INIT_CFG, 0x3C},
        {AUX_CTRL, 0x2E},
        {LINE_CTRL, 0x68},
        {LINE_CTRL, 0x68},  // leaving it enables it again
    };
    EXPECT_EQ(WritesIn(trace), expected);
    EXPECT_GE(MicrosecondsBetween(trace, AUX_CTRL, 0x84, 0x04), 20000u);
    EXPECT_GE(MicrosecondsBetween(trace, LINE_CTRL, GetParam().rateLatchValue, 0x28), 300000u);
}

TEST_P(CardReset, LeavesTheEngineAtItsStart) {
    DeviceContext* ctx = Ctx();
    ctx->nextRxSlot = 1;
    ctx->nextTxSlot = 1;
    ctx->txSlotBusy[0] = ctx->txSlotBusy[1] = 1;
    ctx->bytesDropped = 7;
    ctx->hwOverrunCount = 3;
    ctx->flowStopCount = 2;
    ctx->ringOverflowCount = 4;
    ctx->baudSwitchPhase = kRateAnswerAwaited;
    ctx->settled = 1;
    ctx->ledThreeShadow = 0x9F;
    ctx->receiveBuffer->put(Sequence(10).data(), 10);
    ctx->sendBuffer->put(Sequence(10).data(), 10);
    ctx->pendingWriteLength = 20;  // a waiting write, as its writer left it

    Reset();

    EXPECT_EQ(ctx->currentBaud, GetParam().defaultRate);
    EXPECT_EQ(ctx->nextRxSlot, 0);
    EXPECT_EQ(ctx->nextTxSlot, 0);
    EXPECT_EQ(ctx->txSlotBusy[0] + ctx->txSlotBusy[1], 0u);
    EXPECT_EQ(ctx->bytesDropped, 0u);
    EXPECT_EQ(ctx->hwOverrunCount, 0);
    EXPECT_EQ(ctx->flowStopCount, 0u);
    EXPECT_EQ(ctx->ringOverflowCount, 4) << "never reset";
    EXPECT_EQ(ctx->baudSwitchPhase, kNoRateSwitch);
    EXPECT_EQ(ctx->awaitingSync, 1u);
    EXPECT_EQ(ctx->settled, 0u);
    EXPECT_EQ(ctx->ledThreeShadow, 0);
    EXPECT_EQ(ctx->controlShadow, 0x68);
    EXPECT_EQ(ctx->auxShadow, 0x2E);
    EXPECT_EQ(ctx->receiveBuffer->count(), 0u);
    EXPECT_EQ(ctx->sendBuffer->count(), 0u);
    EXPECT_EQ(ctx->pendingWriteAborted, 1u) << "the waiting write lost its bytes";
    ctx->pendingWriteLength = 0;
    ctx->pendingWriteAborted = 0;

    const sim::CardState card = card_->State();
    EXPECT_FALSE(card.inReset);
    EXPECT_EQ(card.cardRate, GetParam().defaultRate);
    EXPECT_TRUE(card.led1);
    EXPECT_FALSE(card.rtsOff);
}

TEST_P(CardReset, ResynchronisesOnTheFirstPacketIndicatorAfterwards) {
    Reset();
    DeviceContext* ctx = Ctx();
    card_->InjectReceiveBuffer(sim::Card::Buffer::A, {0x00, 0xFF, 0x7F});
    ReceiveHardwareBuffer(ctx);
    EXPECT_EQ(ctx->receiveBuffer->count(), 0u);
    EXPECT_EQ(ctx->awaitingSync, 1u);

    card_->InjectReceiveBuffer(sim::Card::Buffer::B, {0x00, 0x7F, 0x04, 0x0E, 0x01});
    ReceiveHardwareBuffer(ctx);
    uint8_t kept[8] = {};
    ASSERT_EQ(ctx->receiveBuffer->get(kept, sizeof kept), 3u);
    EXPECT_EQ(kept[0], 0x04);
    EXPECT_EQ(kept[1], 0x0E);
    EXPECT_EQ(kept[2], 0x01);
    EXPECT_EQ(ctx->awaitingSync, 0u);
}

INSTANTIATE_TEST_SUITE_P(CardTypes, CardReset,
                         ::testing::Values(CardTypeRow{sim::kEricssonCardType, 0x3C, 57600},
                                           CardTypeRow{sim::kTervaloCardType, 0x3D, 115200}),
                         [](const ::testing::TestParamInfo<CardTypeRow>& row) {
                             return row.param.type == sim::kEricssonCardType ? std::string("Ericsson")
                                                                             : std::string("Tervalo");
                         });

using ReceiveOutOfTurn = MappedCardWindow;

TEST_F(ReceiveOutOfTurn, BufferOutOfAlternationResetsTheCardAndStoresNothing) {
    DeviceContext* ctx = Ctx();
    card_->InjectReceiveBuffer(sim::Card::Buffer::B, {0x04, 0x0E, 0x01});
    ReceiveHardwareBuffer(ctx);
    EXPECT_EQ(ctx->receiveBuffer->count(), 0u);
    EXPECT_EQ(ctx->nextRxSlot, 0);
    EXPECT_EQ(ctx->awaitingSync, 1u);
    const std::vector<uint8_t> aux = CardSocket().Trace().WritesTo(AUX_CTRL);
    ASSERT_FALSE(aux.empty());
    EXPECT_EQ(aux.front(), 0x84);
}

}  // namespace
}  // namespace driver_test
