// The card with the real module models on its link: HCI through the
// register window, the Ericsson line-rate command with the card following
// (or not), the Tervalo module following its card's latch.
#include <algorithm>
#include <chrono>
#include <thread>

#include "sim/module_factory.h"
#include "tests/sim/card_test_support.h"

namespace sim {
namespace cardtest {
namespace {

const Bytes kReset = {0x01, 0x03, 0x0C, 0x00};
const Bytes kResetComplete = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};

class CardWithModule : public CardWorld {
protected:
    // The module talks at once: its settle time is left out.
    void SetUpWithModule(uint8_t typeCode, bool paced, ModuleOptions options = ModuleOptions{}) {
        SetUpCard(typeCode, paced, 57600);
        options.knobs.settleMs = 0;
        card_->AttachModule(MakeModule(typeCode, options));
        module_ = nullptr;  // the scripted module is gone
    }

    // Reads handed-over buffers in their alternation until `pattern` has
    // come or the time is up; returns everything read.
    Bytes ReceiveUntil(const Bytes& pattern, std::chrono::milliseconds timeout = 3s) {
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::search(got.begin(), got.end(), pattern.begin(), pattern.end()) == got.end()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            const int slot = nextSlot_;
            if (left.count() <= 0 ||
                !WaitState([slot](const CardState& s) { return s.receive[slot].handedOver; }, left)) {
                break;
            }
            const Bytes part = ReadReceiveBuffer(slot);
            got.insert(got.end(), part.begin(), part.end());
            nextSlot_ ^= 1;
        }
        return got;
    }
    static bool Contains(const Bytes& haystack, const Bytes& needle) {
        return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
    }

    int nextSlot_ = 0;
};

TEST_F(CardWithModule, EricssonModuleAnswersResetThroughTheCard) {
    SetUpWithModule(kEricssonCardType, true);
    LoadSendBuffer(0, kReset);
    const Bytes got = ReceiveUntil(kResetComplete);
    EXPECT_TRUE(Contains(got, kResetComplete)) << got.size() << " bytes";
    EXPECT_EQ(socket_->Violations().Count(), 0u) << socket_->Violations().Describe();
}

struct FollowCase {
    const char* name;
    bool cardFollows;
    bool answerAtOldRate;  // the module's knob: it answers before it switches
};

class EricssonRateCommand : public CardWithModule, public ::testing::WithParamInterface<FollowCase> {};

TEST_P(EricssonRateCommand, AnswerIsReadableOnlyWhenTheCardFollows) {
    ModuleOptions options;
    options.knobs.vendorAnswer.atOldRate = GetParam().answerAtOldRate;
    SetUpWithModule(kEricssonCardType, false, options);
    // Let the junk of the power-on pass first.
    LoadSendBuffer(0, kReset);
    ASSERT_TRUE(Contains(ReceiveUntil(kResetComplete), kResetComplete));

    LoadSendBuffer(1, {0x01, 0x09, 0xFC, 0x01, 0x02});  // 115200
    ASSERT_TRUE(WaitState([](const CardState& s) { return (s.intStatus & 0x02) != 0; }));
    if (GetParam().cardFollows) Write(reg::LINE_CTRL, 0x01);
    const Bytes answer = {0x04, 0x0E, 0x04, 0x01, 0x09, 0xFC, 0x00};
    const Bytes got = ReceiveUntil(answer, 500ms);
    const bool readable = GetParam().cardFollows && !GetParam().answerAtOldRate;
    EXPECT_EQ(Contains(got, answer), readable);
    if (!readable) {
        EXPECT_FALSE(got.empty());  // the answer came, garbled
        EXPECT_GT(card_->Counters().garbledFromModule, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Card, EricssonRateCommand,
                         ::testing::Values(FollowCase{"Follows", true, false}, FollowCase{"StaysBehind", false, false},
                                           FollowCase{"FollowsAnAnswerSentAtTheOldRate", true, true}),
                         [](const ::testing::TestParamInfo<FollowCase>& row) { return row.param.name; });

TEST_F(CardWithModule, TervaloModuleRunsAtTheLatchedRate) {
    SetUpWithModule(kTervaloCardType, false);
    Write(reg::LINE_CTRL, 0x7B);
    std::this_thread::sleep_for(kRateLatchHold * 2);
    Write(reg::LINE_CTRL, 0x6B);
    const CardState s = card_->State();
    EXPECT_EQ(s.cardRate, 921600u);
    EXPECT_EQ(s.moduleRate, 921600u);
    LoadSendBuffer(0, kReset);
    EXPECT_TRUE(Contains(ReceiveUntil(kResetComplete), kResetComplete));
    EXPECT_EQ(card_->Counters().garbledFromModule, 0u);
}

}  // namespace
}  // namespace cardtest
}  // namespace sim

namespace sim {
namespace cardtest {
namespace {

TEST(WorldWithModule, InsertsTheModuleOfTheCardType) {
    WorldOptions options;
    options.paced = false;
    World world(options);
    Card* card = world.InsertCard(0, kTervaloCardType, ModuleOptions{});
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->TypeCode(), kTervaloCardType);
    EXPECT_FALSE(card->Paced());
    EXPECT_NE(dynamic_cast<BluetoothModule*>(card->GetModule()), nullptr);
    EXPECT_EQ(card->State().moduleRate, kTervaloPowerOnRate);
}

}  // namespace
}  // namespace cardtest
}  // namespace sim
