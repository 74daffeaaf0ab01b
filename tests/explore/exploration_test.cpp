// The driver explored: scenarios of concurrent clients against the card and
// its interrupt thread, each under a budget of seeds (BTCARD_EXPLORE_SECONDS
// runs more, BTCARD_EXPLORE_SEED replays one; see exploration.h).
#include <gtest/gtest.h>

#include "platform/constants.h"
#include "tests/explore/exploration.h"

namespace {

using explore::World;

constexpr uint64_t kSeedsPerScenario = 64;

void Reader(World& w) { explore::ReadUntilModuleDone(w); }
void Writer(World& w) { explore::WriteChunks(w, 8); }
void Purger(World& w) {
    for (int i = 0; i < 3; ++i) explore::Purge(w, plat::PURGE_RXCLEAR | (i == 1 ? plat::PURGE_RXABORT : 0u));
}
void TxPurger(World& w) {
    for (int i = 0; i < 3; ++i) explore::Purge(w, plat::PURGE_TXCLEAR | plat::PURGE_TXABORT);
}
void RtsToggler(World& w) {
    for (int i = 0; i < 4; ++i) explore::SetRts(w, i % 2 != 0);
}
void MaskWaiter(World& w) { explore::WaitOnMaskUntilDone(w); }
void Busy(World& w) { explore::KeepBusyUntilDone(w); }
// A reader of a byte at a time that never waits, and a thread that
// preempts it for longer than a card reset now and then when bytes come.
void BytewiseReader(World& w) { explore::ReadPiecesUntilModuleDone(w, 1); }
void Eager(World& w) {
    explore::ComputeOnReceiveUntilDone(w, explore::EagerThread{plat::THREAD_PRIORITY_ABOVE_NORMAL, 10, 400, 800});
}

class Exploration : public ::testing::TestWithParam<explore::Scenario> {};

TEST_P(Exploration, EveryInvariantHoldsUnderEverySeed) {
    EXPECT_GT(explore::Explore(GetParam(), kSeedsPerScenario), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, Exploration,
    ::testing::Values(explore::Scenario{"TwoReaders", 30, 0, {Reader, Reader}},
                      explore::Scenario{"ReadsAndWrites", 30, 0, {Reader, Writer}},
                      explore::Scenario{"ReadsAndPurges", 30, 0, {Reader, Purger}},
                      explore::Scenario{"WritesAndPurges", 10, 0, {Reader, Writer, TxPurger}},
                      explore::Scenario{"ReadsAndRtsChanges", 30, 0, {Reader, RtsToggler}},
                      explore::Scenario{"ReadsAndMaskWaits", 30, 0, {Reader, MaskWaiter}},
                      explore::Scenario{"ReadsAndBuffersOutOfTurn", 30, 7, {Reader, Writer}},
                      explore::Scenario{"ReadsBesideABusyThread", 30, 7, {Reader, Busy}, 80000},
                      explore::Scenario{"ReadsPreemptedByAnEagerThread", 90, 7, {BytewiseReader, Eager}},
                      explore::Scenario{"Everything", 30, 0, {Reader, Writer, Purger, RtsToggler, MaskWaiter}}),
    [](const ::testing::TestParamInfo<explore::Scenario>& row) { return row.param.name; });

}  // namespace

namespace {

// A seed is the whole run: the decisions and the register trace hash the
// same each time (one seed of each strategy), and seeds differ.
TEST(ExplorationReplay, OneSeedOneRun) {
    const explore::Scenario scenario{"Everything", 30, 7, {Reader, Writer, Purger, RtsToggler, MaskWaiter}};
    for (uint64_t seed : {4u, 5u}) {
        const uint64_t first = explore::RunSeed(scenario, seed);
        EXPECT_EQ(explore::RunSeed(scenario, seed), first) << "seed " << seed;
        EXPECT_NE(explore::RunSeed(scenario, seed + 2), first) << "seed " << seed;
    }
}

}  // namespace
