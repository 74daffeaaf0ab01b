// Critical sections: re-entrant for their owner, exclusive for everyone else.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/constants.h"
#include "platform/platform.h"
#include "platform_test_support.h"

namespace {

using namespace plat;
using platform_test::JoinThread;
using platform_test::StartThread;

class InitialisedCriticalSection : public ::testing::Test {
protected:
    void SetUp() override { InitializeCriticalSection(&cs_); }
    void TearDown() override { DeleteCriticalSection(&cs_); }
    CriticalSection cs_;
};

// On a thread of its own, so that an owner blocked by its own entry shows
// as a thread that does not end; the section is free again after as many
// leaves as entries.
TEST_F(InitialisedCriticalSection, OwnerEntersAgainWithoutBlocking) {
    Handle owner = StartThread([this] {
        EnterCriticalSection(&cs_);
        EnterCriticalSection(&cs_);
        EnterCriticalSection(&cs_);
        LeaveCriticalSection(&cs_);
        LeaveCriticalSection(&cs_);
        LeaveCriticalSection(&cs_);
        return 1u;
    });
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(JoinThread(owner), 1u) << "the owner blocked on its own entry";
    Handle other = StartThread([this] {
        EnterCriticalSection(&cs_);
        LeaveCriticalSection(&cs_);
        return 2u;
    });
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(JoinThread(other), 2u) << "the section stayed owned after every entry was left";
}

TEST_F(InitialisedCriticalSection, OtherThreadWaitsUntilEveryEntryIsLeft) {
    std::atomic<bool> entered{false};
    Handle tried = CreateEvent(kTrue, kFalse, nullptr);
    EnterCriticalSection(&cs_);
    EnterCriticalSection(&cs_);
    Handle other = StartThread([&] {
        SetEvent(tried);
        EnterCriticalSection(&cs_);
        entered = true;
        LeaveCriticalSection(&cs_);
        return 0u;
    });
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(WaitForSingleObject(tried, platform_test::kJoinTimeoutMs), WAIT_OBJECT_0);
    LeaveCriticalSection(&cs_);
    Sleep(30);  // room for a wrong entry to show
    EXPECT_FALSE(entered.load());
    LeaveCriticalSection(&cs_);
    EXPECT_EQ(JoinThread(other), 0u);
    EXPECT_TRUE(entered.load());
    CloseHandle(tried);
}

TEST_F(InitialisedCriticalSection, KeepsCountsOfTwoThreadsWhole) {
    constexpr int kRounds = 20000;
    long counter = 0;  // guarded by cs_
    auto work = [&] {
        for (int i = 0; i < kRounds; ++i) {
            EnterCriticalSection(&cs_);
            EnterCriticalSection(&cs_);
            ++counter;
            LeaveCriticalSection(&cs_);
            LeaveCriticalSection(&cs_);
        }
        return 0u;
    };
    Handle a = StartThread(work);
    Handle b = StartThread(work);
    JoinThread(a);
    JoinThread(b);
    EXPECT_EQ(counter, 2L * kRounds);
}

}  // namespace
