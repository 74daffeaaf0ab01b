// A change of the card's rate cuts the byte on the wire: a UART that changes
// its rate during a byte's 10 bit times samples the rest of it at the wrong
// rate, in either direction. A driver that changes the rate code (Ericsson)
// or closes the latch (Tervalo) before its last byte has left the wire loses
// that byte; a byte that ended before the change arrives intact, even when
// the link has not yet moved it on.
//
// The test cannot choose the moment a byte is on the wire, so it sends a
// run of bytes back to back, changes the rate as soon as the run shows on the
// wire and judges each byte by its time from the link tap: a change inside a
// byte's wire time must garble it, a byte that ended before the change must
// arrive intact, and a try too close to an edge to tell (or whose bytes were
// not back to back: a link that fell behind) proves nothing.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
        // offset; the card's own offset maps them back. (One taken here again
        // would be off by however long this thread was kept from running
        // between its two clock reads: on a busy machine, a byte time.)
        wallOffset_ = card_->WallOffset();
        card_->SetLinkTap([this](bool toModule, const uint8_t*, size_t n, uint64_t us) {
            if (toModule != GetParam().toModule) return;
            std::lock_guard<std::mutex> guard(mutex_);
            arrivals_.push_back(Arrival{us, n});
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

    // Starts bytes across the link in the case's direction and returns once
    // they are on the wire (or, on a late look, already across).
    void StartBytes(const Bytes& bytes) {
        const uint64_t deliveredBefore = card_->Counters().bytesToModule;
        if (GetParam().toModule) {
            LoadSendBuffer(0, bytes);
        } else {
            module_->Send(bytes);
        }
        const int slot = slot_;
        const auto goneOut = [&](const CardState& s) {
            const bool across = GetParam().toModule ? s.counters.bytesToModule > deliveredBefore
                                                    : s.receive[slot].count > 0;
            return s.bytesInFlight > 0 || across;
        };
        const Clock::time_point deadline = Clock::now() + 5s;
        while (!goneOut(card_->State())) ASSERT_LT(Clock::now(), deadline) << "the bytes never went out";
    }
    // The `n` bytes as they arrived at the far end, and when the last bit of
    // each arrived, taken back to back from the first (false when the tap
    // shows they were not).
    bool FinishBytes(size_t n, Bytes* arrived, std::vector<Clock::time_point>* ends) {
        arrived->clear();
        if (GetParam().toModule) {
            toModule_ += n;
            EXPECT_TRUE(module_->WaitReceived(toModule_));
            const Bytes got = module_->Received();
            if (got.size() != toModule_) return false;
            arrived->assign(got.end() - static_cast<std::ptrdiff_t>(n), got.end());
        } else {
            // A rate change may shorten the idle time-out: the run can come
            // in more than one buffer.
            while (arrived->size() < n) {
                const int slot = slot_;
                if (!WaitState([slot](const CardState& s) { return s.receive[slot].handedOver; })) return false;
                const Bytes got = ReadReceiveBuffer(slot);
                arrived->insert(arrived->end(), got.begin(), got.end());
                slot_ ^= 1;
            }
        }
        std::vector<Arrival> calls;
        const Clock::time_point deadline = Clock::now() + 5s;
        for (size_t tapped = 0; tapped < n;) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                while (taken_ < arrivals_.size()) {
                    calls.push_back(arrivals_[taken_++]);
                    tapped += calls.back().n;
                }
            }
            if (tapped >= n) break;
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        const Clock::time_point firstEnd = ModelTime(calls.front().us);
        ends->clear();
        for (size_t k = 0; k < n; ++k) ends->push_back(firstEnd + static_cast<int>(k) * ByteTime());
        size_t index = 0;
        bool backToBack = true;
        for (const Arrival& call : calls) {
            const Clock::time_point stamp = ModelTime(call.us);
            if (index < n && stamp - (*ends)[index] > kMargin) backToBack = false;
            index += call.n;
        }
        return backToBack;
    }
    Clock::time_point ModelTime(uint64_t us) const {
        const auto wall = std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::microseconds(us));
        return Clock::time_point(std::chrono::duration_cast<Clock::duration>(wall - wallOffset_));
    }

    struct Arrival {
        uint64_t us;  // the tap's stamp of the first byte
        size_t n;
    };
    std::chrono::system_clock::duration wallOffset_{};
    std::mutex mutex_;
    std::vector<Arrival> arrivals_;
    size_t taken_ = 0;
    size_t toModule_ = 0;
    int slot_ = 0;
};

