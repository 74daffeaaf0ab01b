// KVZ_Read: the read time-out rules, the receive abort and the removal
// notice waking a reader.
#include <algorithm>
#include <cstring>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include "platform/constants.h"
#include "platform/host.h"
#include "serial/read_timeouts.h"
#include "tests/serial/caller_buffer_kinds.h"
#include "tests/serial/read_timeout_cases.h"
#include "tests/serial/serial_port_world.h"

namespace serial_test {
namespace {

constexpr uint32_t kMax = plat::MAXDWORD;

// Every case once as it is and once with the tick counter crossing 2^32
// during the read.
class ReadTimeoutRules : public OpenSerialPort, public ::testing::WithParamInterface<ReadRow> {};

TEST_P(ReadTimeoutRules, ReadEndsAsItsTimeoutsSay) {
    const ReadCase& c = std::get<0>(GetParam());
    const bool acrossTickWrap = std::get<1>(GetParam());

    SetTimeouts(plat::COMMTIMEOUTS{c.interval, c.multiplier, c.constant, 0, 5000000});
    if (c.queuedBefore > 0) {
        SendFromModule(Sequence(c.queuedBefore, 0x04));
        ASSERT_TRUE(WaitForReceiveQueue(c.queuedBefore));
    }
    // Just below the wrap: the read's start and its deadline straddle it.
    if (acrossTickWrap) plat::host::SetTickCount(kTickJustBelowTheWrap);

    // The bytes arrive during the read: counted from the moment it waits,
    // not from the sender's start, so that a reader slow to get there (an
    // emulated CPU on a busy machine) does not find them queued before it.
    std::thread sender;
    if (c.arriving > 0) {
        sender = std::thread([this, c] {
            const Clock::time_point giveUp = Clock::now() + milliseconds(10000);
            while (Context()->readWanted.load() == 0 && Clock::now() < giveUp) {
                std::this_thread::sleep_for(milliseconds(1));
            }
            std::this_thread::sleep_for(milliseconds(c.arriveAfterMs));
            SendFromModule(Sequence(c.arriving, 0x04));
        });
    }
    Bytes buffer(c.count + 16, 0xEE);
    const Clock::time_point start = Clock::now();
    std::future<uint32_t> read = std::async(std::launch::async, [&] { return Read(buffer.data(), c.count); });
    const bool ended = read.wait_for(milliseconds(static_cast<int>(c.atMostMs) + 3000)) == std::future_status::ready;
    if (!ended) Purge(plat::PURGE_RXABORT);  // release the reader so that the test can end
    const uint32_t got = read.get();
    const double took = MillisecondsSince(start);
    if (sender.joinable()) sender.join();

    ASSERT_TRUE(ended) << "the read did not end";
    ExpectReadAsItsTimeoutsSay(c, got, took, buffer);
}

INSTANTIATE_TEST_SUITE_P(Settings, ReadTimeoutRules,
                         ::testing::Combine(::testing::ValuesIn(kReadCases), ::testing::Bool()), ReadCaseName);

// The plan itself, for the corners no timing case can show.
TEST(ReadWaitPlan, TotalWrapsInThirtyTwoBits) {
    const ReadWaitPlan plan = PlanReadWait(ReadTimeouts{5, 0x80000000u, 10}, 2, 0);
    EXPECT_FALSE(plan.returnAtOnce);
    EXPECT_TRUE(plan.hasTotalLimit);
    EXPECT_EQ(plan.totalLimitMs, 10u);
}

TEST(ReadWaitPlan, BothTotalsZeroWithNothingQueuedHasNoTotalLimit) {
    const ReadWaitPlan plan = PlanReadWait(ReadTimeouts{5, 0, 0}, 10, 0);
    EXPECT_FALSE(plan.returnAtOnce);
    EXPECT_FALSE(plan.hasTotalLimit);
    EXPECT_EQ(plan.intervalMs, 5u);
    EXPECT_EQ(plan.wanted, 10u);
}

TEST(ReadWaitPlan, FirstArrivalFormWaitsForOneByteWithinTheConstant) {
    const ReadWaitPlan plan = PlanReadWait(ReadTimeouts{kMax, kMax, 250}, 10, 0);
    EXPECT_FALSE(plan.returnAtOnce);
    EXPECT_EQ(plan.wanted, 1u);
    EXPECT_TRUE(plan.hasTotalLimit);
    EXPECT_EQ(plan.totalLimitMs, 250u);
    EXPECT_EQ(plan.intervalMs, plat::INFINITE);
}

TEST(ReadWaitPlan, MaxIntervalMeansNoIntervalRule) {
    const ReadWaitPlan plan = PlanReadWait(ReadTimeouts{kMax, 0, 100}, 10, 0);
    EXPECT_TRUE(plan.hasTotalLimit);
    EXPECT_EQ(plan.totalLimitMs, 100u);
    EXPECT_EQ(plan.intervalMs, plat::INFINITE);
}

using ReadWakeUps = OpenSerialPort;

TEST_F(ReadWakeUps, ReceiveAbortReturnsTheWaitingReaderAtOnce) {
    SetTimeouts(plat::COMMTIMEOUTS{5, 0, 10000, 0, 5000000});
    SendFromModule(Sequence(3, 0x04));
    ASSERT_TRUE(WaitForReceiveQueue(3));
    Bytes buffer(64);
    std::future<uint32_t> read = std::async(std::launch::async, [&] { return Read(buffer.data(), 64); });
    ASSERT_EQ(read.wait_for(milliseconds(200)), std::future_status::timeout) << "the reader should be waiting";
    const Clock::time_point abort = Clock::now();
    Purge(plat::PURGE_RXABORT);
    ASSERT_EQ(read.wait_for(milliseconds(5000)), std::future_status::ready);
    EXPECT_EQ(read.get(), 3u);
    EXPECT_LT(MillisecondsSince(abort), 5000);
}

TEST_F(ReadWakeUps, RemovalNoticeWakesTheReaderWithItsText) {
    SetTimeouts(plat::COMMTIMEOUTS{5, 0, 10000, 0, 5000000});
    Bytes buffer(200, 0xEE);
    std::future<uint32_t> read = std::async(std::launch::async, [&] { return Read(buffer.data(), 200); });
    ASSERT_EQ(read.wait_for(milliseconds(200)), std::future_status::timeout) << "the reader should be waiting";
    ASSERT_TRUE(world_->GetSocket(0).RemoveCard());
    ASSERT_EQ(read.wait_for(milliseconds(5000)), std::future_status::ready);

    const std::string notice = "Card is removed or we have other HW/Driver problems. Greetings from down under.";
    ASSERT_EQ(read.get(), notice.size() + 1);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + notice.size()), notice);
    EXPECT_EQ(buffer[notice.size()], 0);
}

