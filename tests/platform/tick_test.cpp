// The millisecond tick: it counts on with time, at the rate of the waits'
// time-outs, and every thread reads the same count.
#include <gtest/gtest.h>

#include "platform/constants.h"
#include "platform/platform.h"
#include "platform_test_support.h"

namespace {

using namespace plat;

// The elapsed time between two ticks, by the driver's rule: the unsigned
// 32-bit difference.
uint32_t Elapsed(uint32_t from, uint32_t to) { return to - from; }

TEST(TickCount, CountsTheMillisecondsOfASleep) {
    const uint32_t start = GetTickCount();
    Sleep(100);
    const uint32_t elapsed = Elapsed(start, GetTickCount());
    // The platform's tick may run in steps of its timer interrupt (up to
    // about 16 ms on a desktop).
    EXPECT_GE(elapsed, 100u - 16u);
    EXPECT_LT(elapsed, platform_test::kJoinTimeoutMs);
}

TEST(TickCount, CountsTheMillisecondsOfAWaitTimeOut) {
    Handle event = CreateEvent(kTrue, kFalse, nullptr);
    ASSERT_NE(event, nullptr);
    const uint32_t start = GetTickCount();
    EXPECT_EQ(WaitForSingleObject(event, 80), WAIT_TIMEOUT);
    EXPECT_GE(Elapsed(start, GetTickCount()), 80u - 16u);
    EXPECT_EQ(CloseHandle(event), kTrue);
}

TEST(TickCount, NeverRunsBackwards) {
    uint32_t last = GetTickCount();
    for (int i = 0; i < 2000; ++i) {
        const uint32_t now = GetTickCount();
        // Read as a signed 32-bit difference, now is never before last.
        ASSERT_GE(static_cast<int32_t>(now - last), 0) << "step " << i;
        last = now;
    }
}

TEST(TickCount, AnotherThreadReadsTheSameCount) {
    const uint32_t before = GetTickCount();
    uint32_t seen = 0;
    plat::Handle thread = platform_test::StartThread([&seen] {
        seen = GetTickCount();
        return 0u;
    });
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(platform_test::JoinThread(thread), 0u);
    const uint32_t after = GetTickCount();
    EXPECT_GE(static_cast<int32_t>(seen - before), 0);
    EXPECT_GE(static_cast<int32_t>(after - seen), 0);
}

}  // namespace