TEST_P(RateChangeOnTheWire, GarblesTheByteItCutsAndSparesTheOneBefore) {
    Bytes arrived;
    std::vector<Clock::time_point> ends;
    // A byte that has just ended, not yet moved on by the link, is spared.
    {
        Arm();
        StartBytes({0x41});
        const Clock::time_point seen = Clock::now();
        while (Clock::now() < seen + ByteTime() + 4 * kMargin) {
        }
        ChangeRate();
        FinishBytes(1, &arrived, &ends);
        EXPECT_EQ(arrived, Bytes{0x41}) << "a byte that ended before the rate changed arrived garbled";
        Restore();
    }
    // The byte on the wire when the rate changes arrives garbled; those that
    // ended before it arrive intact.
    const Bytes run = {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E};
    int cut = 0;
    int spared = 0;
    for (int tries = 0; tries < kMaxTries && cut == 0; ++tries) {
        Arm();
        StartBytes(run);
        const Clock::time_point before = Clock::now();
        ChangeRate();
        const Clock::time_point after = Clock::now();
        const bool backToBack = FinishBytes(run.size(), &arrived, &ends);
        if (HasFailure()) return;
        ASSERT_EQ(arrived.size(), run.size());
        for (size_t k = 0; backToBack && k < run.size(); ++k) {
            const Clock::time_point start = ends[k] - ByteTime();
            if (ends[k] + kMargin < before) {
                EXPECT_EQ(arrived[k], run[k]) << "try " << tries << ", byte " << k << " ended before the change";
                spared += 1;
            } else if (start + kMargin < before && after + kMargin < ends[k]) {
                EXPECT_EQ(arrived[k], GarbleByte(run[k]))
                    << "try " << tries << ", byte " << k << ": the rate changed "
                    << std::chrono::duration_cast<std::chrono::microseconds>(ends[k] - after).count()
                    << " us before its end and it arrived intact";
                cut += 1;
            }
        }
        Restore();
    }
    EXPECT_EQ(cut, 1) << "no try changed the rate while a byte was on the wire (" << spared
                      << " bytes ended before the change)";
    EXPECT_EQ(socket_->Violations().Count(), 0u) << socket_->Violations().Describe();
}

// A late link thread changes no outcome: bytes commanded before a rate
// change that were due to leave before it went out at the old rate, however
// late the link moves them; a change that comes while they are due still
// cuts them.
class LateLinkRateChange : public CardWorld {
protected:
    void SetUp() override { SetUpCard(kEricssonCardType, true, 57600); }

    // Five bytes commanded in send buffer A while the link thread is kept
    // off, and the card's rate code 1 (115200; the module stays at 57600)
    // written `after` the command. The bytes as the module got them; `wrote`
    // is how long after the command the write came at most.
    Bytes SendAndChange(std::chrono::microseconds after, Clock::duration* wrote) {
        const Bytes run = {0x01, 0x09, 0xFC, 0x01, 0x02};
        const size_t before = module_->Received().size();
        card_->StallLink(40ms);
        const Clock::time_point commanding = Clock::now();
        LoadSendBuffer(0, run);
        const Clock::time_point commanded = Clock::now();
        while (Clock::now() < commanded + after) std::this_thread::sleep_for(after / 4);
        Write(reg::LINE_CTRL, 1);
        *wrote = Clock::now() - commanding;
        EXPECT_TRUE(module_->WaitReceived(before + run.size()));
        const Bytes got = module_->Received();
        Write(reg::LINE_CTRL, 0);
        EXPECT_TRUE(card_->WaitForLinkIdle(5s));
        if (got.size() < before + run.size()) return {};
        return Bytes(got.begin() + static_cast<std::ptrdiff_t>(before), got.end());
    }
};

