// Line-rate switching: the Tervalo card by rate code and latch pulse, the
// Ericsson card by its vendor command through the transmit path, with the
// module's answer swallowed, and the ways either can fail.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "device/device_context.h"
#include "engine/card_reset.h"
#include "engine/interrupt_exclusion.h"
#include "engine/line_rate.h"
#include "engine/receive_engine.h"
#include "engine/register_map.h"
#include "engine/register_window.h"
#include "platform/constants.h"
#include "platform/platform.h"
#include "support/ring_buffer.h"
#include "tests/common/debug_capture.h"
#include "tests/common/pause_hold.h"
#include "tests/driver/driver_world.h"

namespace driver_test {

using test_support::DebugCapture;
namespace {

class TervaloLineRate : public MappedCardWindow {
protected:
    void SetUp() override {
        WorldOptions options;
        options.cardType = sim::kTervaloCardType;
        MapCard(options);
    }
};

TEST_F(TervaloLineRate, SwitchTo921600WritesTheCodeAndPulsesTheLatch) {
    DebugCapture debug;
    ASSERT_EQ(SetLineRateAsStack(Ctx(), 921600), 1u);

    const std::vector<sim::RegisterAccess> trace = CardSocket().Trace().Entries();
    std::vector<uint8_t> line;
    std::vector<uint64_t> at;
    for (const sim::RegisterAccess& access : trace) {
        if (access.write && access.offset == LINE_CTRL) {
            line.push_back(access.value);
            at.push_back(access.microseconds);
        }
    }
    ASSERT_EQ(line, (std::vector<uint8_t>{0x6B, 0x7B, 0x6B}));
    EXPECT_GE(at[2] - at[1], 100000u);
    EXPECT_EQ(debug.Messages(), (std::vector<std::string>{"Writing value: 0x7b to register: 0x22",
                                                          "Writing value: 0x6b to register: 0x22"}));
    EXPECT_EQ(Ctx()->currentBaud, 921600u);
    EXPECT_EQ(card_->State().cardRate, 921600u);
    EXPECT_EQ(card_->State().moduleRate, 921600u);
}

// A card reset by the service (a receive buffer out of turn) during the
// latch pulse takes the latch and puts the card and the module at the
// default rate: the switch must not answer that the link runs at the new
// one.
TEST_F(TervaloLineRate, CardResetDuringTheLatchPulseReportsTheRateInForce) {
    DeviceContext* ctx = Ctx();
    test_support::PauseHold latched(plat::PausePoint::RateLatchHeld);
    std::future<uint32_t> switched = std::async(std::launch::async, [ctx] { return SetLineRateAsStack(ctx, 921600); });
    ASSERT_TRUE(latched.AwaitHeld());
    card_->InjectReceiveBuffer(ctx->nextRxSlot == 0 ? sim::Card::Buffer::B : sim::Card::Buffer::A, {0x04, 0x0E});
    ReceiveHardwareBuffer(ctx);  // as the service: resets the card
    ASSERT_EQ(ctx->settled, 0u) << "the card was reset";
    latched.Release();

    EXPECT_EQ(switched.get(), 0u);
    EXPECT_EQ(ctx->currentBaud, 115200u);
    EXPECT_EQ(card_->State().cardRate, 115200u);
    EXPECT_EQ(card_->State().moduleRate, 115200u);
}

TEST_F(TervaloLineRate, CurrentRateNeedsNoSwitch) {
    DebugCapture debug;
    EXPECT_EQ(SetLineRateAsStack(Ctx(), 2), 1u);  // old code 2: 115200
    EXPECT_TRUE(CardSocket().Trace().WritesTo(LINE_CTRL).empty());
    EXPECT_EQ(debug.Messages(), (std::vector<std::string>{"Old baudrate coding: 2. Rescaling to: 115200"}));
}

struct RefusedRate {
    uint32_t rate;
    uint8_t shadowRateCode;  // what the refusal leaves in controlShadow
    const char* message;     // nullptr: none
};

std::ostream& operator<<(std::ostream& out, const RefusedRate& row) { return out << row.rate; }

class TervaloRefusedRate : public TervaloLineRate, public ::testing::WithParamInterface<RefusedRate> {};

TEST_P(TervaloRefusedRate, ReturnsZeroWithoutWritingTheRegister) {
    DebugCapture debug;
    EXPECT_EQ(SetLineRateAsStack(Ctx(), GetParam().rate), 0u);
    EXPECT_TRUE(CardSocket().Trace().WritesTo(LINE_CTRL).empty());
    EXPECT_EQ(Ctx()->currentBaud, 115200u);
    EXPECT_EQ(Ctx()->controlShadow & LINE_RATE_MASK, GetParam().shadowRateCode);
    if (GetParam().message != nullptr) {
        const std::vector<std::string> messages = debug.Messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), GetParam().message);
    }
    // The next shadowed write carries the code, without a latch pulse.
    EnableCardInterrupt(Ctx());
    EXPECT_EQ(card_->LastWritten(LINE_CTRL), 0x68 | GetParam().shadowRateCode);
}

