// A change of the card's rate cuts the byte on the wire: a UART that changes
// its rate during a byte's 10 bit times samples the rest of it at the wrong
// rate, in either direction. A driver that changes the rate code (Ericsson)
// or closes the latch (Tervalo) before its last byte has left the wire loses
// that byte; a byte that ended before the change arrives intact, even when
// the link has not yet moved it on.
//
// The test cannot choose the moment a byte is on the wire, so it sends one
// byte at a time, changes the rate as soon as the byte shows on the wire and
// judges each try by the byte's time from the link tap: a change inside the
// byte's wire time must garble it, a change after its end must not, and a
// try too close to either edge to tell (a slow host) proves nothing.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "tests/sim/card_test_support.h"

namespace sim {
namespace cardtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kLatch = 0x10;
// Well inside a byte time at 115200 (86.8 us) and far above the error of
// the tap's microsecond stamps.
constexpr auto kMargin = std::chrono::microseconds(5);
constexpr int kMaxTries = 200;

struct RateChangeCase {
    const char* name;
    uint8_t typeCode;
    bool toModule;  // the byte goes card to module
};

class RateChangeOnTheWire : public CardWorld, public ::testing::WithParamInterface<RateChangeCase> {
protected:
    void SetUp() override {
        SetUpCard(GetParam().typeCode, true, Tervalo() ? 115200 : 57600);
        // The tap stamps on the model's clock, as wall time from the card's
        // offset; the same offset taken now maps this test's clock onto it.
        wallOffset_ = std::chrono::system_clock::now().time_since_epoch() -
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          Clock::now().time_since_epoch());
        card_->SetLinkTap([this](bool toModule, const uint8_t*, size_t n, uint64_t us) {
            if (toModule != GetParam().toModule || n != 1) return;
            std::lock_guard<std::mutex> guard(mutex_);
            arrivals_.push_back(us);
        });
    }
    void TearDown() override {
        if (card_ != nullptr) card_->SetLinkTap(nullptr);
        CardWorld::TearDown();
    }

    bool Tervalo() const { return GetParam().typeCode == kTervaloCardType; }
    // The byte's time at the rate both ends run at before a change.
    Clock::duration ByteTime() const {
        return std::chrono::nanoseconds(10'000'000'000LL / (Tervalo() ? 115200 : 57600));
    }

    // Ready for a change: the Tervalo latch holds code 3 (921600) for its
    // time; the Ericsson card needs nothing.
    void Arm() {
        if (!Tervalo()) return;
        Write(reg::LINE_CTRL, kLatch | 3);
        std::this_thread::sleep_for(kRateLatchHold + 10ms);
    }
    // The card's rate changes now: the Ericsson card goes to 115200 and back
    // (its module stays at 57600); the Tervalo latch closes on code 3, and
    // the card and its module run at 921600.
    void ChangeRate() {
        if (Tervalo()) {
            Write(reg::LINE_CTRL, 3);
        } else {
            Write(reg::LINE_CTRL, 1);
            Write(reg::LINE_CTRL, 0);
        }
    }
    // Back at the rate the next byte goes at.
    void Restore() {
        if (!Tervalo()) return;
        Write(reg::LINE_CTRL, kLatch | 1);
        std::this_thread::sleep_for(kRateLatchHold + 10ms);
        Write(reg::LINE_CTRL, 1);
        ASSERT_TRUE(WaitState([](const CardState& s) { return s.cardRate == 115200 && s.moduleRate == 115200; }));
    }

    // Starts one byte across the link in the case's direction and returns
    // once it is on the wire (or, on a late look, already across).
    void StartByte(uint8_t byte) {
        const uint64_t deliveredBefore = card_->Counters().bytesToModule;
        if (GetParam().toModule) {
            LoadSendBuffer(0, {byte});
        } else {
            module_->Send({byte});
        }
        const int slot = slot_;
        const auto goneOut = [&](const CardState& s) {
            const bool across = GetParam().toModule ? s.counters.bytesToModule > deliveredBefore : s.receive[slot].count > 0;
            return s.bytesInFlight > 0 || across;
        };
        const Clock::time_point deadline = Clock::now() + 5s;
        while (!goneOut(card_->State())) ASSERT_LT(Clock::now(), deadline) << "the byte never went out";
    }
    // The byte as it arrived at the far end, and when its last bit arrived.
    void FinishByte(uint8_t* arrived, Clock::time_point* end) {
        if (GetParam().toModule) {
            ASSERT_TRUE(module_->WaitReceived(++toModule_));
            const Bytes got = module_->Received();
            ASSERT_EQ(got.size(), toModule_);
            *arrived = got.at(toModule_ - 1);
        } else {
            const int slot = slot_;
            ASSERT_TRUE(WaitState([slot](const CardState& s) { return s.receive[slot].handedOver; }));
            const Bytes got = ReadReceiveBuffer(slot);
            ASSERT_EQ(got.size(), 1u);
            *arrived = got[0];
            slot_ ^= 1;
        }
        uint64_t us = 0;
        ASSERT_TRUE(WaitArrival(&us));
        const auto wall = std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(us));
        *end = Clock::time_point(std::chrono::duration_cast<Clock::duration>(wall - wallOffset_));
    }
    bool WaitArrival(uint64_t* us) {
        const Clock::time_point deadline = Clock::now() + 5s;
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                if (arrivals_.size() > taken_) {
                    *us = arrivals_[taken_++];
                    return true;
                }
            }
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
    }

    std::chrono::system_clock::duration wallOffset_{};
    std::mutex mutex_;
    std::vector<uint64_t> arrivals_;  // the tap's stamp of each single byte
    size_t taken_ = 0;
    size_t toModule_ = 0;
    int slot_ = 0;
};