TEST_F(LateLinkRateChange, BytesDueBeforeTheChangeGoAtTheOldRate) {
    const Bytes run = {0x01, 0x09, 0xFC, 0x01, 0x02};
    Clock::duration wrote{};
    // 10 ms: the five bytes take 0.87 ms at 57600; the link looks 30 ms later.
    EXPECT_EQ(SendAndChange(10000us, &wrote), run);
    EXPECT_EQ(card_->Counters().garbledToModule, 0u);
    EXPECT_EQ(socket_->Violations().Count(), 0u) << socket_->Violations().Describe();
}

TEST_F(LateLinkRateChange, AChangeWhileTheBytesAreDueStillCutsThem) {
    const Bytes run = {0x01, 0x09, 0xFC, 0x01, 0x02};
    // The write must come within the run's 0.87 ms of wire time to prove
    // anything; a try that came later (a busy host) is taken again.
    const auto runTime = std::chrono::nanoseconds(5 * 10'000'000'000LL / 57600);
    int inside = 0;
    for (int tries = 0; tries < 20 && inside == 0; ++tries) {
        Clock::duration wrote{};
        const Bytes got = SendAndChange(0us, &wrote);
        if (HasFailure()) return;
        if (wrote >= runTime) continue;
        inside += 1;
        EXPECT_NE(got, run) << "the rate changed "
                            << std::chrono::duration_cast<std::chrono::microseconds>(wrote).count()
                            << " us after the command and the run arrived intact";
        EXPECT_GT(card_->Counters().garbledToModule, 0u);
    }
    EXPECT_EQ(inside, 1) << "no try changed the rate while the run was due";
}

// An unpaced pass asks the module without the card's lock: a rate change
// written while it does cuts what the module hands it, whichever way the
// change goes.
struct PassCutCase {
    const char* name;
    uint8_t typeCode;
    uint32_t moduleRate;
    std::vector<uint8_t> writes;  // LINE_CTRL, written while the pass asks the module
};
void PrintTo(const PassCutCase& c, std::ostream* os) { *os << c.name; }

class RateChangeDuringAPass : public CardWorld, public ::testing::WithParamInterface<PassCutCase> {
protected:
    void SetUp() override {
        const PassCutCase& c = GetParam();
        SetUpCard(c.typeCode, false, c.moduleRate);
        RunResetSequence(c.typeCode == kEricssonCardType);
    }
};

TEST_P(RateChangeDuringAPass, GarblesWhatTheModuleSentMeanwhile) {
    module_->HoldNextTake();
    ASSERT_TRUE(module_->AwaitReceiptHeld());
    for (const uint8_t value : GetParam().writes) Write(reg::LINE_CTRL, value);
    const Bytes sent = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    module_->Send(sent);
    module_->ReleaseReceipt();
    ASSERT_TRUE(WaitState([](const CardState& s) { return s.receive[0].handedOver; }));
    const Bytes got = ReadReceiveBuffer(0);
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_NE(got, sent);
    EXPECT_EQ(card_->Counters().garbledFromModule, sent.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cards, RateChangeDuringAPass,
    ::testing::Values(PassCutCase{"TervaloLatchHeldTooShort", kTervaloCardType, 115200, {0x6B, 0x7B, 0x6B}},
                      PassCutCase{"EricssonRateCode", kEricssonCardType, 57600, {0x69}}),
    [](const ::testing::TestParamInfo<PassCutCase>& row) { return std::string(row.param.name); });

INSTANTIATE_TEST_SUITE_P(Directions, RateChangeOnTheWire,
                         ::testing::Values(RateChangeCase{"EricssonCardToModule", kEricssonCardType, true},
                                           RateChangeCase{"EricssonModuleToCard", kEricssonCardType, false},
                                           RateChangeCase{"TervaloCardToModule", kTervaloCardType, true},
                                           RateChangeCase{"TervaloModuleToCard", kTervaloCardType, false}),
                         [](const ::testing::TestParamInfo<RateChangeCase>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
}  // namespace cardtest
}  // namespace sim
