// The Ericsson line-rate switch end to end in virtual time: the device open
// on the card with its module and built-in controller, the rate asked for
// as a stack asks (SetCommState), the command through the transmit engine,
// the module's answer at the new rate, or the reset that brings card and
// module back to one rate when the switch fails. Each switch sleeps out
// the settle time of the open's reset (1500 ms) and, when the module does
// not answer, the answer's wait (1000 ms) and the reset again, all in
// virtual time (tests/serial/virtual_time/calm_run.h).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "device/device_context.h"
#include "engine/card_reset.h"
#include "engine/interrupt_exclusion.h"
#include "engine/line_rate.h"
#include "engine/register_map.h"
#include "platform/constants.h"
#include "platform/deterministic.h"
#include "platform/platform.h"
#include "platform/serial_records.h"
#include "sim/bluetooth_module.h"
#include "sim/card.h"
#include "support/ring_buffer.h"
#include "tests/explore/model_world.h"
#include "tests/serial/virtual_time/calm_run.h"

namespace engine_test {
namespace {

using serial_test::PollUntil;
using Bytes = std::vector<uint8_t>;

// Read_BD_ADDR through the stream at the current rate; true when its
// Command Complete comes back whole.
bool ControllerAnswers(const explore::ModelWorld& world, uintptr_t open) {
    const uint8_t command[] = {0x01, 0x09, 0x10, 0x00};
    if (world.Device().Write(open, command, sizeof command) != sizeof command) return false;
    world.SetReadTimeouts(open, 5, 0, 100);
    uint8_t answer[13] = {};
    uint32_t got = 0;
    const uint64_t deadline = plat::det::VirtualNow() + 3000;
    while (got < sizeof answer && plat::det::VirtualNow() < deadline) {
        got += world.Device().Read(open, answer + got, sizeof answer - got);
    }
    return got == sizeof answer && answer[0] == 0x04 && answer[1] == 0x0E && answer[4] == 0x09 && answer[5] == 0x10 &&
           answer[6] == 0x00;
}

// The module switches its rate at the command but never answers.
void SilenceRateAnswer(const explore::ModelWorld& world) {
    sim::VendorAnswerKnobs silent;
    silent.answer = false;
    world.Module().SetVendorAnswer(silent);
}

// After a failed switch: the driver, the card and the module at the card's
// default rate, and the controller reachable through it.
void ExpectBackAtTheDefaultRate(const explore::ModelWorld& world, uintptr_t open) {
    EXPECT_EQ(world.Ctx()->baudSwitchPhase, kNoRateSwitch);
    EXPECT_EQ(world.Ctx()->currentBaud, 57600u);
    EXPECT_EQ(world.Card().State().cardRate, 57600u);
    EXPECT_EQ(world.Module().Rate(), 57600u);
    EXPECT_TRUE(ControllerAnswers(world, open));
}

void SwitchAfterTheSettleTimeWithTheAnswerSwallowed(const explore::ModelWorld& world, uintptr_t open) {
    DeviceContext* ctx = world.Ctx();
    ASSERT_TRUE(world.SetRate(open, 115200));
    EXPECT_GE(plat::GetTickCount() - ctx->resetTick, kSettleTimeMs);
    EXPECT_EQ(world.Module().Counters().vendorCommands, 1u);
    EXPECT_EQ(world.Module().Rate(), 115200u);
    EXPECT_EQ(world.Card().State().cardRate, 115200u);
    EXPECT_EQ(world.Card().LastWritten(LINE_CTRL) & LINE_RATE_MASK, 1);
    EXPECT_EQ(ctx->currentBaud, 115200u);
    EXPECT_EQ(ctx->baudSwitchPhase, kNoRateSwitch);
    plat::EnterCriticalSection(&ctx->receiveLock);
    EXPECT_EQ(ctx->receiveBuffer->count(), 0u) << "the Command Complete is the driver's own";
    plat::LeaveCriticalSection(&ctx->receiveLock);
    EXPECT_TRUE(ControllerAnswers(world, open));
}

void SwitchWithTheLinkThreadLateStillSucceeds(const explore::ModelWorld& world, uintptr_t open) {
    DeviceContext* ctx = world.Ctx();
    // Past the module's settle time, so that the command is queued at once.
    while (plat::GetTickCount() - ctx->resetTick < kSettleTimeMs) plat::Sleep(5);
    // The card's link kept off across the hand-off and the card's rate
    // write that follows it: the command it moves late had left at the old
    // rate, before the write.
    world.Card().StallLink(std::chrono::milliseconds(60));
    ASSERT_TRUE(world.SetRate(open, 115200));
    EXPECT_EQ(world.Module().Counters().vendorCommands, 1u);
    EXPECT_EQ(world.Card().Counters().garbledToModule, 0u);
    EXPECT_EQ(world.Module().Rate(), 115200u);
    EXPECT_EQ(world.Card().State().cardRate, 115200u);
    EXPECT_EQ(ctx->currentBaud, 115200u);
    EXPECT_TRUE(ControllerAnswers(world, open));
}

void CommandNotHandedOverInTimeIsWithdrawn(const explore::ModelWorld& world, uintptr_t open) {
    DeviceContext* ctx = world.Ctx();
    // With the module's CTS held the card sends nothing: twenty bytes of
    // commands keep both hardware send buffers busy.
    world.Module().SetClearToSendHeld(true);
    const uint8_t readAddress[] = {0x01, 0x09, 0x10, 0x00};
    Bytes commands;
    for (int i = 0; i < 5; ++i) commands.insert(commands.end(), readAddress, readAddress + sizeof readAddress);
    ASSERT_EQ(world.Device().Write(open, commands.data(), static_cast<uint32_t>(commands.size())), commands.size());
    ASSERT_TRUE(PollUntil(5000, [&] {
        const sim::CardState card = world.Card().State();
        return card.send[0].busy && card.send[1].busy;
    }));

    EXPECT_FALSE(world.SetRate(open, 230400));
    EXPECT_EQ(ctx->baudSwitchPhase, kNoRateSwitch);
    EXPECT_EQ(ctx->currentBaud, 57600u);
    EXPECT_EQ(serial_test::CommStatus(world, open).ComStat.cbOutQue, 0u);

    // Once the card can send again, nothing of the command leaves.
    world.Module().SetClearToSendHeld(false);
    plat::Sleep(2000);
    EXPECT_EQ(world.Module().Counters().vendorCommands, 0u);
    EXPECT_EQ(world.Module().Rate(), 57600u);
    EXPECT_TRUE(ControllerAnswers(world, open)) << "card and module still agree";
}

// The module switches without answering: the driver cannot tell which rate
// it runs at, so it resets the card, and both run at the default rate.
void MissingAnswerResetsTheCardToOneRateForBoth(const explore::ModelWorld& world, uintptr_t open) {
    SilenceRateAnswer(world);
    EXPECT_FALSE(world.SetRate(open, 460800));
    ExpectBackAtTheDefaultRate(world, open);
}

// A packet cut short leaves the module's parser inside it: the rate command
// is taken as payload, and the module neither switches nor answers. The
// reset that follows brings the card, the module and its parser back to one
// rate.
void SwitchAfterACutPacketEndsWithCardAndModuleAtOneRate(const explore::ModelWorld& world, uintptr_t open) {
    ASSERT_TRUE(world.SetRate(open, 115200));
    const uint8_t cut[] = {0x02, 0x01, 0x20, 0x28, 0x00, 0xAA, 0xBB, 0xCC, 0xDD};  // announces 40 bytes, brings 4
    ASSERT_EQ(world.Device().Write(open, cut, sizeof cut), sizeof cut);
    ASSERT_TRUE(PollUntil(5000, [&] { return serial_test::CommStatus(world, open).ComStat.cbOutQue == 0; }));
    plat::Sleep(500);  // far more than the last of the packet takes to leave the card

    EXPECT_FALSE(world.SetRate(open, 230400));
    EXPECT_EQ(world.Module().Counters().vendorCommands, 1u) << "the second command went into the cut packet";
    ExpectBackAtTheDefaultRate(world, open);
}

struct RateSwitchCase {
    const char* name;
    void (*scenario)(const explore::ModelWorld& world, uintptr_t open);
};

void PrintTo(const RateSwitchCase& c, std::ostream* os) { *os << c.name; }

const RateSwitchCase kRateSwitchCases[] = {
    {"SwitchAfterTheSettleTimeWithTheAnswerSwallowed", SwitchAfterTheSettleTimeWithTheAnswerSwallowed},
    {"SwitchWithTheLinkThreadLateStillSucceeds", SwitchWithTheLinkThreadLateStillSucceeds},
    {"CommandNotHandedOverInTimeIsWithdrawn", CommandNotHandedOverInTimeIsWithdrawn},
    {"MissingAnswerResetsTheCardToOneRateForBoth", MissingAnswerResetsTheCardToOneRateForBoth},
    {"SwitchAfterACutPacketEndsWithCardAndModuleAtOneRate", SwitchAfterACutPacketEndsWithCardAndModuleAtOneRate},
};

class EricssonLineRate : public ::testing::TestWithParam<RateSwitchCase> {};

// A few seeds: each orders the client and the model's tasks differently
// among equals.
TEST_P(EricssonLineRate, EndsWithCardAndModuleAtOneRate) {
    const RateSwitchCase& c = GetParam();
    for (uint64_t seed : {1u, 3u, 5u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const bool ran = serial_test::RunCalm(c.name, seed, [&](explore::ModelWorld& world, uintptr_t open) {
            c.scenario(world, open);
            world.Device().Close(open);
        });
        ASSERT_TRUE(ran);
    }
}

std::string RateSwitchCaseName(const ::testing::TestParamInfo<RateSwitchCase>& row) { return row.param.name; }

INSTANTIATE_TEST_SUITE_P(Switches, EricssonLineRate, ::testing::ValuesIn(kRateSwitchCases), RateSwitchCaseName);

}  // namespace
}  // namespace engine_test
