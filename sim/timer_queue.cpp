#include "sim/timer_queue.h"

#include <utility>

#include "platform/constants.h"
#include "platform/host.h"
#include "platform/platform.h"

namespace sim {

TimerQueue::TimerQueue() {
    plat::host::MakePriorityInheriting(mutex_);
    thread_ = std::thread([this] { plat::host::NameCurrentThread("module-timer"); Run(); });
}

TimerQueue::~TimerQueue() { Stop(); }

void TimerQueue::Post(uint32_t delayMs, std::function<void()> action) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return;
        }
        due_.emplace(Clock::now() + std::chrono::milliseconds(delayMs), std::move(action));
    }
    changed_.notify_one();
}

void TimerQueue::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    due_.clear();
}

void TimerQueue::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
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
    plat::SetThreadPriority(plat::GetCurrentThread(), plat::THREAD_PRIORITY_TIME_CRITICAL);
    std::unique_lock<std::mutex> lock(mutex_);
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
