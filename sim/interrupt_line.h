// The card's interrupt output as the socket sees it: a level, high while the
// card asserts its interrupt. The card sets it; Card Services' interrupt
// thread waits for it (sim/card_services.cpp).
//
// A harness that wants no thread hand-off per interrupt (the fuzzers) may
// have Card Services install a servicer here and defer the line: a rise
// then wakes nobody, and the harness's own thread calls the service
// (ServeHere) at moments it holds no lock of the driver's; while it cannot
// (it blocks, or waits holding such a lock), it lets the interrupt thread
// serve again (SetDeferred(false)).
//
// The line keeps the account the card judges an overrun by: how long it
// has waited, asserted, for Card Services to call the service (dispatch,
// the platform's part), and how long the service calls took (the driver's
// part), with the calling thread's own processor time and switches in them,
// and who calls: the thread in a call under way and the threads that wait.
//
// Lock order: the card's lock is taken before this line's lock; nothing
// calls out of the model while holding it (a servicer lets go of it around
// the service).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/host.h"
#include "sim/sim_threads.h"

namespace sim {

// Running totals since the line was made; an overrun's share is the
// difference between two readings.
struct ServiceAccount {
    ModelClock::duration dispatchWait{};  // asserted, no call begun
    ModelClock::duration inService{};     // inside service calls (wall)
    ModelClock::duration serviceCpu{};    // the calling threads' processor time in them
    ModelClock::duration longestCall{};   // the longest call that ended
    // Outside calls, a status pending with the card's interrupt disabled:
    // the driver's exclusion held by one of its other paths.
    ModelClock::duration exclusion{};
    uint64_t calls = 0;                // calls begun
    uint64_t voluntarySwitches = 0;    // in calls: the caller blocked
    uint64_t involuntarySwitches = 0;  // in calls: the caller was preempted
    // Of the calls' wall time their callers did not run, by how the caller
    // spent it: blocked (it switched away voluntarily: a lock, a wait),
    // preempted (switched out by the guest's scheduler), or held by the
    // host (no switch at all: its virtual processor did not run).
    std::chrono::steady_clock::duration serviceBlocked{};
    std::chrono::steady_clock::duration servicePreempted{};
    std::chrono::steady_clock::duration serviceHeld{};
    // Of the calls' wall time, the caller waited for the card's lock (held
    // by any thread), and the thread that held it when the last such wait
    // began.
    std::chrono::steady_clock::duration serviceLockWait{};
    uint64_t lockHolder = 0;
    // Of those waits, the time the model's own threads (the link, the
    // module's wake) held the lock within them (their holds measured inside
    // each wait: taken out of the shares above at a loss). The ended waits'
    // only: the wait under way, if any, began when those holds stood at
    // `lockWaitLinkAt` (the card adds the holds since).
    std::chrono::steady_clock::duration serviceLinkWait{};
    bool lockWaitUnderWay = false;
    std::chrono::nanoseconds lockWaitLinkAt{};
    uint64_t delayedDispatches = 0;  // waits Card Services made on purpose (its dispatchDelay fault)
    bool inCall = false;
    bool waiting = false;          // asserted now, no call begun since
    bool threadTimesKnown = true;  // false where the platform keeps no thread times
    // The call under way: its caller (the kernel's thread id), how long it
    // has run and the caller's own times when it began.
    uint64_t caller = 0;
    std::chrono::steady_clock::duration callSoFar{};
    plat::host::ThreadTimes callerAtCall;
    // Card Services' threads that wait for the line (0: none).
    uint64_t waiters[2] = {0, 0};
};

class InterruptLine {
public:
    using Clock = ModelClock;

    // The interrupt thread runs at a real-time priority and waits for this
    // lock behind the card's ordinary threads.
    InterruptLine() { InheritPriority(mutex_); }

    // Calls the service while the line is pending; entered and left with
    // the line's lock held, which it lets go of around each call.
    class Servicer {
    public:
        virtual void ServeLocked(UniqueLock& lineLock, unsigned callsAtMost) = 0;

    protected:
        ~Servicer() = default;
    };

    // A line going low wakes nobody: the interrupt thread waits only for it
    // to be pending.
    void Set(bool asserted) {
        if (SetLeavingWake(asserted)) Wake();
    }

    // As Set, for a caller that holds a lock the woken thread will ask for
    // (the card's, during a link pass): the level and the wait it starts
    // are published now, under this line's lock; true when Card Services'
    // interrupt thread is owed a wake, which the caller gives (Wake) once
    // it has let go of its lock. A waiter that looks meanwhile sees the
    // level already.
    bool SetLeavingWake(bool asserted) {
        LockGuard guard(mutex_);
        if (asserted_ == asserted) return false;
        asserted_ = asserted;
        if (!inCall_) {
            const Clock::time_point now = Clock::now();
            if (asserted) {
                waitingSince_ = now;
            } else {
                StopWaitingLocked(now);
            }
        }
        return asserted && ThreadServesLocked();
    }
    // The wake SetLeavingWake left owed (the level was set under this
    // line's lock, so a waiter that has not yet waited sees it).
    void Wake() { changed_.notify_all(); }

