// The card's interrupt output as the socket sees it: a level, high while the
// card asserts its interrupt. The card sets it; Card Services' interrupt
// thread waits for it (sim/card_services.cpp).
//
// Lock order: the card's lock is taken before this line's lock; nothing
// calls out of the model while holding it.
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

    void Set(bool asserted) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (asserted_ == asserted) return;
        asserted_ = asserted;
        changed_.notify_all();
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

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool asserted_ = false;
    unsigned floats_ = 0;
};

}  // namespace sim
