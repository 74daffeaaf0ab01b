// How long a lock has been held, summed over the holds counted, as any
// thread may read it up to any moment: the card model's own holds of the
// card's lock, so that a service's wait for that lock is laid to the model
// only for the time the model really held it within the wait.
//
// Written only by the lock's holder, around its hold (so by one thread at
// a time); any number of readers. A reader that meets a hold beginning or
// ending reads again (a sequence count, odd while the figures change).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "sim/sim_threads.h"

namespace sim {

class HoldTally {
public:
    using Clock = ModelClock;

    // The holder, as it takes the lock and as it lets go.
    void Begins(Clock::time_point now) { Write(heldNs_.load(std::memory_order_relaxed), Ns(now), true); }
    void Ends(Clock::time_point now) {
        if (!holding_.load(std::memory_order_relaxed)) return;
        const int64_t since = sinceNs_.load(std::memory_order_relaxed);
        Write(heldNs_.load(std::memory_order_relaxed) + (Ns(now) > since ? Ns(now) - since : 0), 0, false);
    }

    // The holds' total up to `t`, the hold under way counted to `t`. Two
    // readings give the holds between them (a hold that ended after the
    // later reading's `t` is counted whole: readings are taken as `now`).
    std::chrono::nanoseconds HeldUpTo(Clock::time_point t) const {
        for (;;) {
            const uint32_t before = sequence_.load(std::memory_order_acquire);
            if ((before & 1) != 0) continue;
            const int64_t held = heldNs_.load(std::memory_order_acquire);
            const int64_t since = sinceNs_.load(std::memory_order_acquire);
            const bool holding = holding_.load(std::memory_order_acquire);
            if (sequence_.load(std::memory_order_acquire) != before) continue;
            const int64_t upTo = Ns(t);
            return std::chrono::nanoseconds(held + (holding && upTo > since ? upTo - since : 0));
        }
    }

private:
    static int64_t Ns(Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    }
    void Write(int64_t held, int64_t since, bool holding) {
        sequence_.fetch_add(1, std::memory_order_acq_rel);
        heldNs_.store(held, std::memory_order_release);
        sinceNs_.store(since, std::memory_order_release);
        holding_.store(holding, std::memory_order_release);
        sequence_.fetch_add(1, std::memory_order_acq_rel);
    }

    std::atomic<uint32_t> sequence_{0};
    std::atomic<int64_t> heldNs_{0};   // the ended holds
    std::atomic<int64_t> sinceNs_{0};  // the hold under way since
    std::atomic<bool> holding_{false};
};

}  // namespace sim
