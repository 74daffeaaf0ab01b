// The interlocked operations: what each returns and leaves in the word, the
// wrap at the ends of the 32-bit range, and indivisibility under threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

using namespace plat;

struct InterlockedCase {
    const char* name;
    int32_t (*operation)(int32_t volatile* word);
    int32_t before;
    int32_t returned;
    int32_t after;
};

void PrintTo(const InterlockedCase& row, std::ostream* out) { *out << row.name; }

constexpr int32_t kMin = INT32_MIN;
constexpr int32_t kMax = INT32_MAX;

class InterlockedOperation : public ::testing::TestWithParam<InterlockedCase> {};

TEST_P(InterlockedOperation, ReturnsAndLeavesWhatThePlatformDoes) {
    int32_t volatile word = GetParam().before;
    EXPECT_EQ(GetParam().operation(&word), GetParam().returned);
    EXPECT_EQ(word, GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, InterlockedOperation,
    ::testing::Values(InterlockedCase{"IncrementReturnsTheNewValue",
                                      [](int32_t volatile* w) { return InterlockedIncrement(w); }, 5, 6, 6},
                      InterlockedCase{"IncrementWraps", [](int32_t volatile* w) { return InterlockedIncrement(w); },
                                      kMax, kMin, kMin},
                      InterlockedCase{"DecrementReturnsTheNewValue",
                                      [](int32_t volatile* w) { return InterlockedDecrement(w); }, 1, 0, 0},
                      InterlockedCase{"DecrementWraps", [](int32_t volatile* w) { return InterlockedDecrement(w); },
                                      kMin, kMax, kMax},
                      InterlockedCase{"ExchangeReturnsTheValueBefore",
                                      [](int32_t volatile* w) { return InterlockedExchange(w, -7); }, 3, 3, -7},
                      InterlockedCase{"CompareExchangeStoresOnAMatch",
                                      [](int32_t volatile* w) { return InterlockedCompareExchange(w, 9, 4); }, 4, 4, 9},
                      InterlockedCase{"CompareExchangeLeavesAMismatch",
                                      [](int32_t volatile* w) { return InterlockedCompareExchange(w, 9, 5); }, 4, 4, 4},
                      InterlockedCase{"ExchangeAddReturnsTheValueBefore",
                                      [](int32_t volatile* w) { return InterlockedExchangeAdd(w, 10); }, -3, -3, 7},
                      InterlockedCase{"ExchangeAddWraps",
                                      [](int32_t volatile* w) { return InterlockedExchangeAdd(w, -2); }, kMin + 1,
                                      kMin + 1, kMax}),
    [](const ::testing::TestParamInfo<InterlockedCase>& row) { return row.param.name; });

// Threads that add at once lose none of their additions, and of the threads
// that race to claim a word with a compare-exchange exactly one wins.
TEST(Interlocked, ThreadsAddingAtOnceLoseNothingAndOneClaimWins) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    int32_t volatile total = 0;
    int32_t volatile claimed = 0;
    int32_t volatile winners = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            if (InterlockedCompareExchange(&claimed, t + 1, 0) == 0) InterlockedIncrement(&winners);
            for (int i = 0; i < kRounds; ++i) {
                InterlockedIncrement(&total);
                InterlockedExchangeAdd(&total, 3);
                InterlockedDecrement(&total);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(total, kThreads * kRounds * 3);
    EXPECT_EQ(winners, 1);
    EXPECT_NE(claimed, 0);
}

}  // namespace
