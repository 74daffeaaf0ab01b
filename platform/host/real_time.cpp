// Real scheduling behind the platform's thread priorities.
//
// On the device the time-critical threads (the interrupt thread above all)
// get the processor within microseconds of being made ready. On a shared
// Linux host an ordinary thread may wait milliseconds, longer than the
// card's buffers last. So the two most urgent levels run SCHED_FIFO when the
// process may (root, CAP_SYS_NICE, or a non-zero RLIMIT_RTPRIO, within that
// limit), and every thread at those levels sleeps with a timer slack of 1 ns
// instead of the default 50 us, so that a timed wait ends when it is due. The
// other levels stay ordinary threads: lowering a thread's nice value could
// not be undone without privilege, and nothing in the driver needs it.
//
// Only the thread itself changes its scheduling (the timer slack is a
// setting a thread can only make for itself); a priority set on another
// thread's handle is recorded and reported, not applied. Every caller in the
// driver and in the card model sets its own.
//
// When SCHED_FIFO is refused the thread keeps its ordinary scheduling, the
// refusal is remembered for RealTimeRefusal(), and everything runs as
// before, only less punctually.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/constants.h"
#include "platform/host.h"
#include "platform/host/backend.h"

namespace plat {
namespace hostbackend {
namespace {

// SCHED_FIFO priorities of the two time-critical levels: above every
// ordinary thread, below the kernel's own interrupt threads (50).
constexpr int kFifoTimeCritical = 20;
constexpr int kFifoHighest = 10;
constexpr unsigned long kPreciseSlackNs = 1;
constexpr unsigned long kDefaultSlack = 0;  // PR_SET_TIMERSLACK 0: the thread's default again

bool TimeCritical(int priority) {
    return priority == THREAD_PRIORITY_TIME_CRITICAL || priority == THREAD_PRIORITY_HIGHEST;
}

struct Refusal {
    std::mutex lock;  // a leaf lock
    std::string reason;
};

Refusal& Refused() {
    static Refusal* refusal = new Refusal;
    return *refusal;
}

std::string DescribeRefusal(int error) {
    rlimit limit{};
    getrlimit(RLIMIT_RTPRIO, &limit);
    char text[160];
    std::snprintf(text, sizeof text, "SCHED_FIFO refused: %s (no CAP_SYS_NICE, RLIMIT_RTPRIO %llu)",
                  std::strerror(error), static_cast<unsigned long long>(limit.rlim_cur));
    return text;
}

void RememberRefusal(int error) {
    Refusal& refusal = Refused();
    std::lock_guard<std::mutex> guard(refusal.lock);
    if (refusal.reason.empty()) refusal.reason = DescribeRefusal(error);
}

// SCHED_FIFO at `wanted` on the calling thread; without CAP_SYS_NICE the
// kernel allows up to RLIMIT_RTPRIO, so a refused request is tried again
// within that limit. 0 on success, else the error.
int EnterFifo(int wanted) {
    sched_param param{};
    param.sched_priority = wanted;
    int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (error != EPERM) return error;
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0) return error;
    if (limit.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(wanted) > limit.rlim_cur) {
        param.sched_priority = static_cast<int>(limit.rlim_cur);
        error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    }
    return error;
}

// What the calling thread runs at now: -1 ordinary, else its FIFO priority.
thread_local int tApplied = -1;
thread_local bool tPreciseSlack = false;

}  // namespace

void ApplyRealScheduling(int priority) {
    const bool critical = TimeCritical(priority);
    if (critical != tPreciseSlack) {
        prctl(PR_SET_TIMERSLACK, critical ? kPreciseSlackNs : kDefaultSlack, 0, 0, 0);
        tPreciseSlack = critical;
    }
    const int wanted = !critical ? -1 : priority == THREAD_PRIORITY_TIME_CRITICAL ? kFifoTimeCritical : kFifoHighest;
    if (wanted == tApplied) return;
    if (wanted < 0) {
        // Back to an ordinary thread: always allowed.
        sched_param param{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
        tApplied = -1;
        return;
    }
    const int error = EnterFifo(wanted);
    if (error == 0) {
        tApplied = wanted;
    } else {
        RememberRefusal(error);
    }
}

}  // namespace hostbackend

namespace host {

std::string RealTimeRefusal() {
    {
        auto& refusal = hostbackend::Refused();
        std::lock_guard<std::mutex> guard(refusal.lock);
        if (!refusal.reason.empty()) return refusal.reason;
    }
    // Ask the kernel on the calling thread, then leave it as it was.
    int policy = SCHED_OTHER;
    sched_param before{};
    pthread_getschedparam(pthread_self(), &policy, &before);
    const int error = hostbackend::EnterFifo(1);
    if (error != 0) {
        hostbackend::RememberRefusal(error);
        return RealTimeRefusal();
    }
    pthread_setschedparam(pthread_self(), policy, &before);
    return "";
}

void MakePriorityInheriting(std::mutex& fresh) {
    // std::mutex is a pthread mutex with default attributes; one never
    // locked may be initialised again with others.
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(fresh.native_handle(), &attributes);
    pthread_mutexattr_destroy(&attributes);
}

bool WarnIfRealTimeRefused(const char* program) {
    const std::string reason = RealTimeRefusal();
    if (reason.empty()) return false;
    std::fprintf(stderr,
                 "%s: %s; the card's link and interrupt threads run at normal priority and the card may "
                 "overrun under load\n",
                 program, reason.c_str());
    return true;
}

}  // namespace host
}  // namespace plat