INSTANTIATE_TEST_SUITE_P(Rates, TervaloRefusedRate,
                         ::testing::Values(RefusedRate{38400, 0, nullptr}, RefusedRate{460800, 2, nullptr},
                                           RefusedRate{230400, 0, "Unknown baudrate for Tervalo card: 230400"},
                                           RefusedRate{0, 0, "Unknown baudrate for Tervalo card: 0"},
                                           RefusedRate{57600, 0, "Unknown baudrate for Tervalo card: 57600"}),
                         [](const ::testing::TestParamInfo<RefusedRate>& row) {
                             return "Rate" + std::to_string(row.param.rate);
                         });

using EricssonLineRateRefusal = MappedCardWindow;

TEST_F(EricssonLineRateRefusal, UnknownRateIsRefusedWithNothingSent) {
    DebugCapture debug;
    EXPECT_EQ(SetLineRateAsStack(Ctx(), 921600), 0u);
    EXPECT_EQ(debug.Messages(), (std::vector<std::string>{"Unknown baudrate for Ericsson card: 921600"}));
    EXPECT_TRUE(CardSocket().Trace().WritesTo(BUF_CTRL).empty());
    EXPECT_EQ(Ctx()->baudSwitchPhase, kNoRateSwitch);
}

TEST_F(EricssonLineRateRefusal, OldCodeZeroRescalesToZeroAndIsRefused) {
    DebugCapture debug;
    EXPECT_EQ(SetLineRateAsStack(Ctx(), 0), 0u);
    EXPECT_EQ(debug.Messages(), (std::vector<std::string>{"Old baudrate coding: 0. Rescaling to: 0",
                                                          "Unknown baudrate for Ericsson card: 0"}));
}

TEST_F(EricssonLineRateRefusal, QueuedBytesRefuseTheSwitch) {
    DebugCapture debug;
    Ctx()->sendBuffer->put(Sequence(3).data(), 3);
    EXPECT_EQ(SetLineRateAsStack(Ctx(), 115200), 0u);
    EXPECT_EQ(debug.Messages(),
              (std::vector<std::string>{"Change baudrate called although there is data in send buffer"}));
    EXPECT_EQ(Ctx()->sendBuffer->count(), 3u);
    EXPECT_EQ(Ctx()->baudSwitchPhase, kNoRateSwitch);
    EXPECT_EQ(card_->LastWritten(LINE_CTRL), 0x68) << "the interrupt is enabled again";
}

TEST_F(EricssonLineRateRefusal, UnknownCardTypeIsRefused) {
    DebugCapture debug;
    Ctx()->hwIdentifier = 5;
    EXPECT_EQ(SetLineRateAsStack(Ctx(), 115200), 0u);
    EXPECT_EQ(debug.Messages(), (std::vector<std::string>{"Cannot set baudrate because of unknown hwIdentifier: 5"}));
    Ctx()->hwIdentifier = 2;
}

// The Ericsson switch end to end: the device opened on the card with its
// module, the command through the transmit engine, the module's answer at
// the new rate.
class EricssonLineRate : public InitialisedDevice {
protected:
    void SetUp() override {
        InitialisedDevice::SetUp();
        if (HasFatalFailure()) return;
        Open();
    }

    // Read_BD_ADDR through the stream at the current rate; true when its
    // Command Complete comes back whole.
    bool ControllerAnswers() {
        const uint8_t command[] = {0x01, 0x09, 0x10, 0x00};
        if (Write(command, sizeof command) != sizeof command) return false;
        uint8_t answer[13] = {};
        uint32_t got = 0;
        const auto deadline = Clock::now() + milliseconds(3000);
        while (got < sizeof answer && Clock::now() < deadline) got += Read(answer + got, sizeof answer - got);
        return got == sizeof answer && answer[0] == 0x04 && answer[1] == 0x0E && answer[4] == 0x09 &&
               answer[5] == 0x10 && answer[6] == 0x00;
    }

    // The module switches its rate at the command but never answers.
    void SilenceRateAnswer() {
        sim::VendorAnswerKnobs silent;
        silent.answer = false;
        module_->SetVendorAnswer(silent);
    }

    // After a failed switch: the driver, the card and the module at the
    // card's default rate, and the controller reachable through it.
    void ExpectBackAtTheDefaultRate() {
        EXPECT_EQ(Ctx()->baudSwitchPhase, kNoRateSwitch);
        EXPECT_EQ(Ctx()->currentBaud, 57600u);
        EXPECT_EQ(card_->State().cardRate, 57600u);
        EXPECT_EQ(module_->Rate(), 57600u);
        EXPECT_TRUE(ControllerAnswers());
    }
};