    // The account as it stands now (a wait or a call in progress counted
    // up to now).
    ServiceAccount Account() const {
        LockGuard guard(mutex_);
        ServiceAccount account = account_;
        const Clock::time_point now = Clock::now();
        if (waitingSince_ != Clock::time_point{}) account.dispatchWait += now - waitingSince_;
        account.serviceLinkWait = std::chrono::nanoseconds(linkWaitNs_.load(std::memory_order_relaxed));
        account.serviceLockWait = std::chrono::nanoseconds(lockWaitNs_.load(std::memory_order_relaxed));
        account.lockHolder = lockHolder_.load(std::memory_order_relaxed);
        if (lockWaitUnderWay_.load(std::memory_order_acquire)) {
            const int64_t since = lockWaitSinceNs_.load(std::memory_order_relaxed);
            const Clock::duration sofar = now - Clock::time_point(std::chrono::nanoseconds(since));
            account.serviceLockWait += sofar;
            account.lockWaitUnderWay = true;
            account.lockWaitLinkAt = std::chrono::nanoseconds(lockWaitLinkAtNs_.load(std::memory_order_relaxed));
        }
        if (inCall_) {
            account.inService += now - callBegan_;
            account.caller = caller_;
            account.callSoFar = now - callBegan_;
            account.callerAtCall = callTimes_;
        }
        if (excludedSince_ != Clock::time_point{}) account.exclusion += now - excludedSince_;
        account.inCall = inCall_;
        account.waiting = waitingSince_ != Clock::time_point{};
        return account;
    }

    // Since when the line has waited for a call (zero: it does not wait).
    Clock::time_point WaitingSinceLocked() const { return waitingSince_; }

    // Card Services around each service call, with this line's lock held:
    // the call's start ends the dispatch wait; a call that leaves the line
    // asserted starts the next one. `times` are the calling thread's.
    // The card: a status is pending with its interrupt disabled (or no
    // more). Time inside a call is the call's: the service disables the
    // interrupt while it works.
    void SetMasked(bool masked) {
        LockGuard guard(mutex_);
        if (masked_ == masked) return;
        masked_ = masked;
        if (inCall_) return;
        const Clock::time_point now = Clock::now();
        if (masked) {
            excludedSince_ = now;
        } else {
            StopExclusionLocked(now);
        }
    }

    void CallBeginsLocked(const plat::host::ThreadTimes& times) {
        const Clock::time_point now = Clock::now();
        StopWaitingLocked(now);
        StopExclusionLocked(now);
        inCall_ = true;
        callBegan_ = now;
        callTimes_ = times;
        caller_ = plat::host::CurrentThreadId();
        callerNow_.store(caller_, std::memory_order_relaxed);
        account_.calls += 1;
    }
    void CallEndsLocked(const plat::host::ThreadTimes& times) {
        const Clock::time_point now = Clock::now();
        inCall_ = false;
        callerNow_.store(0, std::memory_order_relaxed);
        const Clock::duration took = now - callBegan_;
        account_.inService += took;
        if (took > account_.longestCall) account_.longestCall = took;
        if (times.known && callTimes_.known) {
            account_.serviceCpu += std::chrono::nanoseconds(times.cpuNanoseconds - callTimes_.cpuNanoseconds);
            account_.voluntarySwitches += times.voluntarySwitches - callTimes_.voluntarySwitches;
            account_.involuntarySwitches += times.involuntarySwitches - callTimes_.involuntarySwitches;
            const Clock::duration cpu = std::chrono::nanoseconds(times.cpuNanoseconds - callTimes_.cpuNanoseconds);
            if (took > cpu) {
                if (times.voluntarySwitches != callTimes_.voluntarySwitches) {
                    account_.serviceBlocked += took - cpu;
                } else if (times.involuntarySwitches != callTimes_.involuntarySwitches) {
                    account_.servicePreempted += took - cpu;
                } else {
                    account_.serviceHeld += took - cpu;
                }
            }
        } else {
            account_.threadTimesKnown = false;
        }
        if (asserted_) waitingSince_ = now;
        if (masked_) excludedSince_ = now;
    }

    // The card: the calling thread waits for the card's lock (held by
    // `holder`), and has it; `linkHeld` is the model's own holds of that
    // lock summed up to each moment, so the wait's share that is the
    // model's is what they grew by. Kept only for the service call under way on this thread;
    // called without this line's lock (only that thread writes the wait).
    void LockWaitBegins(Clock::time_point since, uint64_t holder, std::chrono::nanoseconds linkHeld) {
        if (plat::host::CurrentThreadId() != callerNow_.load(std::memory_order_relaxed)) return;
        lockHolder_.store(holder, std::memory_order_relaxed);
        lockWaitLinkAtNs_.store(linkHeld.count(), std::memory_order_relaxed);
        lockWaitSinceNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count(),
                               std::memory_order_relaxed);
        lockWaitUnderWay_.store(true, std::memory_order_release);
    }
    void LockWaitEnds(Clock::time_point now, std::chrono::nanoseconds linkHeld) {
        if (!lockWaitUnderWay_.load(std::memory_order_relaxed)) return;
        if (plat::host::CurrentThreadId() != callerNow_.load(std::memory_order_relaxed)) return;
        const int64_t since = lockWaitSinceNs_.load(std::memory_order_relaxed);
        const int64_t waited = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() -
                               since;
        const int64_t link = linkHeld.count() - lockWaitLinkAtNs_.load(std::memory_order_relaxed);
        lockWaitNs_.fetch_add(waited, std::memory_order_relaxed);
        linkWaitNs_.fetch_add(std::clamp<int64_t>(link, 0, waited), std::memory_order_relaxed);
        lockWaitUnderWay_.store(false, std::memory_order_release);
    }

