// The deterministic backend's own rules: one processor, the most urgent
// ready level first, preemption at once, inheritance through critical
// sections, the events' semantics, a virtual clock, and a run that the seed
// alone decides.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/constants.h"
#include "platform/deterministic.h"
#include "platform/platform.h"

namespace {

using plat::det::RunOptions;
using plat::det::Strategy;

struct Log {
    std::vector<std::string> lines;
    void Add(const std::string& line) { lines.push_back(line); }
};

// Starts a thread running `body` (a captureless trampoline over a lambda).
template <typename Body>
plat::Handle Start(Body* body, int priority = plat::THREAD_PRIORITY_NORMAL) {
    plat::Handle thread = plat::CreateThread(
        [](void* argument) -> uint32_t {
            (*static_cast<Body*>(argument))();
            return 0;
        },
        body, nullptr);
    plat::SetThreadPriority(thread, priority);
    return thread;
}

void Join(plat::Handle thread) {
    plat::WaitForSingleObject(thread, plat::INFINITE);
    plat::CloseHandle(thread);
}

// Three workers at one level taking turns on a counter under a section and
// handing a token on by event: enough choices for seeds to differ.
uint64_t WorkersHash(const RunOptions& options) {
    return plat::det::Run(options,
                          [] {
                              plat::CriticalSection cs;
                              plat::InitializeCriticalSection(&cs);
                              plat::Handle token = plat::CreateEvent(plat::kFalse, plat::kTrue, nullptr);
                              int counter = 0;
                              auto work = [&] {
                                  for (int i = 0; i < 20; ++i) {
                                      plat::WaitForSingleObject(token, 5);
                                      plat::EnterCriticalSection(&cs);
                                      ++counter;
                                      plat::LeaveCriticalSection(&cs);
                                      plat::SetEvent(token);
                                  }
                              };
                              plat::Handle a = Start(&work), b = Start(&work), c = Start(&work);
                              Join(a);
                              Join(b);
                              Join(c);
                              EXPECT_EQ(counter, 60);
                              plat::CloseHandle(token);
                              plat::DeleteCriticalSection(&cs);
                          })
        .hash;
}

TEST(DeterministicScheduler, SameSeedGivesSameRunAndSeedsDiffer) {
    for (Strategy strategy : {Strategy::Random, Strategy::Pct}) {
        RunOptions options;
        options.strategy = strategy;
        options.pctSteps = 400;
        options.seed = 7;
        const uint64_t first = WorkersHash(options);
        EXPECT_EQ(WorkersHash(options), first);
        std::vector<uint64_t> hashes;
        for (uint64_t seed = 1; seed <= 8; ++seed) {
            options.seed = seed;
            hashes.push_back(WorkersHash(options));
        }
        std::sort(hashes.begin(), hashes.end());
        EXPECT_GT(std::unique(hashes.begin(), hashes.end()) - hashes.begin(), 4);
    }
}

TEST(DeterministicScheduler, RaisedTaskPreemptsAtOnceAndLowerWaits) {
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        Log log;
        RunOptions options;
        options.seed = seed;
        plat::det::Run(options, [&] {
            auto urgent = [&] { log.Add("urgent"); };
            auto idle = [&] { log.Add("idle"); };
            plat::Handle low = Start(&idle, plat::THREAD_PRIORITY_IDLE);
            plat::Handle high = Start(&urgent, plat::THREAD_PRIORITY_HIGHEST);
            log.Add("creator");
            Join(high);
            Join(low);
        });
        // The raised thread ran within SetThreadPriority; the idle one only
        // once the creator blocked.
        EXPECT_EQ(log.lines, (std::vector<std::string>{"urgent", "creator", "idle"})) << "seed " << seed;
    }
}

TEST(DeterministicScheduler, TimeOutsCostNoWallClockAndTheClockJumps) {
    RunOptions options;
    const plat::det::RunResult result = plat::det::Run(options, [] {
        plat::Handle never = plat::CreateEvent(plat::kTrue, plat::kFalse, nullptr);
        const uint32_t before = plat::GetTickCount();
        EXPECT_EQ(plat::WaitForSingleObject(never, 5000), plat::WAIT_TIMEOUT);
        EXPECT_NEAR(plat::GetTickCount() - before, 5000u, 1u);
        plat::Sleep(250);
        EXPECT_NEAR(plat::GetTickCount() - before, 5250u, 1u);
        plat::CloseHandle(never);
    });
    EXPECT_NEAR(result.virtualMs, 5250u, 1u);
}

TEST(DeterministicScheduler, AComputationKeepsTheProcessorButForMoreUrgentWakes) {
    // 50 ms of work at the normal level; a task above it whose sleep ends
    // 10 ms in runs then, not after the work, and one below it that is
    // ready all along waits for the end of it.
    uint32_t start = 0, urgentRan = 0, lowerRan = 0, workDone = 0;
    // PCT without change points: no choice lets time run on by itself.
    RunOptions options;
    options.strategy = Strategy::Pct;
    options.pctDepth = 1;
    plat::det::Run(options, [&] {
        auto urgent = [&] {
            plat::Sleep(10);
            urgentRan = plat::GetTickCount();
        };
        auto lower = [&] { lowerRan = plat::GetTickCount(); };
        start = plat::GetTickCount();
        plat::Handle a = Start(&urgent, plat::THREAD_PRIORITY_ABOVE_NORMAL);
        plat::Handle b = Start(&lower, plat::THREAD_PRIORITY_BELOW_NORMAL);
        plat::det::Compute(50000);
        workDone = plat::GetTickCount();
        Join(b);
        Join(a);
    });
    EXPECT_EQ(urgentRan, start + 10);
    EXPECT_NEAR(workDone, start + 50, 1u);
    EXPECT_GE(lowerRan, workDone);
}

