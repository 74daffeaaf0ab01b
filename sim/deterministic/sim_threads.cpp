// The model's threads, locks and clock on the deterministic scheduler
// (sim/sim_threads.h): built only into the sim objects for deterministic
// runs.
#include "sim/sim_threads.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/deterministic.h"

namespace sim {
namespace {

// An hour: far from the zero time point, and from the clock's end.
constexpr uint64_t kEpochMicros = 3600ull * 1000 * 1000;
// The levels of the scheduler's 256 (0 most urgent) the model's threads
// take: what the hardware does happens when its time comes; Card Services
// delivers the interrupt above every thread of the driver's, whose most
// urgent is the time-critical level 248.
constexpr int kHardwareLevel = 50;
constexpr int kInterruptDeliveryLevel = 100;

uint32_t TaskBody(void* argument) {
    auto* body = static_cast<std::function<void()>*>(argument);
    (*body)();
    delete body;
    return 0;
}

}  // namespace

ModelClock::time_point ModelClock::now() {
    return time_point(std::chrono::microseconds(plat::det::VirtualMicros() + kEpochMicros));
}

ThreadId CurrentThreadId() { return plat::GetCurrentThreadId(); }

void RaiseToTimeCritical(ThreadRole role) {
    plat::det::SetTaskLevel(plat::GetCurrentThread(),
                            role == ThreadRole::Hardware ? kHardwareLevel : kInterruptDeliveryLevel);
}

void Thread::Start(std::function<void()> body) {
    auto* owned = new std::function<void()>(std::move(body));
    uint32_t id = 0;
    handle_ = plat::CreateThread(&TaskBody, owned, &id);
    if (handle_ == nullptr) {
        delete owned;
        plat::det::FailRun("the model could not start a thread");
    }
    id_ = id;
}

Thread::~Thread() {
    if (joinable()) plat::det::FailRun("a model thread was left running, never joined");
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (joinable()) plat::det::FailRun("a model thread was replaced while it ran");
    handle_ = std::exchange(other.handle_, nullptr);
    id_ = std::exchange(other.id_, 0);
    return *this;
}

void Thread::join() {
    plat::WaitForSingleObject(handle_, plat::INFINITE);
    plat::CloseHandle(handle_);
    handle_ = nullptr;
    id_ = 0;
}

void CondVar::notify_one() {
    if (waiters_.empty()) return;
    plat::Handle first = waiters_.front();
    waiters_.pop_front();
    plat::SetEvent(first);
}

void CondVar::notify_all() {
    std::deque<plat::Handle> all;
    all.swap(waiters_);
    for (plat::Handle event : all) plat::SetEvent(event);
}

std::cv_status CondVar::WaitUntil(std::unique_lock<Mutex>& lock, const ModelClock::time_point* until) {
    uint64_t micros = UINT64_MAX;
    if (until != nullptr) {
        const ModelClock::time_point now = ModelClock::now();
        if (*until <= now) return std::cv_status::timeout;
        // Rounded up: a wait never ends before its moment.
        const auto span = std::chrono::ceil<std::chrono::microseconds>(*until - now);
        micros = static_cast<uint64_t>(span.count());
    }
    plat::Handle mine = plat::CreateEvent(plat::kFalse, plat::kFalse, nullptr);
    if (mine == nullptr) plat::det::FailRun("the model could not make an event to wait on");
    waiters_.push_back(mine);
    lock.unlock();
    const uint32_t result = plat::det::WaitMicros(mine, micros);
    lock.lock();
    // A wait that timed out as a notify took it from the list still counts
    // as notified, so that no notify is lost.
    const auto listed = std::find(waiters_.begin(), waiters_.end(), mine);
    const bool notified = listed == waiters_.end();
    if (!notified) waiters_.erase(listed);
    plat::CloseHandle(mine);
    return result == plat::WAIT_OBJECT_0 || notified ? std::cv_status::no_timeout : std::cv_status::timeout;
}

}  // namespace sim
