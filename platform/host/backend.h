// Internals shared by the files of the host backend: the kernel objects that
// handles name, the dispatcher that signals and waits on them, the thread
// message queues and the fault-injection countdowns. Not part of the
// platform interface; only platform/host/*.cpp include it.
//
// Lock order (outermost first):
//   handle table lock (HandleTable) is never held while taking another lock;
//   DispatcherLock() guards every waitable object's state, the waiter links,
//     the message queues and the queue directory;
//   the event name directory lock is taken after DispatcherLock() when at all
//     (an object may die while the dispatcher is held).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/common/backend_common.h"
#include "platform/types.h"

namespace plat {
namespace hostbackend {

constexpr uint32_t kStillActive = 0x103;  // STILL_ACTIVE (platform/constants.h)

// The pseudo-handle GetCurrentThread returns, as on the platform.
inline Handle CurrentThreadPseudoHandle() { return reinterpret_cast<Handle>(static_cast<intptr_t>(-2)); }

// ---- Handle values. ----
// One counter for kernel, registry and module handles, so that a handle of
// one kind never passes for another. Values are multiples of 4, nonzero and
// never reused in a process.
uintptr_t NewHandleValue();

// ---- Waitable kernel objects. ----
enum class ObjectType { Event, Thread, MessageQueue };

struct KernelObject;

// The most handles one wait may name (MAXIMUM_WAIT_OBJECTS).
constexpr uint32_t kMaximumWaitObjects = 64;

// One thread blocked in a wait. Lives on the waiting thread's stack; linked
// into each object it waits on. All fields are guarded by DispatcherLock().
// Its links are a fixed array, not a list on the heap: a wait that blocks
// allocates nothing, so the driver's waits (the write's wait for the
// interrupt service in the exclusion, the pending write) keep its data path
// free of allocations.
struct Waiter {
    std::condition_variable wake;
    int64_t result = -1;  // index of the object that satisfied the wait
    // The objects of the wait, and the thread's message queue.
    std::array<KernelObject*, kMaximumWaitObjects + 1> linkedTo{};
    uint32_t linkedCount = 0;
};

struct WaitLink {
    Waiter* waiter;
    uint32_t index;     // result the waiter gets when this object satisfies it
    uint32_t wakeMask;  // message queues only: the input kinds that count
    bool anyInput;      // message queues only: input already seen counts too
};

struct KernelObject {
    explicit KernelObject(ObjectType t) : type(t) {}
    virtual ~KernelObject() = default;
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    const ObjectType type;
    // FIFO: the platform releases in wait order. Links are only ever added
    // at the back and erased from the back (UnlinkWaiter moves the kept ones
    // up first), so the deque stays in the node it was made with, and
    // adding a waiter allocates nothing until one object has more than a
    // node's worth of them at once.
    std::deque<WaitLink> waiters;
};

std::mutex& DispatcherLock();

// Under DispatcherLock(): ends `waiter`'s wait with `index` and unlinks it
// from every object it waits on, so that one wait consumes one signal.
void SatisfyWaiter(Waiter* waiter, uint32_t index);
// Under DispatcherLock(): unlinks a waiter whose wait timed out.
void UnlinkWaiter(Waiter* waiter);

struct EventObject : KernelObject {
    EventObject() : KernelObject(ObjectType::Event) {}
    ~EventObject() override;
    bool manualReset = false;
    std::u16string name;  // empty for an unnamed event; set before sharing
    // Guarded by DispatcherLock().
    bool signalled = false;
};

// ---- Handle table (kernel objects: events and threads). ----
Handle InsertHandle(std::shared_ptr<KernelObject> object);
// Null when the handle is not open.
std::shared_ptr<KernelObject> LookupHandle(Handle handle);
bool RemoveHandle(Handle handle);

// ---- Threads. ----
struct ThreadObject : KernelObject {
    ThreadObject() : KernelObject(ObjectType::Thread) {}
    ~ThreadObject() override;
    uint32_t id = 0;
    // Guarded by DispatcherLock().
    bool ended = false;       // the handle is signalled
    bool terminated = false;  // TerminateThread from another thread; exitCode is its code
    uint32_t exitCode = kStillActive;
    Waiter* currentWait = nullptr;  // the wait (or sleep) the thread is blocked in
};

// The calling thread's id; a thread not made by CreateThread gets one at
// its first call.
uint32_t CurrentThreadId();
// The calling thread's object. A thread not made by CreateThread gets one at
// its first call, marked ended when the thread exits.
std::shared_ptr<ThreadObject> CurrentThreadObject();
// Under DispatcherLock(), on the calling thread: a thread that has been
// terminated ends here. It is marked ended, lets go of the lock and never
// returns: it runs no further instruction of its callers, and what its
// frames hold stays as it is, as for a thread the platform terminates.
void EndHereIfTerminated(ThreadObject& self, std::unique_lock<std::mutex>& lock);
// Resolves a thread handle, the pseudo-handle included. Null, with
// ERROR_INVALID_HANDLE set, if none.
std::shared_ptr<ThreadObject> ResolveThread(Handle handle);
// Under DispatcherLock(): drops a thread's message queue when the thread
// ends or is terminated; posts to it fail from then on.
void ForgetThreadQueue(uint32_t threadId);

// ---- Message queues. ----
struct MessageQueue : KernelObject {
    MessageQueue() : KernelObject(ObjectType::MessageQueue) {}
    uint32_t ownerId = 0;
    // Guarded by DispatcherLock().
    std::deque<Msg> messages;
    bool unseenInput = false;  // a message arrived since the owner last looked
};

// Under DispatcherLock(): the calling thread's queue, created when `create`
// (as a peek or a wait does). Null when there is none, or when the thread was
// terminated (a terminated thread has no queue on the platform).
std::shared_ptr<MessageQueue> QueueOfCurrentThread(bool create);
// Under DispatcherLock(): does the queue satisfy a wait for this kind of input?
bool QueueHasInput(const MessageQueue& queue, uint32_t wakeMask, bool anyInput);

// ---- Waiting. ----
// Waits for one of the `count` objects (result = its index) or, when `queue`
// is given, for input in it (result = count). Returns WAIT_TIMEOUT after
// `milliseconds` unless INFINITE. `count` is at most kMaximumWaitObjects
// (the callers check it).
uint32_t WaitForObjects(const std::shared_ptr<KernelObject>* objects, uint32_t count, MessageQueue* queue,
                        uint32_t wakeMask, bool anyInput, uint32_t milliseconds);

// ---- Fault injection. ----
using common::FaultKind;
// True when this call is the one that must fail.
using common::InjectFault;

// ---- Real scheduling (real_time.cpp). ----
// Gives the calling thread the scheduling behind a platform priority.
void ApplyRealScheduling(int priority);

}  // namespace hostbackend
}  // namespace plat