TEST_F(EricssonLineRate, SwitchAfterTheSettleTimeWithTheAnswerSwallowed) {
    DebugCapture debug;
    DeviceContext* ctx = Ctx();
    ASSERT_EQ(SetLineRateAsStack(ctx, 2), 1u);  // old code 2: 115200
    EXPECT_GE(plat::GetTickCount() - ctx->resetTick, kSettleTimeMs);

    EXPECT_EQ(debug.Messages().front(), "Old baudrate coding: 2. Rescaling to: 115200");
    EXPECT_EQ(module_->Counters().vendorCommands, 1u);
    EXPECT_EQ(module_->Rate(), 115200u);
    EXPECT_EQ(card_->State().cardRate, 115200u);
    EXPECT_EQ(card_->LastWritten(LINE_CTRL) & LINE_RATE_MASK, 1);
    EXPECT_EQ(ctx->currentBaud, 115200u);
    EXPECT_EQ(ctx->baudSwitchPhase, kNoRateSwitch);
    plat::EnterCriticalSection(&ctx->receiveLock);
    EXPECT_EQ(ctx->receiveBuffer->count(), 0u) << "the Command Complete is the driver's own";
    plat::LeaveCriticalSection(&ctx->receiveLock);
    EXPECT_TRUE(ControllerAnswers());
}

TEST_F(EricssonLineRate, SwitchWithTheLinkThreadLateStillSucceeds) {
    DeviceContext* ctx = Ctx();
    // Past the module's settle time, so that the command is queued at once.
    while (plat::GetTickCount() - ctx->resetTick < kSettleTimeMs) plat::Sleep(5);
    // The card's link thread kept off across the hand-off and the card's
    // rate write that follows it: the command it moves late had left at the
    // old rate, before the write.
    card_->StallLink(milliseconds(60));
    ASSERT_EQ(SetLineRateAsStack(ctx, 115200), 1u);
    EXPECT_EQ(module_->Counters().vendorCommands, 1u);
    EXPECT_EQ(card_->Counters().garbledToModule, 0u);
    EXPECT_EQ(module_->Rate(), 115200u);
    EXPECT_EQ(card_->State().cardRate, 115200u);
    EXPECT_EQ(ctx->currentBaud, 115200u);
    EXPECT_TRUE(ControllerAnswers());
}

TEST_F(EricssonLineRate, CommandNotHandedOverInTimeIsWithdrawn) {
    DeviceContext* ctx = Ctx();
    // With the module's CTS held the card sends nothing: twenty bytes of
    // commands keep both hardware send buffers busy.
    module_->SetClearToSendHeld(true);
    const uint8_t readAddress[] = {0x01, 0x09, 0x10, 0x00};
    Bytes commands;
    for (int i = 0; i < 5; ++i) commands.insert(commands.end(), readAddress, readAddress + sizeof readAddress);
    ASSERT_EQ(Write(commands.data(), static_cast<uint32_t>(commands.size())), commands.size());
    ASSERT_TRUE(card_->WaitFor([](const sim::CardState& card) { return card.send[0].busy && card.send[1].busy; },
                               milliseconds(5000)));

    EXPECT_EQ(SetLineRateAsStack(ctx, 230400), 0u);
    EXPECT_EQ(ctx->baudSwitchPhase, kNoRateSwitch);
    EXPECT_EQ(ctx->currentBaud, 57600u);
    plat::EnterCriticalSection(&ctx->sendLock);
    EXPECT_EQ(ctx->sendBuffer->count(), 0u);
    plat::LeaveCriticalSection(&ctx->sendLock);

    // Once the card can send again, nothing of the command leaves.
    module_->SetClearToSendHeld(false);
    EXPECT_TRUE(card_->WaitForLinkIdle(milliseconds(2000)));
    EXPECT_EQ(module_->Counters().vendorCommands, 0u);
    EXPECT_EQ(module_->Rate(), 57600u);
    EXPECT_TRUE(ControllerAnswers()) << "card and module still agree";
}

// The card resets the driver made: AUX_CTRL writes that assert the reset
// (a shadow write while it is asserted, such as an LED change, is none).
size_t CardResets(sim::Socket& socket) {
    size_t resets = 0;
    bool asserted = false;
    for (uint8_t aux : socket.Trace().WritesTo(AUX_CTRL)) {
        const bool now = (aux & AUX_CARD_RESET) != 0;
        if (now && !asserted) ++resets;
        asserted = now;
    }
    return resets;
}

