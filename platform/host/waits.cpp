// The dispatcher: how threads wait on events, thread handles and their message
// queue, and how a signal ends a wait.
//
// One lock guards the state of every waitable object (like the platform's
// kernel dispatcher lock), so that a wait on several objects is decided
// atomically and a signal is handed to exactly the waiters the platform would
// release. Each waiting thread sleeps on a condition variable of its own, on
// its own stack; a signal unlinks the waiter from every object it waits on
// before waking it, so one wait consumes at most one signal.
#include <algorithm>
#include <chrono>

#include "platform/constants.h"
#include "platform/host.h"
#include "platform/host/backend.h"
#include "platform/platform.h"

namespace plat {
namespace hostbackend {
namespace {

// Under DispatcherLock(): is the object signalled for a waiter that arrives
// now? Takes the signal of an auto-reset event.
bool TryAcquire(KernelObject& object) {
    switch (object.type) {
        case ObjectType::Event: {
            auto& event = static_cast<EventObject&>(object);
            if (!event.signalled) return false;
            if (!event.manualReset) event.signalled = false;
            return true;
        }
        case ObjectType::Thread:
            return static_cast<ThreadObject&>(object).ended;
        case ObjectType::MessageQueue:
            return false;  // decided by QueueHasInput with the waiter's mask
    }
    return false;
}

}  // namespace

std::mutex& DispatcherLock() {
    // Outlives detached threads. Every wait and signal of the process takes
    // it, the interrupt service's too, so its holder inherits the priority
    // of a thread waiting for it.
    static std::mutex* lock = [] {
        auto* fresh = new std::mutex;
        host::MakePriorityInheriting(*fresh);
        return fresh;
    }();
    return *lock;
}

void UnlinkWaiter(Waiter* waiter) {
    for (uint32_t i = 0; i < waiter->linkedCount; ++i) {
        auto& links = waiter->linkedTo[i]->waiters;
        links.erase(std::remove_if(links.begin(), links.end(),
                                   [waiter](const WaitLink& link) { return link.waiter == waiter; }),
                    links.end());
    }
    waiter->linkedCount = 0;
}

void SatisfyWaiter(Waiter* waiter, uint32_t index) {
    UnlinkWaiter(waiter);
    waiter->result = index;
    waiter->wake.notify_one();
}

uint32_t WaitForObjects(const std::shared_ptr<KernelObject>* objects, uint32_t count, MessageQueue* queue,
                        uint32_t wakeMask, bool anyInput, uint32_t milliseconds) {
    // The deadline is taken before the lock so that time spent waiting for
    // the lock counts against the time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    const std::shared_ptr<ThreadObject> self = CurrentThreadObject();

    std::unique_lock<std::mutex> lock(DispatcherLock());
    // Every wait and sleep is a place where a terminated thread ends.
    EndHereIfTerminated(*self, lock);
    for (uint32_t i = 0; i < count; ++i) {
        if (TryAcquire(*objects[i])) return WAIT_OBJECT_0 + i;
    }
    if (queue != nullptr && QueueHasInput(*queue, wakeMask, anyInput)) return WAIT_OBJECT_0 + count;
    if (milliseconds == 0) return WAIT_TIMEOUT;

    Waiter waiter;
    for (uint32_t i = 0; i < count; ++i) {
        objects[i]->waiters.push_back(WaitLink{&waiter, i, 0, false});
        waiter.linkedTo[waiter.linkedCount++] = objects[i].get();
    }
    if (queue != nullptr) {
        queue->waiters.push_back(WaitLink{&waiter, count, wakeMask, anyInput});
        waiter.linkedTo[waiter.linkedCount++] = queue;
    }
    self->currentWait = &waiter;
    while (waiter.result < 0 && !self->terminated) {
        if (milliseconds == INFINITE) {
            waiter.wake.wait(lock);
        } else if (waiter.wake.wait_until(lock, deadline) == std::cv_status::timeout) {
            break;
        }
    }
    UnlinkWaiter(&waiter);
    self->currentWait = nullptr;
    EndHereIfTerminated(*self, lock);
    if (waiter.result < 0) return WAIT_TIMEOUT;
    return WAIT_OBJECT_0 + static_cast<uint32_t>(waiter.result);
}

}  // namespace hostbackend

using namespace hostbackend;

namespace {

// Resolves a handle for waiting: an event, a thread handle or the calling
// thread's pseudo-handle. Null when the handle names nothing waitable.
std::shared_ptr<KernelObject> WaitableOf(Handle handle) {
    if (handle == CurrentThreadPseudoHandle()) return CurrentThreadObject();
    return LookupHandle(handle);
}

}  // namespace

uint32_t WaitForSingleObject(Handle object, uint32_t milliseconds) {
    // One object: no list on the heap (every wait of the driver is one).
    const std::shared_ptr<KernelObject> waitable = WaitableOf(object);
    if (!waitable) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return WaitForObjects(&waitable, 1, nullptr, 0, false, milliseconds);
}

uint32_t MsgWaitForMultipleObjectsEx(uint32_t count, const Handle* handles, uint32_t milliseconds, uint32_t wakeMask,
                                     uint32_t flags) {
    if (!common::MessageWaitArgumentsValid(count, handles, flags)) return WAIT_FAILED;
    std::vector<std::shared_ptr<KernelObject>> objects;
    objects.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        objects.push_back(WaitableOf(handles[i]));
        if (!objects.back()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    std::shared_ptr<MessageQueue> queue;
    {
        // Waiting for input creates the queue, as a peek does.
        std::lock_guard<std::mutex> guard(DispatcherLock());
        queue = QueueOfCurrentThread(true);
    }
    return WaitForObjects(objects.data(), count, queue.get(), wakeMask, (flags & common::kWaitFlagInputAvailable) != 0,
                          milliseconds);
}

}  // namespace plat

namespace plat {
namespace host {

size_t WaitingThreadsOn(Handle object) {
    std::shared_ptr<hostbackend::KernelObject> target = hostbackend::LookupHandle(object);
    if (!target) return 0;
    std::lock_guard<std::mutex> guard(hostbackend::DispatcherLock());
    return target->waiters.size();
}

}  // namespace host
}  // namespace plat
