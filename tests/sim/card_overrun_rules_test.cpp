// Who pays for a full card. The driver has the wire's time since the
// hand-over of the buffer it must release; a late link thread and Card
// Services' wait to call the ISR (up to the dispatch allowance) are never
// its own, its ISR's time and a disabled interrupt are. With the RTS stop
// level set the card holds its module off instead and loses nothing.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/sim/card_test_support.h"

namespace sim {
namespace cardtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kRate460800 = 0x03;
constexpr uint8_t kInterruptEnable = 0x40;
constexpr uint8_t kStopLevel = 0x02;
constexpr size_t kStream = 31 * 6;  // about 4 ms at 460800

// The driver's part, cut down: takes the status, releases what was handed
// over, once stalling inside the call as a slow driver would.
struct ReleasingService {
    volatile uint8_t* regs = nullptr;
    std::chrono::microseconds stall{0};
    bool spins = false;  // the stall runs (a slow driver) rather than sleeps (a lock held elsewhere)
    std::atomic<bool> stalled{false};

    static void Isr(uintptr_t context) {
        auto* self = reinterpret_cast<ReleasingService*>(context);
        const uint8_t status = plat::ReadRegisterUchar(self->regs + reg::INT_STATUS);
        if ((status & 0x0C) != 0 && self->stall.count() > 0 && !self->stalled.exchange(true)) {
            if (self->spins) {
                const auto until = std::chrono::steady_clock::now() + self->stall;
                while (std::chrono::steady_clock::now() < until) {
                }
            } else {
                std::this_thread::sleep_for(self->stall);
            }
        }
        plat::WriteRegisterUchar(self->regs + reg::INT_STATUS, status);
        if ((status & 0x04) != 0) plat::WriteRegisterUchar(self->regs + reg::BUF_CTRL, 4);
        if ((status & 0x08) != 0) plat::WriteRegisterUchar(self->regs + reg::BUF_CTRL, 8);
    }
};

struct OverrunCase {
    const char* name;
    std::chrono::microseconds dispatchDelay;  // the platform's lateness before each call
    std::chrono::microseconds serviceStall;   // once, inside the ISR
    std::chrono::microseconds exclusion;      // the interrupt disabled while the stream starts
    std::chrono::microseconds linkStall;      // the link thread kept off (under kMaxLag, 2 ms)
    bool stopLevel;
    bool loses;
    OverrunCause cause;  // of the first overrun, when it loses
    bool serviceSpins;   // the stall inside the ISR runs rather than sleeps
    // The link pass that hands the first buffer over keeps the card's lock
    // this much longer (a host that stops the link thread in mid-pass).
    std::chrono::milliseconds linkHeldAfterHandOver{0};
};
void PrintTo(const OverrunCase& c, std::ostream* os) { *os << c.name; }

using std::chrono::microseconds;
const OverrunCase kCases[] = {
    {"PromptService", microseconds(0), microseconds(0), microseconds(0), microseconds(0), false, false,
     OverrunCause::Driver, false},
    {"DispatchWithinTheAllowance", microseconds(3000), microseconds(0), microseconds(0), microseconds(0), false, false,
     OverrunCause::Driver, false},
    {"DispatchBeyondTheAllowance", microseconds(10000), microseconds(0), microseconds(0), microseconds(0), false, true,
     OverrunCause::Dispatch, false},
    // Lost while the call is still under way: its caller's account at the
    // scheduler tells whether it ran (a slow driver) or slept (blocked).
    {"SlowService", microseconds(0), microseconds(3000), microseconds(0), microseconds(0), false, true,
     OverrunCause::Service, true},
    {"BlockedService", microseconds(0), microseconds(3000), microseconds(0), microseconds(0), false, true,
     OverrunCause::Blocked, false},
    {"LongExclusion", microseconds(0), microseconds(0), microseconds(4000), microseconds(0), false, true,
     OverrunCause::Exclusion, false},
    // The late pass hands both buffers over at once: the driver still has
    // the wire's 48 byte times from it to release the first, and a service
    // of 28 byte times is in time.
    {"LateLinkPass", microseconds(0), microseconds(600), microseconds(0), microseconds(1900), false, false,
     OverrunCause::Driver, false},
    {"StopLevelHoldsTheModuleOff", microseconds(10000), microseconds(0), microseconds(0), microseconds(0), true, false,
     OverrunCause::Driver, false},
    // Held three times as long as the driver's 48 byte times before the
    // interrupt rises: the driver's time starts when the pass lets it see
    // the hand-over, and a service of 28 byte times is in time.
    {"LinkHeldAfterItsHandOver", microseconds(0), microseconds(600), microseconds(0), microseconds(0), false, false,
     OverrunCause::Driver, false, std::chrono::milliseconds(3)},
};

class FullCard : public CardWorld, public ::testing::WithParamInterface<OverrunCase> {
protected:
    void SetUp() override {
        WorldOptions options;
        options.cardServices.dispatchDelay = GetParam().dispatchDelay;
        SetUpCard(kEricssonCardType, true, 460800, options);
        service_.regs = regs_;
        service_.stall = GetParam().serviceStall;
        service_.spins = GetParam().serviceSpins;
        ASSERT_EQ(api_.RequestIRQ(client_, plat::CARD_SOCKET_HANDLE{kSocket, 0}, &ReleasingService::Isr,
                                  reinterpret_cast<uintptr_t>(&service_)),
                  plat::CERR_SUCCESS);
    }
    void TearDown() override {
        if (client_ != nullptr) api_.ReleaseIRQ(client_, plat::CARD_SOCKET_HANDLE{kSocket, 0});
        CardWorld::TearDown();
    }
    ReleasingService service_;

