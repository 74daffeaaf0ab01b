// The card's reset rule in virtual time: the driver's reset sequence, with
// one step changed per row, written through a Card Services client's mapped
// window on the card with the real module of its type, then HCI_Reset sent
// and its Command Complete looked for. The pulse, the latch's hold, the
// module's settle time and the wait for the answer all pass on the
// scheduler's clock, at no wall-clock cost, and the pulse lasts what the
// row says (in real time a busy host can stretch it past the card's
// minimum: card_rules_test.cpp skips the row then).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "platform/cardservices.h"
#include "platform/deterministic.h"
#include "platform/platform.h"
#include "sim/card.h"
#include "sim/module_factory.h"
#include "sim/socket.h"
#include "sim/world.h"
#include "tests/serial/virtual_time/calm_run.h"
#include "tests/sim/card_test_support.h"
#include "tests/sim/reset_rule_cases.h"

namespace sim {
namespace cardtest {
namespace {

plat::STATUS TakeEvent(plat::CARD_EVENT, plat::CARD_SOCKET_HANDLE, plat::CARD_EVENT_PARMS*) {
    return plat::CERR_SUCCESS;
}

// The card in socket 0 with its real module, and a client holding a mapped,
// configured window on it, as the driver holds one after open. Built and
// taken down inside a run.
class MappedCard {
public:
    explicit MappedCard(uint8_t typeCode) {
        world_ = std::make_unique<World>(WorldOptions{});
        ModuleOptions options;
        options.knobs.junkAfterReset = false;
        options.knobs.settleMs = kSettleMs;
        card_ = world_->InsertCard(0, typeCode, options);
        if (card_ == nullptr) plat::det::FailRun("the card could not be inserted");
        if (!api_.Bind()) plat::det::FailRun("Card Services would not bind");
        auto parms = DriverRegistration(1);
        client_ = api_.RegisterClient(&TakeEvent, &parms);
        auto window = DriverWindow(0);
        plat::CARD_WINDOW_HANDLE handle = client_ == nullptr ? nullptr : api_.RequestWindow(client_, &window);
        regs_ = handle == nullptr ? nullptr
                                  : static_cast<volatile uint8_t*>(api_.MapWindow(handle, 0x300, 64, nullptr));
        auto config = DriverConfiguration(0);
        if (regs_ == nullptr || api_.RequestConfiguration(client_, &config) != plat::CERR_SUCCESS) {
            plat::det::FailRun("the card's window could not be mapped and configured");
        }
        world_->GetSocket(0).Violations().Clear();
    }
    ~MappedCard() {
        if (client_ != nullptr) api_.DeregisterClient(client_);
        api_.Unbind();
        world_.reset();
    }
    MappedCard(const MappedCard&) = delete;
    MappedCard& operator=(const MappedCard&) = delete;

    Card& TheCard() const { return *card_; }
    ViolationLog& Violations() const { return world_->GetSocket(0).Violations(); }

    // The driver's reset sequence with `steps`; returns how long the reset
    // was held, in virtual microseconds.
    uint64_t RunResetSequence(bool ericsson, const ResetSteps& steps) {
        Write(reg::LINE_CTRL, steps.latchBeforeReset ? 0x10 : 0x00);
        const uint64_t pulseStart = plat::det::VirtualMicros();
        Write(reg::AUX_CTRL, 0x84);
        plat::Sleep(static_cast<uint32_t>(steps.pulse.count()));
        Write(reg::AUX_CTRL, 0x04);
        const uint64_t pulse = plat::det::VirtualMicros() - pulseStart;
        if (steps.releaseBuffers) Write(reg::BUF_CTRL, 12);
        Write(reg::LINE_CTRL, ericsson ? 0x3C : 0x3D);
        plat::Sleep(static_cast<uint32_t>(steps.latchHold.count()));
        Write(reg::LINE_CTRL, 0x28);
        if (steps.initialConfiguration) Write(reg::INIT_CFG, 0x3C);
        Write(reg::AUX_CTRL, 0x2E);
        Write(reg::LINE_CTRL, 0x68);
        return pulse;
    }