// The module switches without answering: the driver cannot tell which rate
// it runs at, so it resets the card, and both run at the default rate.
TEST_F(EricssonLineRate, MissingAnswerResetsTheCardToOneRateForBoth) {
    SilenceRateAnswer();
    EXPECT_EQ(SetLineRateAsStack(Ctx(), 460800), 0u);
    ExpectBackAtTheDefaultRate();
}

// A packet cut short (its rest purged, or a write that failed) leaves the
// module's parser inside it: the rate command is taken as payload, and the
// module neither switches nor answers. The reset that follows brings the
// card, the module and its parser back to one rate.
TEST_F(EricssonLineRate, SwitchAfterACutPacketEndsWithCardAndModuleAtOneRate) {
    DeviceContext* ctx = Ctx();
    ASSERT_EQ(SetLineRateAsStack(ctx, 115200), 1u);
    const uint8_t cut[] = {0x02, 0x01, 0x20, 0x28, 0x00, 0xAA, 0xBB, 0xCC, 0xDD};  // announces 40 bytes, brings 4
    ASSERT_EQ(Write(cut, sizeof cut), sizeof cut);
    ASSERT_TRUE(WaitUntil(
        [ctx] {
            InterruptExclusionScope exclusion(ctx);
            return ctx->sendBuffer->count() == 0;
        },
        milliseconds(5000)));
    ASSERT_TRUE(card_->WaitForLinkIdle(milliseconds(5000)));

    EXPECT_EQ(SetLineRateAsStack(ctx, 230400), 0u);
    EXPECT_EQ(module_->Counters().vendorCommands, 1u) << "the second command went into the cut packet";
    ExpectBackAtTheDefaultRate();
}

// A receive buffer out of turn resets the card (inside the interrupt
// service) between the hand-off of the command and the card following it:
// that reset ends the switch. The card must not take the new rate behind
// the reset while the module is back at its default.
TEST_F(EricssonLineRate, CardResetAfterTheHandOffEndsTheSwitch) {
    DeviceContext* ctx = Ctx();
    ASSERT_EQ(SetLineRateAsStack(ctx, 115200), 1u);
    const size_t resetsBefore = CardResets(CardSocket());
    // Nothing but the injected buffer arrives while the switch is held.
    SilenceRateAnswer();

    test_support::PauseHold handedOff(plat::PausePoint::RateCommandHandedOff);
    std::future<uint32_t> switched = std::async(std::launch::async, [ctx] { return SetLineRateAsStack(ctx, 230400); });
    ASSERT_TRUE(handedOff.AwaitHeld());
    uint16_t expectedSlot;
    {
        InterruptExclusionScope exclusion(ctx);
        expectedSlot = ctx->nextRxSlot;
    }
    card_->InjectReceiveBuffer(expectedSlot == 0 ? sim::Card::Buffer::B : sim::Card::Buffer::A, {0x04, 0x0E});
    ASSERT_TRUE(WaitUntil([ctx] { return ctx->settled == 0; }, milliseconds(10000))) << "the card was reset";
    handedOff.Release();

    EXPECT_EQ(switched.get(), 0u);
    EXPECT_EQ(CardResets(CardSocket()), resetsBefore + 1) << "no second reset was needed";
    ExpectBackAtTheDefaultRate();
}

// A receive buffer out of turn resets the card (inside the interrupt
// service) while the switch sleeps out the settle time of the open's reset:
// the command must wait for the settle time of the newer reset, or the
// module, not ready yet, does not hear it.
TEST_F(EricssonLineRate, CardResetDuringTheSettleWaitIsWaitedOutToo) {
    DeviceContext* ctx = Ctx();
    const uint64_t unheardBefore = module_->Counters().bytesBeforeReady;
    std::future<uint32_t> switched;
    {
        test_support::PauseHold slept(plat::PausePoint::RateSettleSlept);
        switched = std::async(std::launch::async, [ctx] { return SetLineRateAsStack(ctx, 115200); });
        ASSERT_TRUE(slept.AwaitHeld());
        uint16_t expectedSlot;
        {
            InterruptExclusionScope exclusion(ctx);
            expectedSlot = ctx->nextRxSlot;
        }
        const uint32_t resetBefore = ctx->resetTick;
        card_->InjectReceiveBuffer(expectedSlot == 0 ? sim::Card::Buffer::B : sim::Card::Buffer::A, {0x04, 0x0E});
        ASSERT_TRUE(WaitUntil([ctx, resetBefore] { return ctx->settled == 0 && ctx->resetTick != resetBefore; },
                              milliseconds(10000)))
            << "the card was reset";
    }
    EXPECT_EQ(switched.get(), 1u);
    EXPECT_EQ(module_->Counters().bytesBeforeReady, unheardBefore) << "the command came before the module settled";
    EXPECT_EQ(module_->Rate(), 115200u);
    EXPECT_EQ(ctx->currentBaud, 115200u);
}

}  // namespace
}  // namespace driver_test
