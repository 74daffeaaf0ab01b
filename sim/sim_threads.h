// The card model's threads, locks and clock, in one place.
//
// The model (the card's link, Card Services' interrupt delivery and
// callbacks, the timer queue, the module and its controller) reaches
// threads, mutexes, condition variables, its clock and the time-critical
// priority only through these names.
//
// Built as it ships (the default) they are the standard library's own, and
// cost nothing of their own. Built with BTCARD_SIM_DETERMINISTIC (the sim
// objects compiled a second time for the exploration tests, linked with the
// deterministic platform backend) every thread is a task of the scheduler,
// every mutex one of its critical sections (which lend a waiter's priority
// to the holder, as the real-time build's priority-inheriting mutexes do),
// and the clock its virtual one: the card's byte times, its idle time-out
// and its overrun rules then hold in virtual time as they do in real time.
//
// In that build one task runs at a time and the scheduler switches only
// inside platform calls, so a condition variable's own list of waiters
// needs no lock beyond that: the task that runs owns it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "platform/constants.h"
#include "platform/host.h"
#include "platform/platform.h"

namespace sim {

// Why a model thread runs at the time-critical priority: it plays the
// card's hardware or its far side (the link, the module's timers), or the
// platform's delivery of the card's interrupt.
enum class ThreadRole { Hardware, InterruptDelivery };

#if !defined(BTCARD_SIM_DETERMINISTIC)

using Mutex = std::mutex;
using RecursiveMutex = std::recursive_mutex;
using CondVar = std::condition_variable;
using Thread = std::thread;
using ThreadId = std::thread::id;
using ModelClock = std::chrono::steady_clock;

inline ThreadId CurrentThreadId() { return std::this_thread::get_id(); }
// A mutex a time-critical thread shares with ordinary ones lends the
// waiter's priority to its holder.
inline void InheritPriority(Mutex& fresh) { plat::host::MakePriorityInheriting(fresh); }
inline void RaiseToTimeCritical(ThreadRole) {
    plat::SetThreadPriority(plat::GetCurrentThread(), plat::THREAD_PRIORITY_TIME_CRITICAL);
}
inline unsigned Processors() { return std::thread::hardware_concurrency(); }
inline plat::host::ThreadTimes CurrentThreadTimes() { return plat::host::CurrentThreadTimes(); }
// The kernel's id of the thread that holds `mutex` (0: none, or not known),
// as a priority-inheriting lock's own word names it (with a flag for
// waiters). A racy look, for the overrun account only.
inline uint64_t HolderOf(Mutex& mutex) {
#ifdef __GLIBC__
    return static_cast<uint32_t>(__atomic_load_n(&mutex.native_handle()->__data.__lock, __ATOMIC_RELAXED)) &
           0x3fffffffu;
#else
    (void)mutex;
    return 0;
#endif
}

#else

// A critical section of the scheduler's: recursive, and it lends a
// waiter's level to its owner.
class Mutex {
public:
    Mutex() { plat::InitializeCriticalSection(&section_); }
    ~Mutex() { plat::DeleteCriticalSection(&section_); }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock() { plat::EnterCriticalSection(&section_); }
    void unlock() { plat::LeaveCriticalSection(&section_); }
    // Takes the lock, waiting for it if it is held: the platform has no
    // try-enter, and the overrun account's look at a lock's waits (its only
    // use) keeps no figures in virtual time.
    bool try_lock() {
        lock();
        return true;
    }

private:
    plat::CriticalSection section_;
};
using RecursiveMutex = Mutex;

using ThreadId = uint32_t;  // the task's thread id; 0 is no thread

// The virtual clock, on an epoch of its own so that no moment of a run is
// the zero time point (which the model reads as "not set").
struct ModelClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ModelClock>;
    static constexpr bool is_steady = true;
    static time_point now();
};

// A task of the scheduler, joined as a thread is.
class Thread {
public:
    Thread() = default;
    template <class F, class... Args>
    explicit Thread(F&& f, Args&&... args) {
        Start([call = std::forward<F>(f), bound = std::make_tuple(std::forward<Args>(args)...)]() mutable {
            std::apply(call, bound);
        });
    }
    ~Thread();
    Thread(Thread&& other) noexcept { *this = std::move(other); }
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool joinable() const { return handle_ != nullptr; }
    void join();
    ThreadId get_id() const { return id_; }

private:
    void Start(std::function<void()> body);
    plat::Handle handle_ = nullptr;
    ThreadId id_ = 0;
};

// Waits as std::condition_variable's do, each waiter on an event of its own
// (so no notify is lost between letting go of the lock and waiting).
class CondVar {
public:
    CondVar() = default;
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    void notify_one();
    void notify_all();
    void wait(std::unique_lock<Mutex>& lock) { WaitUntil(lock, nullptr); }
    template <class Predicate>
    void wait(std::unique_lock<Mutex>& lock, Predicate ready) {
        while (!ready()) wait(lock);
    }
    std::cv_status wait_until(std::unique_lock<Mutex>& lock, ModelClock::time_point until) {
        return WaitUntil(lock, &until);
    }
    template <class Predicate>
    bool wait_until(std::unique_lock<Mutex>& lock, ModelClock::time_point until, Predicate ready) {
        while (!ready()) {
            if (wait_until(lock, until) == std::cv_status::timeout) return ready();
        }
        return true;
    }
    template <class Rep, class Period>
    std::cv_status wait_for(std::unique_lock<Mutex>& lock, std::chrono::duration<Rep, Period> span) {
        return wait_until(lock, ModelClock::now() + std::chrono::duration_cast<ModelClock::duration>(span));
    }
    template <class Rep, class Period, class Predicate>
    bool wait_for(std::unique_lock<Mutex>& lock, std::chrono::duration<Rep, Period> span, Predicate ready) {
        return wait_until(lock, ModelClock::now() + std::chrono::duration_cast<ModelClock::duration>(span), ready);
    }

private:
    std::cv_status WaitUntil(std::unique_lock<Mutex>& lock, const ModelClock::time_point* until);
    std::deque<plat::Handle> waiters_;  // the events of the waits in progress, oldest first
};

ThreadId CurrentThreadId();
// Critical sections inherit already.
inline void InheritPriority(Mutex&) {}
// The hardware runs above Card Services' delivery of its interrupt, and
// that above every thread of the driver's and its clients'.
void RaiseToTimeCritical(ThreadRole role);
// One simulated processor.
inline unsigned Processors() { return 1; }
// The scheduler keeps no processor times: the card's overrun account reads
// them as unknown.
inline plat::host::ThreadTimes CurrentThreadTimes() { return plat::host::ThreadTimes{}; }
// Nor the holder of a lock in kernel terms.
inline uint64_t HolderOf(Mutex&) { return 0; }

#endif

using LockGuard = std::lock_guard<Mutex>;
using UniqueLock = std::unique_lock<Mutex>;

}  // namespace sim
