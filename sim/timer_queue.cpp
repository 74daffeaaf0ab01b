#include "sim/timer_queue.h"

#include <utility>

#include "platform/constants.h"
#include "platform/host.h"
#include "platform/platform.h"

namespace sim {

TimerQueue::TimerQueue() {
    InheritPriority(mutex_);
    thread_ = Thread([this] {
        plat::host::NameCurrentThread("module-timer");
        Run();
    });
}

TimerQueue::~TimerQueue() { Stop(); }

void TimerQueue::Post(uint32_t delayMs, std::function<void()> action) {
    {
        LockGuard lock(mutex_);
        if (stopping_) {
            return;
        }
        due_.emplace(Clock::now() + std::chrono::milliseconds(delayMs), std::move(action));
    }
    changed_.notify_one();
}

void TimerQueue::Clear() {
    LockGuard lock(mutex_);
    due_.clear();
}

void TimerQueue::Stop() {
    {
        LockGuard lock(mutex_);
        stopping_ = true;
        due_.clear();
    }
    changed_.notify_one();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void TimerQueue::Run() {
    // The module is the card's far side: its answers keep their time
    // whatever else the host runs (the thread only sleeps between them).
    RaiseToTimeCritical(ThreadRole::Hardware);
    UniqueLock lock(mutex_);
    while (!stopping_) {
        if (due_.empty()) {
            changed_.wait(lock);
            continue;
        }
        auto first = due_.begin();
        if (Clock::now() < first->first) {
            // A copy: Clear or Stop may erase the entry while this waits.
            const Clock::time_point due = first->first;
            changed_.wait_until(lock, due);
            continue;
        }
        std::function<void()> action = std::move(first->second);
        due_.erase(first);
        lock.unlock();
        action();
        lock.lock();
    }
}

}  // namespace sim
