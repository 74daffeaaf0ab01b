// The host backend's pause points: the hook runs on the thread that reaches
// the point, with its name, and may hold that thread there.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/host.h"
#include "platform/platform.h"

namespace {

TEST(PausePoint, WithoutAHookItPasses) {
    plat::host::SetPausePointHook({});
    plat::PausePoint("anywhere");
}

TEST(PausePoint, HookHoldsTheThreadThatReachedItUntilItLetsGo) {
    std::atomic<bool> reached{false};
    std::atomic<bool> letGo{false};
    std::atomic<bool> passed{false};
    std::vector<std::string> names;
    plat::host::SetPausePointHook([&](const char* name) {
        names.emplace_back(name);
        reached = true;
        while (!letGo) std::this_thread::yield();
    });
    std::thread worker([&] {
        plat::PausePoint("spot");
        passed = true;
    });
    while (!reached) std::this_thread::yield();
    EXPECT_FALSE(passed) << "held at the point";
    letGo = true;
    worker.join();
    plat::host::SetPausePointHook({});
    EXPECT_TRUE(passed);
    EXPECT_EQ(names, std::vector<std::string>{"spot"});
}

}  // namespace