TEST_F(ReadWakeUps, ReaderAskingForLessThanTheNoticeGetsItsCount) {
    SetTimeouts(plat::COMMTIMEOUTS{5, 0, 10000, 0, 5000000});
    Bytes buffer(10);
    std::future<uint32_t> read = std::async(std::launch::async, [&] { return Read(buffer.data(), 10); });
    ASSERT_EQ(read.wait_for(milliseconds(200)), std::future_status::timeout);
    ASSERT_TRUE(world_->GetSocket(0).RemoveCard());
    ASSERT_EQ(read.wait_for(milliseconds(5000)), std::future_status::ready);
    EXPECT_EQ(read.get(), 10u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "Card is re");
}

// Bytes arriving in many chunks while the reader waits for all of them:
// every chunk that completes nothing must not end the read, and the one
// that completes the count must (no wake-up is lost between the check of
// the queue and the arming of the wait).
TEST_F(ReadWakeUps, ReaderCollectsAStreamOfChunksUntilItsCount) {
    SetTimeouts(plat::COMMTIMEOUTS{1000, 0, 0, 0, 5000000});
    const Bytes stream = Sequence(300, 0x04);
    Bytes received;
    std::thread sender([&] {
        for (size_t at = 0; at < stream.size(); at += 20) {
            SendFromModule(Bytes(stream.begin() + at, stream.begin() + at + 20));
            std::this_thread::sleep_for(milliseconds(3));
        }
    });
    const bool finished = FinishesWithin(milliseconds(20000), [&] {
        while (received.size() < stream.size()) {
            uint8_t chunk[64];
            const uint32_t want = static_cast<uint32_t>(
                std::min<size_t>(sizeof chunk, stream.size() - received.size()));
            const uint32_t got = Read(chunk, want);
            received.insert(received.end(), chunk, chunk + got);
        }
    });
    sender.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(received, stream);
}

// The copy in chunks is what is asked here, not the card's pace: the link
// runs unpaced, so a machine that keeps the interrupt service waiting (Wine
// has no real-time scheduling) cannot make the card overrun under it.
class ChunkedRead : public OpenSerialPort {
protected:
    void SetUp() override {
        PortOptions options;
        options.paced = false;
        OpenPort(options);
    }
};

// A read larger than one copy moves chunk after chunk in order; when the
// caller's buffer fails part-way, the read returns what reached the caller
// and the rest stays queued for the next read.
TEST_F(ChunkedRead, FaultPartWayKeepsWhatTheCallerDidNotGet) {
    const Bytes queued = Sequence(1500, 0x04);
    SendFromModule(queued);
    ASSERT_TRUE(WaitForReceiveQueue(1500));
    CallerBufferPages pages;
    // 1000 bytes of room before the unmapped page: the second chunk fails.
    uint8_t* start = pages.FirstPage() + CallerBufferPages::kPage - 1000;
    plat::SetLastError(0);
    const uint32_t got = Read(start, 1500);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_NOACCESS);
    ASSERT_GT(got, 0u);
    ASSERT_LT(got, 1000u);
    EXPECT_TRUE(std::equal(queued.begin(), queued.begin() + got, start));
    EXPECT_EQ(CommStatus().ComStat.cbInQue, 1500u - got);
    EXPECT_TRUE(NothingHeld(Context()));

    Bytes rest(1500 - got);
    ASSERT_EQ(Read(rest.data(), static_cast<uint32_t>(rest.size())), rest.size());
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), queued.begin() + got));
}

}  // namespace
}  // namespace serial_test
