// The link's moments on the model's clock: a partly filled buffer is handed
// over no earlier than four character times after its last byte, a service
// that comes too late still costs bytes, and RTS off stops the module only
// after the bytes already on their way. Each is a bound that load cannot
// break: a slow host makes the card later, never earlier.
#include <chrono>
#include <mutex>
#include <numeric>
#include <thread>

#include "tests/sim/card_test_support.h"

namespace sim {
namespace cardtest {
namespace {

using Clock = std::chrono::steady_clock;

Bytes Sequence(size_t n, uint8_t first = 0) {
    Bytes bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

constexpr uint8_t kRtsOff = 0x04;
// 57600 bit/s, the Ericsson card's start-up rate: 173.6 us a byte.
constexpr auto kByteTime = std::chrono::nanoseconds(10'000'000'000LL / 57600);

class PacedLink : public CardWorld {
protected:
    void SetUp() override { SetUpCard(kEricssonCardType, true, 57600); }
};

struct IdleCase {
    const char* name;
    size_t bytes;
};

class IdleHandOver : public PacedLink, public ::testing::WithParamInterface<IdleCase> {};

// The module's first byte starts no earlier than its Send; the buffer may
// be handed over only once the last byte has arrived and the line has then
// been quiet for four characters.
TEST_P(IdleHandOver, IsNeverEarly) {
    const size_t n = GetParam().bytes;
    const Clock::time_point sent = Clock::now();
    module_->Send(Sequence(n));
    ASSERT_TRUE(WaitState([](const CardState& s) { return s.receive[0].handedOver; }));
    const Clock::time_point seen = Clock::now();
    EXPECT_GE(seen - sent, static_cast<int>(n + 4) * kByteTime);
    const CardState state = card_->State();
    EXPECT_EQ(state.receive[0].lengthByte, n);
    EXPECT_EQ(state.counters.idleHandOvers, 1u);
    EXPECT_EQ(ReadReceiveBuffer(0), Sequence(n));
}

INSTANTIATE_TEST_SUITE_P(Lengths, IdleHandOver,
                         ::testing::Values(IdleCase{"OneByte", 1}, IdleCase{"Answer", 13}, IdleCase{"AlmostFull", 30}),
                         [](const ::testing::TestParamInfo<IdleCase>& row) { return std::string(row.param.name); });

// A driver that serves nothing while the module sends more than the card
// holds loses the excess, however punctual or late the link thread is.
TEST_F(PacedLink, ServiceThatNeverComesLosesWhatTheCardCannotHold) {
    module_->Send(Sequence(31 + 31 + 16 + 3));
    ASSERT_TRUE(WaitState([](const CardState& s) { return s.counters.bytesLost == 3; }));
    EXPECT_NE(Read(reg::INT_STATUS) & 0x10, 0);
    EXPECT_EQ(ReadReceiveBuffer(0), Sequence(31));
}

// RTS off while the module streams: the bytes already on their way still
// arrive (a driver must have room for them), then the module waits; RTS on
// lets the rest come, none lost and in order.
TEST_F(PacedLink, RtsOffStopsTheModuleAfterTheBytesOnTheirWay) {
    std::mutex mutex;
    std::vector<std::pair<uint64_t, size_t>> arrivals;  // microseconds, bytes
    card_->SetLinkTap([&](bool toModule, const uint8_t*, size_t n, uint64_t us) {
        if (toModule) return;
        std::lock_guard<std::mutex> guard(mutex);
        arrivals.emplace_back(us, n);
    });
    const Bytes sent = Sequence(60);
    int slot = 0;  // the buffer the card hands over next
    Bytes got;
    auto takeHandedOver = [&] {
        while (card_->State().receive[slot].handedOver) {
            const Bytes part = ReadReceiveBuffer(slot);
            got.insert(got.end(), part.begin(), part.end());
            slot ^= 1;
        }
    };
    // A host that keeps this thread away until the module has sent all 60
    // bytes lets RTS off come after the stream: that try shows nothing, and
    // the stream is taken in and sent again.
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 10) << "the host never let RTS off come while the module streamed";
        got.clear();
        {
            std::lock_guard<std::mutex> guard(mutex);
            arrivals.clear();
        }
        module_->Send(sent);
        ASSERT_TRUE(WaitState([](const CardState& s) { return s.receive[0].count + s.receive[1].count >= 10; }));
        Write(reg::LINE_CTRL, kRtsOff);
        const uint64_t off = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        // Long enough for the bytes on their way (at most nine at 173.6 us) to land.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        const size_t queuedWhileOff = module_->Queued();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(module_->Queued(), queuedWhileOff) << "the module went on sending with RTS off";
        size_t afterOff = 0;
        {
            std::lock_guard<std::mutex> guard(mutex);
            for (const auto& arrival : arrivals) {
                if (arrival.first > off) afterOff += arrival.second;
            }
        }
        // RTS off let the line go quiet, so the idle time-out handed the
        // buffer over part full. What is in goes to the driver before RTS
        // comes on again, so the card has room for all the rest however
        // slowly this thread reads.
        takeHandedOver();
        Write(reg::LINE_CTRL, 0x00);
        while (got.size() < sent.size()) {
            ASSERT_TRUE(WaitState([slot](const CardState& s) { return s.receive[slot].handedOver; }));
            takeHandedOver();
        }
        if (queuedWhileOff == 0) continue;
        EXPECT_LE(afterOff, 9u) << "more than the bytes on their way arrived after RTS off";
        break;
    }
    card_->SetLinkTap(nullptr);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(card_->Counters().bytesLost, 0u);
}

}  // namespace
}  // namespace cardtest
}  // namespace sim
