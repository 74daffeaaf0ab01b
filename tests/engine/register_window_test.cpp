// The shadowed control registers and the LED routines on the card's window.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "device/device_context.h"
#include "driver/device_lifecycle.h"
#include "engine/register_map.h"
#include "engine/register_window.h"
#include "tests/common/debug_capture.h"
#include "tests/driver/driver_world.h"

namespace driver_test {

using test_support::DebugCapture;
namespace {

class ShadowedRegisters : public MappedCardWindow {
protected:
    uint8_t LastLineControl() { return card_->LastWritten(LINE_CTRL); }
    uint8_t LastAuxControl() { return card_->LastWritten(AUX_CTRL); }
};

TEST_F(ShadowedRegisters, LedTwoWithoutSecondLedDarkensLedOne) {
    OSKRALedTwoCtrl(Ctx(), 1);
    EXPECT_EQ(LastAuxControl(), 0x26);
    EXPECT_FALSE(card_->State().led1);
    OSKRALedTwoCtrl(Ctx(), 0);
    EXPECT_EQ(LastAuxControl(), 0x2E);
    EXPECT_TRUE(card_->State().led1);
}

TEST_F(ShadowedRegisters, LedTwoWithSecondLedDrivesBitFourAndItsCompanion) {
    SetHasLedTwo(Ctx(), 1);
    OSKRALedTwoCtrl(Ctx(), 1);
    EXPECT_EQ(LastAuxControl(), 0x2E | 0x10 | 0x40);
    OSKRALedTwoCtrl(Ctx(), 0);
    EXPECT_EQ(LastAuxControl(), 0x2E | 0x40);
}

TEST_F(ShadowedRegisters, LedThreeOnTheEricssonCardChangesNothingAndSaysSo) {
    DebugCapture debug;
    CardSocket().Trace().Clear();
    OSKRALedThreeCtrl(Ctx(), 1, 0x15);
    EXPECT_TRUE(CardSocket().Trace().WritesTo(LED3_CTRL).empty());
    EXPECT_EQ(Ctx()->ledThreeShadow, 0);
    EXPECT_EQ(debug.Messages(),
              (std::vector<std::string>{"OSKRALedThreeCtrl called",
                                        "OSKRALedThreeCtrl called although this is not a tervalo card!"}));
}

class ShadowedRegistersOfTervaloCard : public ShadowedRegisters {
protected:
    void SetUp() override {
        WorldOptions options;
        options.cardType = sim::kTervaloCardType;
        MapCard(options);
    }
};

TEST_F(ShadowedRegistersOfTervaloCard, LedThreeTakesFiveBitsAndKeepsBitsFiveAndSix) {
    OSKRALedThreeCtrl(Ctx(), 0, 0xFF);
    EXPECT_EQ(card_->LastWritten(LED3_CTRL), 0x1F);
    OSKRALedThreeCtrl(Ctx(), 1, 0x02);
    EXPECT_EQ(card_->LastWritten(LED3_CTRL), 0x82);
}

TEST_F(ShadowedRegisters, RtsLineLooksAtTheLowSixteenBitsOnly) {
    SetRtsLine(Ctx(), 2);
    EXPECT_EQ(LastLineControl() & LINE_RTS_OFF, LINE_RTS_OFF);
    SetRtsLine(Ctx(), 0x10001);
    EXPECT_EQ(LastLineControl() & LINE_RTS_OFF, 0);
    SetRtsLine(Ctx(), 0x10000);
    EXPECT_EQ(LastLineControl() & LINE_RTS_OFF, LINE_RTS_OFF);
    SetRtsLine(Ctx(), 1);
    EXPECT_EQ(LastLineControl(), 0x68);
}

TEST_F(ShadowedRegisters, EveryWriteCarriesAllShadowBits) {
    SetRtsLine(Ctx(), 0);
    DisableCardInterrupt(Ctx());
    EnableCardInterrupt(Ctx());
    EXPECT_EQ(LastLineControl(), 0x6C);
    EXPECT_TRUE(card_->State().rtsOff);
}

TEST_F(ShadowedRegisters, ConcurrentChangesOfOneShadowLoseNoBit) {
    // The interrupt enable, RTS and the LEDs change from three threads at
    // once, as the service, a control request and the timer thread do.
    constexpr int kRounds = 2000;
    std::thread service([&] {
        for (int i = 0; i < kRounds; ++i) {
            DisableCardInterrupt(Ctx());
            EnableCardInterrupt(Ctx());
        }
    });
    std::thread control([&] {
        for (int i = 0; i < kRounds; ++i) {
            SetRtsLine(Ctx(), 0);
            SetRtsLine(Ctx(), 1);
            ChangeAuxControl(Ctx(), 0, AUX_CTS_FLOW_OFF);
            ChangeAuxControl(Ctx(), AUX_CTS_FLOW_OFF, 0);
        }
    });
    std::thread timer([&] {
        for (int i = 0; i < kRounds; ++i) {
            OSKRALedTwoCtrl(Ctx(), 1);
            OSKRALedTwoCtrl(Ctx(), 0);
        }
    });
    service.join();
    control.join();
    timer.join();
    EXPECT_EQ(Ctx()->controlShadow, 0x68);
    EXPECT_EQ(Ctx()->auxShadow, 0x2E);
    EXPECT_EQ(LastLineControl(), Ctx()->controlShadow);
    EXPECT_EQ(LastAuxControl(), Ctx()->auxShadow);
}

TEST(RegisterWindowWhileClosed, ReadsGiveAllOnesAndWritesDoNothing) {
    DeviceContext* ctx = CreateDeviceContext();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ReadRegister(ctx, INT_STATUS), 0xFF);
    WriteRegister(ctx, BUF_CTRL, 1);
    EnableCardInterrupt(ctx);
    OSKRALedOneCtrl(ctx, 1);
    EXPECT_EQ(ctx->controlShadow, LINE_INTERRUPT_ENABLE);
    DestroyDeviceContext(ctx);
}

}  // namespace
}  // namespace driver_test
