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

    // For the interrupt thread: the lock, the condition and the level.
    std::mutex& Mutex() { return mutex_; }
    std::condition_variable& Changed() { return changed_; }
    bool AssertedLocked() const { return asserted_; }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool asserted_ = false;
};

}  // namespace sim
