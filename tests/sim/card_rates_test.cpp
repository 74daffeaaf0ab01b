// The two card types' rate rules, the card reset, and what a rate mismatch
// does to the bytes on the link.
#include <chrono>
#include <string>
#include <thread>

#include "tests/sim/card_test_support.h"

namespace sim {
namespace cardtest {
namespace {

struct ResetCase {
    const char* name;
    uint8_t typeCode;
    uint32_t rateAfterReset;
};

class ResetSequence : public CardWorld, public ::testing::WithParamInterface<ResetCase> {
protected:
    void SetUp() override { SetUpCard(GetParam().typeCode, false, GetParam().rateAfterReset); }
};

TEST_P(ResetSequence, LeavesTheCardAtItsTypesDefaultRate) {
    RunResetSequence(GetParam().typeCode == kEricssonCardType);
    const CardState s = card_->State();
    EXPECT_EQ(s.cardRate, GetParam().rateAfterReset);
    EXPECT_EQ(s.lineCtrl, 0x68);
    EXPECT_EQ(s.auxCtrl, 0x2E);
    EXPECT_EQ(s.initCfg, 0x3C);
    EXPECT_FALSE(s.inReset);
    EXPECT_EQ(module_->Rate(), GetParam().rateAfterReset);
    // The module was held in reset and let go again.
    const std::vector<bool> resets = module_->Resets();
    ASSERT_GE(resets.size(), 2u);
    EXPECT_TRUE(resets[resets.size() - 2]);
    EXPECT_FALSE(resets.back());
    EXPECT_EQ(socket_->Violations().Count(), 0u) << socket_->Violations().Describe();
}

INSTANTIATE_TEST_SUITE_P(CardTypes, ResetSequence,
                         ::testing::Values(ResetCase{"Ericsson", kEricssonCardType, 57600},
                                           ResetCase{"Tervalo", kTervaloCardType, 115200}),
                         [](const ::testing::TestParamInfo<ResetCase>& row) { return row.param.name; });

struct CodeCase {
    uint8_t lineCtrl;
    uint32_t ericssonRate;
};

class EricssonRateCode : public CardWorld, public ::testing::WithParamInterface<CodeCase> {
protected:
    void SetUp() override { SetUpCard(kEricssonCardType, false, 57600); }
};

TEST_P(EricssonRateCode, TakesEffectAtOnceWithoutTheLatch) {
    Write(reg::LINE_CTRL, GetParam().lineCtrl);
    EXPECT_EQ(card_->State().cardRate, GetParam().ericssonRate);
    EXPECT_TRUE(module_->Latched().empty());  // the Ericsson card passes nothing to its module
}

INSTANTIATE_TEST_SUITE_P(Codes, EricssonRateCode,
                         ::testing::Values(CodeCase{0x68, 57600}, CodeCase{0x69, 115200}, CodeCase{0x6A, 230400},
                                           CodeCase{0x6B, 460800}, CodeCase{0x7B, 460800}),
                         [](const ::testing::TestParamInfo<CodeCase>& row) {
                             return "LineCtrl" + std::to_string(row.param.lineCtrl) + "At" +
                                    std::to_string(row.param.ericssonRate);
                         });

class TervaloCard : public CardWorld {
protected:
    void SetUp() override { SetUpCard(kTervaloCardType, false, 115200); }
};

TEST_F(TervaloCard, LatchPulseSwitchesTo921600AndHoldsIt) {
    RunResetSequence(false);
    const size_t latchedBefore = module_->Latched().size();
    Write(reg::LINE_CTRL, 0x6B);  // code 3 without the latch: no change yet
    EXPECT_EQ(card_->State().cardRate, 115200u);
    EXPECT_EQ(module_->Latched().size(), latchedBefore);
    Write(reg::LINE_CTRL, 0x7B);  // the latch takes the code when it closes
    EXPECT_EQ(card_->State().cardRate, 115200u);
    std::this_thread::sleep_for(100ms);
    Write(reg::LINE_CTRL, 0x6B);
    EXPECT_EQ(card_->State().cardRate, 921600u);
    Write(reg::LINE_CTRL, 0x69);  // code 1 without the latch: held at 921600
    EXPECT_EQ(card_->State().cardRate, 921600u);
    const std::vector<uint32_t> latched = module_->Latched();
    ASSERT_EQ(latched.size(), latchedBefore + 1);
    EXPECT_EQ(latched.back(), 921600u);
    EXPECT_EQ(module_->Rate(), 921600u);
    EXPECT_TRUE(card_->State().uartRateValid);
    EXPECT_EQ(socket_->Violations().Count(), 0u) << socket_->Violations().Describe();
}

class UnpacedEricsson : public CardWorld {
protected:
    void SetUp() override { SetUpCard(kEricssonCardType, false, 57600); }
};

TEST_F(UnpacedEricsson, ResetClearsBuffersStatusAndLinkAndHoldsTheModule) {
    module_->Send({1, 2, 3});
    ASSERT_TRUE(WaitState([](const CardState& s) { return s.receive[0].handedOver; }));
    LoadSendBuffer(1, {});
    ASSERT_NE(Read(reg::INT_STATUS), 0);

    Write(reg::LINE_CTRL, 0x10);
    Write(reg::AUX_CTRL, 0x84);
    CardState s = card_->State();
    EXPECT_TRUE(s.inReset);
    // Both receive buffers stay with the host until it releases them.
    EXPECT_TRUE(s.receive[0].handedOver);
    EXPECT_EQ(s.receive[0].count, 0);
    EXPECT_EQ(s.intStatus, 0);
    EXPECT_EQ(s.fillTarget, 0);
    EXPECT_FALSE(s.initialised);
    EXPECT_TRUE(module_->InReset());
    Write(reg::BUF_CTRL, 1);  // not taken while in reset
    EXPECT_EQ(socket_->Violations().Count(ViolationKind::BufferCommandInReset), 1u);

    std::this_thread::sleep_for(kMinResetPulse * 2);
    Write(reg::AUX_CTRL, 0x04);
    EXPECT_FALSE(card_->State().inReset);
    EXPECT_FALSE(module_->InReset());
    Write(reg::BUF_CTRL, 12);
    Write(reg::LINE_CTRL, 0x3C);
    std::this_thread::sleep_for(kResetLatchHold + 50ms);
    Write(reg::LINE_CTRL, 0x28);
    Write(reg::INIT_CFG, 0x3C);
    module_->Send({7});
    ASSERT_TRUE(WaitState([](const CardState& st) { return st.receive[0].handedOver; }));
    EXPECT_EQ(ReadReceiveBuffer(0), (Bytes{7}));
}

TEST_F(UnpacedEricsson, MismatchedRatesGarbleEveryByteBothWays) {
    module_->SetRate(115200);  // the card runs at 57600
    LoadSendBuffer(0, {0x01, 0x03, 0x0C, 0x00});
    ASSERT_TRUE(module_->WaitReceived(4));
    EXPECT_EQ(module_->Received(), (Bytes{GarbleByte(0x01), GarbleByte(0x03), GarbleByte(0x0C), GarbleByte(0x00)}));

    module_->Send({0x04, 0x0E});
    ASSERT_TRUE(WaitState([](const CardState& s) { return s.receive[0].handedOver; }));
    EXPECT_EQ(ReadReceiveBuffer(0), (Bytes{GarbleByte(0x04), GarbleByte(0x0E)}));
    const LinkCounters c = card_->Counters();
    EXPECT_EQ(c.garbledToModule, 4u);
    EXPECT_EQ(c.garbledFromModule, 2u);

    // Once the card follows, bytes cross unchanged.
    Write(reg::LINE_CTRL, 0x01);
    module_->ClearReceived();
    LoadSendBuffer(1, {0x01});
    ASSERT_TRUE(module_->WaitReceived(1));
    EXPECT_EQ(module_->Received(), (Bytes{0x01}));
}

TEST(GarbleByte, ChangesEveryByteAndIsOneToOne) {
    bool seen[256] = {};
    for (int b = 0; b < 256; ++b) {
        const uint8_t g = GarbleByte(static_cast<uint8_t>(b));
        EXPECT_NE(g, b);
        EXPECT_FALSE(seen[g]);
        seen[g] = true;
    }
}

}  // namespace
}  // namespace cardtest
}  // namespace sim