TEST_P(RateChangeOnTheWire, GarblesTheByteItCutsAndSparesTheOneBefore) {
    // A byte that has just ended, not yet moved on by the link, is spared.
    {
        Arm();
        StartByte(0x41);
        const Clock::time_point seen = Clock::now();
        while (Clock::now() < seen + ByteTime() + 4 * kMargin) {
        }
        ChangeRate();
        uint8_t arrived = 0;
        Clock::time_point end{};
        FinishByte(&arrived, &end);
        EXPECT_EQ(arrived, 0x41) << "a byte that ended before the rate changed arrived garbled";
        Restore();
    }
    // A byte on the wire when the rate changes arrives garbled.
    int cut = 0;
    int spared = 0;
    for (int tries = 0; tries < kMaxTries && cut == 0; ++tries) {
        const uint8_t byte = static_cast<uint8_t>(0x20 + tries % 64);
        Arm();
        StartByte(byte);
        const Clock::time_point before = Clock::now();
        ChangeRate();
        const Clock::time_point after = Clock::now();
        uint8_t arrived = 0;
        Clock::time_point end{};
        FinishByte(&arrived, &end);
        if (HasFatalFailure()) return;
        const Clock::time_point start = end - ByteTime();
        if (before > start + kMargin && after + kMargin < end) {
            EXPECT_EQ(arrived, GarbleByte(byte)) << "try " << tries << ": the rate changed "
                                                 << std::chrono::duration_cast<std::chrono::microseconds>(end - after).count()
                                                 << " us before the byte's end and it arrived intact";
            cut += 1;
        } else if (before > end + kMargin) {
            EXPECT_EQ(arrived, byte) << "try " << tries << ": the byte ended before the change";
            spared += 1;
        }
        Restore();
    }
    EXPECT_EQ(cut, 1) << "no try changed the rate while its byte was on the wire (" << spared
                      << " came after the byte's end)";
    EXPECT_EQ(socket_->Violations().Count(), 0u) << socket_->Violations().Describe();
}

INSTANTIATE_TEST_SUITE_P(
    Directions, RateChangeOnTheWire,
    ::testing::Values(RateChangeCase{"EricssonCardToModule", kEricssonCardType, true},
                      RateChangeCase{"EricssonModuleToCard", kEricssonCardType, false},
                      RateChangeCase{"TervaloCardToModule", kTervaloCardType, true},
                      RateChangeCase{"TervaloModuleToCard", kTervaloCardType, false}),
    [](const ::testing::TestParamInfo<RateChangeCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace cardtest
}  // namespace sim
