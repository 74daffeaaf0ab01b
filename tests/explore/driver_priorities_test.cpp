// The platform's priority rules as the driver meets them on the
// deterministic backend: the interrupt task is never kept waiting by a
// client, and a wait on the comm mask runs time-critical while it waits and
// is back at its own level afterwards.
#include <gtest/gtest.h>

#include "btcard/stream_interface.h"
#include "device/device_context.h"
#include "platform/constants.h"
#include "platform/deterministic.h"
#include "platform/platform.h"
#include "platform/serial_records.h"
#include "platform/test_seam.h"
#include "tests/explore/exploration.h"

namespace {

using explore::World;

constexpr int kClassicNormal = 248 + plat::THREAD_PRIORITY_NORMAL;
constexpr int kClassicTimeCritical = 248 + plat::THREAD_PRIORITY_TIME_CRITICAL;

TEST(DriverPriorities, NoClientRunsWhileTheInterruptTaskIsReady) {
    const explore::Scenario scenario{"RulesReadsWritesAndWaits",
                                     20,
                                     7,
                                     {explore::ReadUntilModuleDone, [](World& w) { explore::WriteChunks(w, 6); },
                                      explore::WaitOnMaskUntilDone}};
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        explore::RunSeed(scenario, seed, /*recordSteps=*/true);
        const std::vector<plat::det::Step> steps = plat::det::Steps();
        ASSERT_FALSE(steps.empty());
        for (const plat::det::Step& step : steps) {
            // A client (level 251, or raised) runs only when nothing more
            // urgent (the interrupt task at 100, the module at 50) is ready.
            ASSERT_LE(step.level, step.bestOtherReady) << "seed " << seed << ", task " << step.task;
        }
    }
}

// While one client waits on the mask, another looks at the waiter's level
// whenever the waiter is blocked on the comm event; every step of the run
// keeps the most urgent ready task running.
TEST(DriverPriorities, MaskWaiterRunsTimeCriticalOnlyWhileItWaits) {
    int observed = 0;
    for (uint64_t seed = 1; seed <= 24; ++seed) {
        struct Probe {
            uint32_t waiterId = 0;
            bool waiting = false;
            int levelSeenWhileWaiting = -1;
            int levelAfter = -1;
            int priorityAfter = -1;
        };
        static Probe probe;
        probe = Probe{};
        const explore::Scenario scenario{"RulesMaskWaiterLevel",
                                         20,
                                         0,
                                         {[](World& w) {
                                              probe.waiterId = plat::GetCurrentThreadId();
                                              const uint32_t mask = plat::EV_RXCHAR;
                                              uint32_t returned = 0;
                                              KVZ_IOControl(w.open, plat::IOCTL_SERIAL_SET_WAIT_MASK,
                                                            reinterpret_cast<uint8_t*>(const_cast<uint32_t*>(&mask)),
                                                            sizeof mask, nullptr, 0, &returned);
                                              uint32_t events = 0;
                                              probe.waiting = true;
                                              KVZ_IOControl(w.open, plat::IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0,
                                                            reinterpret_cast<uint8_t*>(&events), sizeof events,
                                                            &returned);
                                              probe.waiting = false;
                                              probe.levelAfter = plat::det::TaskLevel(probe.waiterId);
                                              probe.priorityAfter = plat::GetThreadPriority(plat::GetCurrentThread());
                                          },
                                          [](World& w) {
                                              // A client at the normal level, busy while the waiter waits.
                                              while ((probe.waiterId == 0 || !probe.waiting) && !w.moduleDone)
                                                  plat::Sleep(1);
                                              while (probe.waiting) {
                                                  // The least urgent level seen while the waiter is blocked
                                                  // on the comm event.
                                                  if (plat::host::WaitingThreadsOn(w.ctx->commEvent) != 0) {
                                                      const int level = plat::det::TaskLevel(probe.waiterId);
                                                      if (level > probe.levelSeenWhileWaiting)
                                                          probe.levelSeenWhileWaiting = level;
                                                  }
                                                  plat::Sleep(0);
                                                  if (w.moduleDone) break;
                                              }
                                          },
                                          explore::ReadUntilModuleDone}};
        explore::RunSeed(scenario, seed, true);
        // Seen at all (the first bytes may end the wait before the look),
        // the waiter is time-critical, and only that.
        if (probe.levelSeenWhileWaiting >= 0) {
            ++observed;
            EXPECT_EQ(probe.levelSeenWhileWaiting, kClassicTimeCritical) << "seed " << seed;
        }
        EXPECT_EQ(probe.levelAfter, kClassicNormal) << "seed " << seed;
        EXPECT_EQ(probe.priorityAfter, plat::THREAD_PRIORITY_NORMAL) << "seed " << seed;
        for (const plat::det::Step& step : plat::det::Steps()) {
            ASSERT_LE(step.level, step.bestOtherReady) << "seed " << seed << ", task " << step.task;
        }
    }
    EXPECT_GE(observed, 4);
}

}  // namespace