    // Sends HCI_Reset from send buffer A and reads what comes back within
    // 600 virtual ms, each receive buffer when the card reports it full.
    Bytes AskForResetComplete() {
        Write(reg::BUF_A, static_cast<uint8_t>(kReset.size()));
        for (size_t i = 0; i < kReset.size(); ++i) Write(static_cast<uint8_t>(reg::BUF_A + 1 + i), kReset[i]);
        Write(reg::BUF_CTRL, 1);
        Bytes got;
        const uint64_t deadline = plat::det::VirtualNow() + 600;
        int slot = 0;
        while (!Contains(got, kResetComplete)) {
            const uint64_t now = plat::det::VirtualNow();
            const uint8_t full = slot == 0 ? 0x04 : 0x08;
            if (now >= deadline || !card_->WaitFor([full](const CardState& s) { return (s.intStatus & full) != 0; },
                                                   std::chrono::milliseconds(deadline - now))) {
                break;
            }
            const Bytes part = ReadReceiveBuffer(slot);
            got.insert(got.end(), part.begin(), part.end());
            slot ^= 1;
        }
        return got;
    }

private:
    uint8_t Read(uint8_t offset) { return plat::ReadRegisterUchar(regs_ + offset); }
    void Write(uint8_t offset, uint8_t value) { plat::WriteRegisterUchar(regs_ + offset, value); }

    // As the driver's receive engine reads a handed-over buffer: the first
    // fifteen bytes, the bank switched, the rest; then the buffer released.
    Bytes ReadReceiveBuffer(int slot) {
        const uint8_t base = slot == 0 ? reg::BUF_A : reg::BUF_B;
        const uint8_t length = std::min<uint8_t>(Read(base), 31);
        Bytes bytes(length);
        Write(reg::BUF_CTRL, 0);  // the first bank: the length and fifteen bytes
        for (uint8_t i = 0; i < length; ++i) {
            if (i == 15) Write(reg::BUF_CTRL, 16);  // the second bank: the rest, from its start
            bytes[i] = Read(static_cast<uint8_t>(i < 15 ? base + 1 + i : base + i - 15));
        }
        if (length <= 15) Write(reg::BUF_CTRL, 16);
        Write(reg::INT_STATUS, slot == 0 ? 4 : 8);
        Write(reg::BUF_CTRL, slot == 0 ? 4 : 8);
        return bytes;
    }

    std::unique_ptr<World> world_;
    Card* card_ = nullptr;
    CardServicesApi api_;
    plat::CARD_CLIENT_HANDLE client_ = nullptr;
    volatile uint8_t* regs_ = nullptr;
};

class ResetRule : public ::testing::TestWithParam<ResetRuleCase> {};

// Two seeds: each orders the client, the link and Card Services' tasks
// differently among equals.
TEST_P(ResetRule, DecidesWhetherTheModuleAnswers) {
    const ResetRuleCase& c = GetParam();
    for (uint64_t seed : {1u, 3u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        bool ran = false;
        plat::det::Run(serial_test::CalmRunOptions(c.name, seed), [&] {
            MappedCard card(c.typeCode);
            const uint64_t pulseMicros = card.RunResetSequence(c.typeCode == kEricssonCardType, c.steps);
            // The row's pulse and the two register writes' own time: in
            // virtual time no host stretches it.
            const uint64_t askedMicros = static_cast<uint64_t>(c.steps.pulse.count()) * 1000u;
            EXPECT_GE(pulseMicros, askedMicros);
            EXPECT_LT(pulseMicros, askedMicros + 1000u) << "the reset was held longer than the row says";
            if (c.waitSettle) plat::Sleep(kSettleMs);
            const Bytes got = card.AskForResetComplete();
            const bool answered = std::search(got.begin(), got.end(), kResetComplete.begin(), kResetComplete.end()) !=
                                  got.end();
            EXPECT_EQ(answered, c.answered) << got.size() << " bytes came back";
            if (c.answered) {
                EXPECT_EQ(card.Violations().Count(), 0u) << card.Violations().Describe();
                EXPECT_EQ(card.TheCard().Counters().garbledFromModule, 0u);
            } else if (c.counted) {
                EXPECT_GT(card.Violations().Count(c.violation), 0u) << card.Violations().Describe();
            }
            ran = true;
        });
        ASSERT_TRUE(ran);
    }
}

INSTANTIATE_TEST_SUITE_P(CardTypes, ResetRule, ::testing::ValuesIn(kResetRuleCases), ResetRuleCaseName);

}  // namespace
}  // namespace cardtest
}  // namespace sim
