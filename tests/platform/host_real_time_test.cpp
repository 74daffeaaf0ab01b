// The host backend's real scheduling behind thread priorities: a thread at a
// time-critical level runs SCHED_FIFO when the process may and sleeps with a
// fine timer slack; back at an ordinary level it is an ordinary thread again;
// a critical section lends a waiter's priority to its owner.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "platform/constants.h"
#include "platform/host.h"
#include "platform/platform.h"

namespace {

using namespace plat;

struct Scheduling {
    int policy = -1;
    int priority = -1;
    long slackNs = -1;
};

// The priority the kernel runs this thread at now, boosts included:
// /proc's "priority" field, negative for a real-time priority.
int EffectivePriorityOfThisThread() {
    std::ifstream stat("/proc/thread-self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 18 && fields >> field; ++i) {
    }
    return std::stoi(field);
}

Scheduling OfThisThread() {
    Scheduling s;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &s.policy, &param);
    s.priority = param.sched_priority;
    s.slackNs = static_cast<long>(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
    return s;
}

struct LevelCase {
    const char* name;
    int level;
    bool realTime;
};

class HostRealTime : public ::testing::TestWithParam<LevelCase> {};

// Each case on a fresh thread, so that the test's own thread keeps its
// scheduling.
TEST_P(HostRealTime, LevelGivesItsSchedulingAndTakesItBack) {
    const LevelCase c = GetParam();
    const bool allowed = host::RealTimeRefusal().empty();
    Scheduling raised, lowered, before;
    std::thread([&] {
        before = OfThisThread();
        SetThreadPriority(GetCurrentThread(), c.level);
        raised = OfThisThread();
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
        lowered = OfThisThread();
    }).join();
    if (c.realTime) {
        EXPECT_EQ(raised.policy, allowed ? SCHED_FIFO : SCHED_OTHER);
        // 1 ns as set, or none at all (the kernel gives real-time threads no slack).
        EXPECT_LE(raised.slackNs, 1) << "a time-critical thread's sleeps end when due, FIFO or not";
        if (allowed) {
            EXPECT_GT(raised.priority, 0);
        }
    } else {
        EXPECT_EQ(raised.policy, SCHED_OTHER);
        EXPECT_EQ(raised.slackNs, before.slackNs);
    }
    EXPECT_EQ(lowered.policy, SCHED_OTHER);
    EXPECT_EQ(lowered.slackNs, before.slackNs);
}

INSTANTIATE_TEST_SUITE_P(Levels, HostRealTime,
                         ::testing::Values(LevelCase{"TimeCritical", THREAD_PRIORITY_TIME_CRITICAL, true},
                                           LevelCase{"Highest", THREAD_PRIORITY_HIGHEST, true},
                                           LevelCase{"AboveNormal", THREAD_PRIORITY_ABOVE_NORMAL, false},
                                           LevelCase{"Idle", THREAD_PRIORITY_IDLE, false}),
                         [](const ::testing::TestParamInfo<LevelCase>& level) {
                             return std::string(level.param.name);
                         });

// The refusal, when there is one, is a reason a person can act on.
TEST(HostRealTimeRefusal, NamesWhatWouldAllowIt) {
    const std::string reason = host::RealTimeRefusal();
    if (reason.empty()) GTEST_SKIP() << "this process may use SCHED_FIFO";
    EXPECT_NE(reason.find("SCHED_FIFO"), std::string::npos) << reason;
    EXPECT_NE(reason.find("RLIMIT_RTPRIO"), std::string::npos) << reason;
}

// A SCHED_FIFO thread waiting for a critical section lifts its ordinary
// owner to its own priority until the owner leaves it.
TEST(HostRealTimeCriticalSection, OwnerInheritsTheWaitersPriority) {
    if (!host::RealTimeRefusal().empty()) GTEST_SKIP() << "SCHED_FIFO refused here";
    CriticalSection cs;
    InitializeCriticalSection(&cs);
    Handle ownerHolds = CreateEvent(kTrue, kFalse, nullptr);
    const int ordinary = EffectivePriorityOfThisThread();
    int ownerWhileWaitedFor = ordinary;
    EnterCriticalSection(&cs);
    std::thread waiter([&] {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
        SetEvent(ownerHolds);
        EnterCriticalSection(&cs);
        LeaveCriticalSection(&cs);
    });
    ASSERT_EQ(WaitForSingleObject(ownerHolds, 10000), WAIT_OBJECT_0);
    // The waiter is blocked (or about to be) on the section: wait until the
    // boost shows, within a generous time-out.
    for (int i = 0; i < 10000 && ownerWhileWaitedFor >= 0; ++i) {
        ownerWhileWaitedFor = EffectivePriorityOfThisThread();
        if (ownerWhileWaitedFor >= 0) Sleep(1);
    }
    LeaveCriticalSection(&cs);
    waiter.join();
    EXPECT_LT(ownerWhileWaitedFor, 0) << "the owner was not lifted to a real-time priority";
    EXPECT_EQ(EffectivePriorityOfThisThread(), ordinary);
    DeleteCriticalSection(&cs);
    CloseHandle(ownerHolds);
}

}  // namespace