    // Card Services' interrupt thread holds a call back on purpose (its
    // dispatchDelay fault): a loss beyond the allowance is then dispatch's,
    // whatever held the waiters besides.
    void NoteDelayedDispatchLocked() { account_.delayedDispatches += 1; }

    // Card Services' interrupt thread, as it starts to wait for the line
    // (the last two kept).
    void NoteWaiterLocked(uint64_t thread) {
        account_.waiters[0] = account_.waiters[1];
        account_.waiters[1] = thread;
    }

    // Deferred, a rise wakes nobody while a servicer is installed; back to
    // not deferred, the interrupt thread is woken for what is pending.
    void SetDeferred(bool deferred) {
        LockGuard guard(mutex_);
        deferred_ = deferred;
        if (!deferred && PendingLocked()) changed_.notify_all();
    }

    // The service on the calling thread, which holds no lock, while the
    // line is pending, up to `callsAtMost` calls (nothing without a
    // servicer, or while another thread is in the service: that one sees
    // the level after).
    void ServeHere(unsigned callsAtMost) {
        UniqueLock lock(mutex_);
        if (servicer_ != nullptr) servicer_->ServeLocked(lock, callsAtMost);
    }

    bool Asserted() const {
        LockGuard guard(mutex_);
        return asserted_;
    }

    // The line floats once, as an open interrupt line does when the card
    // has gone: the interrupt thread calls the service once more although
    // no card asserts anything.
    void Float() {
        LockGuard guard(mutex_);
        floats_ += 1;
        changed_.notify_all();
    }

    // A card goes in: the line is driven again.
    void StopFloating() {
        LockGuard guard(mutex_);
        floats_ = 0;
    }

    // For the interrupt thread: the lock, the condition and the level.
    sim::Mutex& Mutex() { return mutex_; }
    CondVar& Changed() { return changed_; }
    bool AssertedLocked() const { return asserted_; }
    // Whether the service is to be called: asserted, or a float not yet taken.
    bool PendingLocked() const { return asserted_ || floats_ > 0; }
    // The interrupt thread takes a float as it calls the service.
    void TakeFloatLocked() {
        if (floats_ > 0) floats_ -= 1;
    }
    // Card Services installs (and, before its servicer goes, removes) the
    // servicer under this line's lock.
    void SetServicerLocked(Servicer* servicer) { servicer_ = servicer; }
    // Whether the interrupt thread is to call the service (not deferred to
    // a servicer's thread).
    bool ThreadServesLocked() const { return !deferred_ || servicer_ == nullptr; }
    void RemoveServicerLocked(const Servicer* servicer) {
        if (servicer_ == servicer) servicer_ = nullptr;
    }

private:
    void StopExclusionLocked(Clock::time_point now) {
        if (excludedSince_ == Clock::time_point{}) return;
        account_.exclusion += now - excludedSince_;
        excludedSince_ = Clock::time_point{};
    }
    void StopWaitingLocked(Clock::time_point now) {
        if (waitingSince_ == Clock::time_point{}) return;
        account_.dispatchWait += now - waitingSince_;
        waitingSince_ = Clock::time_point{};
    }

    mutable sim::Mutex mutex_;
    CondVar changed_;
    bool asserted_ = false;
    unsigned floats_ = 0;
    Servicer* servicer_ = nullptr;
    bool deferred_ = false;
    // The service account.
    ServiceAccount account_;
    Clock::time_point waitingSince_{};  // asserted with no call begun since; zero: not waiting
    bool inCall_ = false;
    bool masked_ = false;
    Clock::time_point excludedSince_{};  // masked outside a call since; zero: not now
    Clock::time_point callBegan_{};
    plat::host::ThreadTimes callTimes_;
    uint64_t caller_ = 0;
    std::atomic<uint64_t> callerNow_{0};  // the thread in the call under way (0: none)
    // The callers' waits for the card's lock; written by the thread in the
    // call under way only (callerNow_), read by any under the card's lock.
    std::atomic<int64_t> lockWaitNs_{0};         // the ended waits
    std::atomic<int64_t> linkWaitNs_{0};         // of which the model's threads held the lock
    std::atomic<bool> lockWaitUnderWay_{false};  // a wait under way, since:
    std::atomic<int64_t> lockWaitSinceNs_{0};    // (the clock's nanoseconds)
    std::atomic<int64_t> lockWaitLinkAtNs_{0};   // the model's holds summed when it began
    std::atomic<uint64_t> lockHolder_{0};        // the holder the last wait began behind
};

}  // namespace sim
