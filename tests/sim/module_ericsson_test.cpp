#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "module_test_link.h"
#include "sim/hci.h"
#include "sim/module_ericsson.h"

namespace sim {
namespace {

using namespace std::chrono_literals;
using testing_link::Bytes;
using testing_link::ModuleOnBuiltin;
using testing_link::NoJunk;

const Bytes kAnswerOk = {0x04, 0x0E, 0x04, 0x01, 0x09, 0xFC, 0x00};

Bytes RateCommand(uint8_t code) { return {0x01, 0x09, 0xFC, 0x01, code}; }

// An Ericsson module on the built-in controller, out of reset, no junk.
class EricssonModuleWorld : public ::testing::Test {
protected:
    EricssonModuleWorld() : world(2, NoJunk()) {}
    BluetoothModule& module() { return *world.module; }
    testing_link::TestLink& link() { return *world.link; }

    void SetAnswer(uint32_t delayMs, uint8_t status = 0, bool atOldRate = false, bool answer = true) {
        VendorAnswerKnobs knobs;
        knobs.delayMs = delayMs;
        knobs.status = status;
        knobs.atOldRate = atOldRate;
        knobs.answer = answer;
        module().SetVendorAnswer(knobs);
    }

    ModuleOnBuiltin world;
};

TEST_F(EricssonModuleWorld, RunsAt57600FromPowerOn) {
    EXPECT_EQ(module().Rate(), 57600u);
    world.PowerCycle();
    EXPECT_EQ(module().Rate(), 57600u);
}

TEST_F(EricssonModuleWorld, IgnoresTheCardsLatch) {
    module().LatchRate(921600);
    EXPECT_EQ(module().Rate(), 57600u);
}

TEST_F(EricssonModuleWorld, SwitchesAtOnceAndAnswersAtTheNewRateAfterTheDelay) {
    SetAnswer(300);
    const auto sent = std::chrono::steady_clock::now();
    link().Send(RateCommand(0x02));
    EXPECT_EQ(module().Rate(), 115200u);  // switched before the answer
    EXPECT_EQ(module().BytesQueuedForCard(), 0u);

    const auto taken = link().TakeTimed(7, 5s);
    const auto elapsed = std::chrono::steady_clock::now() - sent;
    ASSERT_EQ(taken.size(), 7u);
    for (size_t i = 0; i < taken.size(); ++i) {
        EXPECT_EQ(taken[i].value, kAnswerOk[i]);
        EXPECT_EQ(taken[i].rate, 115200u);
    }
    EXPECT_GE(elapsed, 300ms);
    const auto counters = module().Counters();
    EXPECT_EQ(counters.vendorCommands, 1u);
    EXPECT_EQ(counters.packetsFromHost, 1u);
    EXPECT_EQ(world.controller->CommandsSeen(), 0u);  // the module's own command
}

TEST_F(EricssonModuleWorld, AnswersThirtyMillisecondsLaterByDefault) {
    EXPECT_EQ(module().Knobs().vendorAnswer.delayMs, 30u);
    const auto sent = std::chrono::steady_clock::now();
    link().Send(RateCommand(0x00));
    EXPECT_EQ(link().Take(7), kAnswerOk);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 30ms);
    EXPECT_EQ(module().Rate(), 460800u);
}

struct RateCodeCase {
    uint8_t code;
    uint32_t rate;
};

class EricssonRateCodes : public EricssonModuleWorld, public ::testing::WithParamInterface<RateCodeCase> {};

TEST_P(EricssonRateCodes, CommandCodeSelectsRate) {
    SetAnswer(0);
    link().Send(RateCommand(GetParam().code));
    EXPECT_EQ(module().Rate(), GetParam().rate);
    EXPECT_EQ(link().Take(7), kAnswerOk);
}

INSTANTIATE_TEST_SUITE_P(Table, EricssonRateCodes,
                         ::testing::Values(RateCodeCase{0, 460800}, RateCodeCase{1, 230400}, RateCodeCase{2, 115200},
                                           RateCodeCase{3, 57600}),
                         [](const ::testing::TestParamInfo<RateCodeCase>& row) {
                             return "Code" + std::to_string(row.param.code) + "At" + std::to_string(row.param.rate);
                         });

TEST_F(EricssonModuleWorld, StatusKnobChangesOnlyTheAnswersStatus) {
    SetAnswer(0, 0x12);
    link().Send(RateCommand(0x01));
    EXPECT_EQ(module().Rate(), 230400u);
    const auto taken = link().TakeTimed(7, 5s);
    ASSERT_EQ(taken.size(), 7u);
    EXPECT_EQ(taken[6].value, 0x12);
    EXPECT_EQ(taken[6].rate, 230400u);
}

TEST_F(EricssonModuleWorld, OldRateKnobAnswersBeforeSwitching) {
    SetAnswer(0, 0, true);
    link().Send(RateCommand(0x00));
    EXPECT_EQ(module().Rate(), 57600u);  // not yet: the answer goes first
    const auto taken = link().TakeTimed(7, 5s);
    ASSERT_EQ(taken.size(), 7u);
    for (size_t i = 0; i < taken.size(); ++i) {
        EXPECT_EQ(taken[i].value, kAnswerOk[i]);
        EXPECT_EQ(taken[i].rate, 57600u);
    }
    EXPECT_EQ(module().Rate(), 460800u);  // once the answer's last byte left
}

TEST_F(EricssonModuleWorld, NoAnswerKnobSwitchesSilently) {
    SetAnswer(0, 0, false, false);
    link().Send(RateCommand(0x01));
    EXPECT_EQ(module().Rate(), 230400u);
    EXPECT_TRUE(link().Take(1, 100ms).empty());
    EXPECT_EQ(module().Counters().vendorCommands, 1u);
}

TEST_F(EricssonModuleWorld, UnknownCodeIsRefusedAtTheRateItRunsAt) {
    SetAnswer(0);
    link().Send(RateCommand(0x07));
    EXPECT_EQ(module().Rate(), 57600u);
    EXPECT_EQ(link().Take(7), (Bytes{0x04, 0x0E, 0x04, 0x01, 0x09, 0xFC, 0x12}));
}

TEST_F(EricssonModuleWorld, CommandWithoutItsCodeIsRefused) {
    SetAnswer(0);
    link().Send({0x01, 0x09, 0xFC, 0x00});
    EXPECT_EQ(module().Rate(), 57600u);
    EXPECT_EQ(link().Take(7), (Bytes{0x04, 0x0E, 0x04, 0x01, 0x09, 0xFC, 0x12}));
}

TEST_F(EricssonModuleWorld, ResetBeforeTheAnswerCancelsItAndReturnsTo57600) {
    SetAnswer(50);
    link().Send(RateCommand(0x00));
    world.PowerCycle();
    EXPECT_EQ(module().Rate(), 57600u);
    EXPECT_TRUE(link().Take(1, 200ms).empty());
}

TEST_F(EricssonModuleWorld, OtherCommandsGoToTheController) {
    link().Send(hci::Command(hci::kReset));
    EXPECT_EQ(link().Take(7), (Bytes{0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
    EXPECT_EQ(world.controller->CommandsSeen(), 1u);
    EXPECT_EQ(module().Counters().vendorCommands, 0u);
}

TEST_F(EricssonModuleWorld, GarbledCommandIsNotTakenForTheRateCommand) {
    SetAnswer(0);
    // The bytes as a wrong rate on the card's side might turn them: no
    // packet indicator among them.
    link().Send({0xF0, 0x80, 0x00, 0xFE, 0x7E});
    EXPECT_EQ(module().Rate(), 57600u);
    EXPECT_EQ(module().Counters().garbageBytes, 5u);
    EXPECT_TRUE(link().Take(1, 50ms).empty());
}

}  // namespace
}  // namespace sim
