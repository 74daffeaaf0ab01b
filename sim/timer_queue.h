// A thread that runs actions after a delay, in the order they fall due, at
// the platform's time-critical priority. The module uses it for answers that
// come later than the command and to hand the host's packets to its
// controller off the card's link thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

#include "sim/sim_threads.h"

namespace sim {

class TimerQueue {
public:
    TimerQueue();
    ~TimerQueue();  // drops what has not run and joins the thread

    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    // Runs action on the timer thread delayMs from now. Actions due at the
    // same moment run in the order they were posted.
    void Post(uint32_t delayMs, std::function<void()> action);
    // Drops every action that has not started.
    void Clear();
    // Stops the thread; later posts are dropped. Not from an action.
    void Stop();

private:
    void Run();

    using Clock = ModelClock;
    // Lock order: mutex_ is innermost; actions run without it. Priority
    // inheriting: ordinary threads post too.
    Mutex mutex_;
    CondVar changed_;
    std::multimap<Clock::time_point, std::function<void()>> due_;
    bool stopping_ = false;
    Thread thread_;  // started by the constructor once the fields above exist
};

}  // namespace sim