TEST(DeterministicScheduler, OwnerInheritsWaiterLevelUntilItLeaves) {
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        Log log;
        RunOptions options;
        options.seed = seed;
        plat::det::Run(options, [&] {
            plat::CriticalSection cs;
            plat::InitializeCriticalSection(&cs);
            plat::Handle held = plat::CreateEvent(plat::kTrue, plat::kFalse, nullptr);
            auto lowBody = [&] {
                plat::EnterCriticalSection(&cs);
                plat::SetEvent(held);
                for (int i = 0; i < 5; ++i) plat::Sleep(0);
                log.Add("low leaves");
                plat::LeaveCriticalSection(&cs);
            };
            auto middleBody = [&] {
                for (int i = 0; i < 50; ++i) plat::Sleep(0);
                log.Add("middle done");
            };
            auto highBody = [&] {
                plat::EnterCriticalSection(&cs);
                log.Add("high in");
                plat::LeaveCriticalSection(&cs);
            };
            plat::SetThreadPriority(plat::GetCurrentThread(), plat::THREAD_PRIORITY_TIME_CRITICAL);
            plat::Handle low = Start(&lowBody, plat::THREAD_PRIORITY_IDLE);
            plat::WaitForSingleObject(held, plat::INFINITE);
            plat::Handle middle = Start(&middleBody, plat::THREAD_PRIORITY_BELOW_NORMAL);
            plat::Handle high = Start(&highBody, plat::THREAD_PRIORITY_HIGHEST);
            Join(high);
            Join(middle);
            Join(low);
            plat::CloseHandle(held);
            plat::DeleteCriticalSection(&cs);
        });
        EXPECT_EQ(log.lines, (std::vector<std::string>{"low leaves", "high in", "middle done"})) << "seed " << seed;
    }
}

struct EventCase {
    const char* name;
    bool manualReset;
    bool pulse;
    int waiters;
    int released;         // waiters released by one signal
    bool signalledAfter;  // the event's state afterwards
};

class EventSemantics : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventSemantics, OneSignalReleasesWhatThePlatformReleases) {
    const EventCase& c = GetParam();
    RunOptions options;
    plat::det::Run(options, [&] {
        plat::Handle event = plat::CreateEvent(c.manualReset ? plat::kTrue : plat::kFalse, plat::kFalse, nullptr);
        int released = 0;
        auto waiter = [&] {
            if (plat::WaitForSingleObject(event, plat::INFINITE) == plat::WAIT_OBJECT_0) ++released;
        };
        std::vector<plat::Handle> threads;
        for (int i = 0; i < c.waiters; ++i) threads.push_back(Start(&waiter, plat::THREAD_PRIORITY_HIGHEST));
        // Each waiter ran at once (above this thread) and is waiting now; a
        // released one runs at once too.
        if (c.pulse) {
            plat::PulseEvent(event);
        } else {
            plat::SetEvent(event);
        }
        EXPECT_EQ(released, c.released);
        EXPECT_EQ(plat::WaitForSingleObject(event, 0) == plat::WAIT_OBJECT_0, c.signalledAfter);
        while (released < c.waiters) plat::SetEvent(event);
        for (plat::Handle thread : threads) Join(thread);
        plat::CloseHandle(event);
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, EventSemantics,
                         ::testing::Values(EventCase{"AutoSetOneOfThree", false, false, 3, 1, false},
                                           EventCase{"AutoSetNoWaiterStays", false, false, 0, 0, true},
                                           EventCase{"ManualSetAllStays", true, false, 3, 3, true},
                                           EventCase{"AutoPulseOne", false, true, 3, 1, false},
                                           EventCase{"ManualPulseAllCleared", true, true, 3, 3, false},
                                           EventCase{"PulseWithoutWaiterIsLost", true, true, 0, 0, false}),
                         [](const ::testing::TestParamInfo<EventCase>& row) { return row.param.name; });

TEST(DeterministicScheduler, NoTaskRunsWhileAMoreUrgentOneIsReady) {
    for (uint64_t seed = 1; seed <= 30; ++seed) {
        RunOptions options;
        options.seed = seed;
        options.recordSteps = true;
        plat::det::Run(options, [] {
            plat::Handle line = plat::CreateEvent(plat::kFalse, plat::kFalse, nullptr);
            bool stop = false;
            auto interrupt = [&] {
                while (plat::WaitForSingleObject(line, plat::INFINITE) == plat::WAIT_OBJECT_0 && !stop) {
                }
            };
            auto client = [&] {
                for (int i = 0; i < 30; ++i) {
                    plat::SetEvent(line);
                    plat::Sleep(i % 3);
                }
            };
            plat::Handle isr = Start(&interrupt, plat::THREAD_PRIORITY_TIME_CRITICAL);
            plat::Handle a = Start(&client), b = Start(&client);
            Join(a);
            Join(b);
            stop = true;
            plat::SetEvent(line);
            Join(isr);
            plat::CloseHandle(line);
        });
        const std::vector<plat::det::Step> steps = plat::det::Steps();
        ASSERT_FALSE(steps.empty());
        for (const plat::det::Step& step : steps) {
            ASSERT_LE(step.level, step.bestOtherReady) << "seed " << seed << ": task " << step.task;
        }
    }
}

}  // namespace
