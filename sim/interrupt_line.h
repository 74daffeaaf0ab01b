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
// Lock order: the card's lock is taken before this line's lock; nothing
// calls out of the model while holding it (a servicer lets go of it around
// the service).
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/host.h"

namespace sim {

class InterruptLine {
public:
    // The interrupt thread runs at a real-time priority and waits for this
    // lock behind the card's ordinary threads.
    InterruptLine() { plat::host::MakePriorityInheriting(mutex_); }

    // Calls the service while the line is pending; entered and left with
    // the line's lock held, which it lets go of around each call.
    class Servicer {
    public:
        virtual void ServeLocked(std::unique_lock<std::mutex>& lineLock, unsigned callsAtMost) = 0;

    protected:
        ~Servicer() = default;
    };

    // A line going low wakes nobody: the interrupt thread waits only for it
    // to be pending.
    void Set(bool asserted) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (asserted_ == asserted) return;
        asserted_ = asserted;
        if (asserted && ThreadServesLocked()) changed_.notify_all();
    }

    // Deferred, a rise wakes nobody while a servicer is installed; back to
    // not deferred, the interrupt thread is woken for what is pending.
    void SetDeferred(bool deferred) {
        std::lock_guard<std::mutex> guard(mutex_);
        deferred_ = deferred;
        if (!deferred && PendingLocked()) changed_.notify_all();
    }

    // The service on the calling thread, which holds no lock, while the
    // line is pending, up to `callsAtMost` calls (nothing without a
    // servicer, or while another thread is in the service: that one sees
    // the level after).
    void ServeHere(unsigned callsAtMost) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (servicer_ != nullptr) servicer_->ServeLocked(lock, callsAtMost);
    }

    bool Asserted() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return asserted_;
    }

    // The line floats once, as an open interrupt line does when the card
    // has gone: the interrupt thread calls the service once more although
    // no card asserts anything.
    void Float() {
        std::lock_guard<std::mutex> guard(mutex_);
        floats_ += 1;
        changed_.notify_all();
    }

    // A card goes in: the line is driven again.
    void StopFloating() {
        std::lock_guard<std::mutex> guard(mutex_);
        floats_ = 0;
    }

    // For the interrupt thread: the lock, the condition and the level.
    std::mutex& Mutex() { return mutex_; }
    std::condition_variable& Changed() { return changed_; }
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
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool asserted_ = false;
    unsigned floats_ = 0;
    Servicer* servicer_ = nullptr;
    bool deferred_ = false;
};

}  // namespace sim