    // One stream of kStream bytes with the case's faults; the bytes it cost.
    uint64_t Stream(const OverrunCase& c) {
        service_.stalled = false;
        const uint64_t lostBefore = card_->Counters().bytesLost;
        const uint64_t takenBefore = card_->Counters().bytesFromModule;
        const bool excluded = c.exclusion.count() > 0;
        Write(reg::LINE_CTRL, excluded ? kRate460800 : kRate460800 | kInterruptEnable);
        Bytes stream(kStream);
        for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i);
        card_->HoldLinkPassAfterNextHandOver(c.linkHeldAfterHandOver);
        module_->Send(stream);
        if (c.linkStall.count() > 0) {
            // Once the stream is on the line, the card's lock held: the link
            // thread runs its next pass that late.
            EXPECT_TRUE(WaitState([&](const CardState& s) { return s.counters.bytesFromModule > takenBefore; }));
            bool once = false;
            card_->WaitFor(
                [&](const CardState&) {
                    if (!once) std::this_thread::sleep_for(c.linkStall);
                    once = true;
                    return true;
                },
                1s);
        }
        if (excluded) {
            // The exclusion is counted from the stream's first byte on the
            // card: a link thread that starts the stream late (a busy host)
            // is excused by the card, so the same late start must not
            // shorten the exclusion the case asks for.
            EXPECT_TRUE(WaitState([&](const CardState& s) { return s.counters.bytesFromModule > takenBefore; }));
            std::this_thread::sleep_for(c.exclusion);
            Write(reg::LINE_CTRL, kRate460800 | kInterruptEnable);
        }
        EXPECT_TRUE(WaitState([&](const CardState& s) { return s.counters.bytesFromModule == takenBefore + kStream; }));
        EXPECT_TRUE(card_->WaitForLinkIdle(5s));
        return card_->Counters().bytesLost - lostBefore;
    }
};

TEST_P(FullCard, CostsTheDriverOnlyItsOwnLateness) {
    const OverrunCase& c = GetParam();
    Write(reg::AUX_CTRL, c.stopLevel ? kStopLevel : 0);
    if (c.loses) {
        EXPECT_GT(Stream(c), 0u);
        const std::vector<OverrunRecord> overruns = card_->Overruns();
        ASSERT_FALSE(overruns.empty());
        EXPECT_EQ(overruns.front().cause, c.cause) << DescribeOverrun(overruns.front());
        return;
    }
    // A busy host (or a sanitizer) can hold this test's two-write ISR off
    // for milliseconds by itself, or wake its stall late, or keep Card
    // Services' waiters from calling it: a loss whose service calls took
    // longer than the case asks for by more than a late wake (200 us), or
    // that the card lays to a dispatch wait beyond the allowance where the
    // case asks for none, is the host's, and the case is tried again. A
    // driver given less time than the rule promises loses while its call is
    // still within the case's stall, and fails.
    constexpr int kTries = 5;
    const double hostHeldUs = static_cast<double>(c.serviceStall.count()) + 200.0;
    for (int attempt = 1;; ++attempt) {
        const size_t before = card_->Overruns().size();
        const uint64_t lost = Stream(c);
        if (lost == 0) break;
        const std::vector<OverrunRecord> overruns = card_->Overruns();
        bool hostHeld = true;
        for (size_t i = before; i < overruns.size(); ++i) {
            const bool dispatchHeld = overruns[i].cause == OverrunCause::Dispatch &&
                                      c.dispatchDelay < sim::kDispatchAllowance;
            hostHeld = hostHeld && (overruns[i].serviceUs > hostHeldUs || dispatchHeld);
            std::printf("attempt %d: %s\n", attempt, DescribeOverrun(overruns[i]).c_str());
        }
        ASSERT_TRUE(hostHeld) << "lost " << lost << " bytes with a prompt service";
        ASSERT_LT(attempt, kTries) << "lost " << lost << " bytes in every try";
    }
    if (c.stopLevel) {
        EXPECT_GT(card_->Counters().stopLevelHolds, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Lateness, FullCard, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OverrunCase>& row) { return row.param.name; });

}  // namespace
}  // namespace cardtest
}  // namespace sim
