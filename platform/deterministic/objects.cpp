// Handles, events, waits, sleeps and thread message queues of the
// deterministic backend.
//
// A wait is a scheduling point. A wait that its objects satisfy at once
// returns at once; otherwise the task blocks, linked into each object in
// the order the waits began, until a signal satisfies it (one waiter per
// signal of an auto-reset event, every waiter of a manual-reset one; a pulse
// releases those waiting at that moment) or its time-out comes due on the
// virtual clock. A waiter made ready above the running task takes the
// processor at once.
#include <atomic>

#include "platform/common/backend_common.h"
#include "platform/constants.h"
#include "platform/deterministic/kernel.h"
#include "platform/host.h"
#include "platform/host/backend.h"
#include "platform/platform.h"

namespace plat {

// The handle values of the process, shared with the host's registry and
// loader, which this backend uses as they are: multiples of 4, nonzero and
// never reused.
uintptr_t hostbackend::NewHandleValue() {
    static std::atomic<uintptr_t> last{0x10000};
    return last.fetch_add(4) + 4;
}

namespace det {
namespace {

constexpr size_t kPostedMessageLimit = 10000;
constexpr uint32_t kErrorNotEnoughQuota = 1816;
constexpr uint32_t kErrorAlreadyExists = 183;

Handle CurrentThreadPseudoHandle() { return reinterpret_cast<Handle>(static_cast<intptr_t>(-2)); }

bool QueueHasInput(const QueueObject& queue, uint32_t wakeMask, bool anyInput) {
    if ((wakeMask & QS_POSTMESSAGE) == 0) return false;
    return anyInput ? !queue.messages.empty() : queue.unseenInput;
}

// Is the object signalled for a waiter that arrives now? Takes the signal
// of an auto-reset event.
bool TryAcquire(Object& object) {
    if (object.kind == ObjectKind::Event) {
        auto& event = static_cast<EventObject&>(object);
        if (!event.signalled) return false;
        if (!event.manualReset) event.signalled = false;
        return true;
    }
    if (object.kind == ObjectKind::Thread) return static_cast<ThreadObject&>(object).ended;
    return false;
}

// Releases the waiters of an event that was set or pulsed: all of them for a
// manual-reset event, the first for an auto-reset one. True when a waiter
// took an auto-reset event's signal.
bool ReleaseWaiters(EventObject& event) {
    if (event.manualReset) {
        while (!event.waiters.empty()) Satisfy(event.waiters.front().task, event.waiters.front().index);
        return false;
    }
    if (event.waiters.empty()) return false;
    Satisfy(event.waiters.front().task, event.waiters.front().index);
    return true;
}

std::shared_ptr<Object> WaitableOf(Handle handle) {
    if (handle == CurrentThreadPseudoHandle()) {
        Task* self = Self();
        return self != nullptr ? std::shared_ptr<Object>(self->object) : nullptr;
    }
    return LookupObject(handle);
}

std::shared_ptr<EventObject> EventOf(Handle handle) {
    std::shared_ptr<Object> object = LookupObject(handle);
    if (!object || object->kind != ObjectKind::Event) return nullptr;
    return std::static_pointer_cast<EventObject>(object);
}

QueueObject& QueueOf(Task* task) {
    if (!task->queue) task->queue = std::make_shared<QueueObject>();
    return *task->queue;
}

// The event calls share their shape: a point, the event, what they do.
template <typename Action>
BOOL OnEvent(Handle handle, bool releases, Action action) {
    Lock lock(K().lock);
    Point(lock);
    std::shared_ptr<EventObject> event = EventOf(handle);
    if (!event) {
        lock.unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return kFalse;
    }
    if (releases) Release(Self(), ClockOf(*event));
    action(*event);
    PreemptIfOutranked(lock);
    return kTrue;
}

}  // namespace

std::shared_ptr<Object> LookupObject(Handle handle) {
    auto& handles = K().handles;
    auto it = handles.find(reinterpret_cast<uintptr_t>(handle));
    return it != handles.end() ? it->second : nullptr;
}

Handle InsertObject(std::shared_ptr<Object> object) {
    const uintptr_t value = hostbackend::NewHandleValue();
    K().handles.emplace(value, std::move(object));
    return reinterpret_cast<Handle>(value);
}

void Unlink(Task* task) {
    for (const std::shared_ptr<Object>& object : task->waitingOn) {
        auto& waiters = object->waiters;
        for (auto it = waiters.begin(); it != waiters.end();) {
            it = it->task == task ? waiters.erase(it) : it + 1;
        }
    }
    task->waitingOn.clear();
    task->wakeAt = kNever;
}

void Satisfy(Task* task, uint32_t index) {
    if (index < task->waitingOn.size()) task->wakeClock = ClockOf(*task->waitingOn[index]);
    Unlink(task);
    task->waitResult = index;
    MakeReady(task);
}

void SignalThreadEnded(ThreadObject& object) {
    while (!object.waiters.empty()) Satisfy(object.waiters.front().task, object.waiters.front().index);
}

uint32_t WaitForObjects(Lock& lock, const std::vector<std::shared_ptr<Object>>& objects, bool withQueue,
                        uint32_t wakeMask, bool anyInput, uint32_t milliseconds) {
    return WaitForObjectsMicros(lock, objects, withQueue, wakeMask, anyInput,
                                milliseconds == INFINITE ? kNever : uint64_t{milliseconds} * 1000);
}

uint32_t WaitForObjectsMicros(Lock& lock, const std::vector<std::shared_ptr<Object>>& objects, bool withQueue,
                              uint32_t wakeMask, bool anyInput, uint64_t micros) {
    Task* self = Self();
    if (self != nullptr) Point(lock);
    const auto count = static_cast<uint32_t>(objects.size());
    for (uint32_t i = 0; i < count; ++i) {
        if (TryAcquire(*objects[i])) {
            Acquire(self, ClockOf(*objects[i]));
            return WAIT_OBJECT_0 + i;
        }
    }
    if (self == nullptr) {
        // Outside a run nothing can arrive: a sleep moves the clock on, a
        // wait for something that is not there fails the run's owner.
        if (count == 0 && !withQueue && micros != kNever) {
            K().now += micros;
            return WAIT_TIMEOUT;
        }
        if (micros == 0) return WAIT_TIMEOUT;
        Fail(lock, "a blocking wait outside a deterministic run");
    }
    if (withQueue) {
        QueueObject& queue = QueueOf(self);
        if (QueueHasInput(queue, wakeMask, anyInput)) {
            Acquire(self, ClockOf(queue));
            return WAIT_OBJECT_0 + count;
        }
    }
    if (micros == 0) return WAIT_TIMEOUT;
    for (uint32_t i = 0; i < count; ++i) {
        objects[i]->waiters.push_back(WaitLink{self, i, 0, false});
        self->waitingOn.push_back(objects[i]);
    }
    if (withQueue) {
        self->queue->waiters.push_back(WaitLink{self, count, wakeMask, anyInput});
        self->waitingOn.push_back(self->queue);
    }
    self->waitResult = -1;
    self->wakeClock.ticks.clear();
    self->wakeAt = micros == kNever ? kNever : K().now + micros;
    self->state = TaskState::Blocked;
    GiveUpProcessor(lock, self);
    if (self->waitResult >= 0) Acquire(self, self->wakeClock);
    return self->waitResult < 0 ? WAIT_TIMEOUT : WAIT_OBJECT_0 + static_cast<uint32_t>(self->waitResult);
}

}  // namespace det

using namespace det;

Handle CreateEvent(BOOL manualReset, BOOL initialState, const WChar* name) {
    if (common::InjectFault(common::FaultKind::CreateEvent)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Lock lock(K().lock);
    Point(lock);
    std::shared_ptr<EventObject> event;
    const std::u16string eventName = name != nullptr ? std::u16string(name) : std::u16string();
    if (!eventName.empty()) {
        auto it = K().eventNames.find(eventName);
        if (it != K().eventNames.end()) event = it->second.lock();
        if (event) {
            // The existing event, its arguments ignored, as on the platform.
            Handle handle = InsertObject(event);
            lock.unlock();
            SetLastError(kErrorAlreadyExists);
            return handle;
        }
    }
    event = std::make_shared<EventObject>();
    event->manualReset = manualReset != kFalse;
    event->signalled = initialState != kFalse;
    event->name = eventName;
    if (!eventName.empty()) K().eventNames[eventName] = event;
    Handle handle = InsertObject(event);
    lock.unlock();
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL SetEvent(Handle handle) {
    return OnEvent(handle, true, [](EventObject& event) {
        event.signalled = true;
        if (ReleaseWaiters(event)) event.signalled = false;
    });
}

BOOL ResetEvent(Handle handle) {
    return OnEvent(handle, false, [](EventObject& event) { event.signalled = false; });
}

BOOL PulseEvent(Handle handle) {
    return OnEvent(handle, true, [](EventObject& event) {
        ReleaseWaiters(event);
        event.signalled = false;
    });
}

BOOL CloseHandle(Handle object) {
    Lock lock(K().lock);
    Point(lock);
    if (object == CurrentThreadPseudoHandle()) return kTrue;
    if (K().handles.erase(reinterpret_cast<uintptr_t>(object)) == 0) {
        lock.unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return kFalse;
    }
    return kTrue;
}

uint32_t WaitForSingleObject(Handle object, uint32_t milliseconds) {
    Lock lock(K().lock);
    std::vector<std::shared_ptr<Object>> objects{WaitableOf(object)};
    if (!objects[0]) {
        lock.unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return WaitForObjects(lock, objects, false, 0, false, milliseconds);
}

uint32_t MsgWaitForMultipleObjectsEx(uint32_t count, const Handle* handles, uint32_t milliseconds, uint32_t wakeMask,
                                     uint32_t flags) {
    if (!common::MessageWaitArgumentsValid(count, handles, flags)) return WAIT_FAILED;
    Lock lock(K().lock);
    std::vector<std::shared_ptr<Object>> objects;
    for (uint32_t i = 0; i < count; ++i) {
        objects.push_back(WaitableOf(handles[i]));
        if (!objects.back()) {
            lock.unlock();
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    if (Self() == nullptr) Fail(lock, "a wait for input outside a deterministic run");
    return WaitForObjects(lock, objects, true, wakeMask, (flags & common::kWaitFlagInputAvailable) != 0, milliseconds);
}

void Sleep(uint32_t milliseconds) {
    Lock lock(K().lock);
    Task* self = Self();
    if (milliseconds == 0 && self != nullptr) {
        // Gives the rest of the quantum to a ready task of the same level.
        Point(lock);
        Task* other = nullptr;
        for (const auto& task : K().tasks) {
            if (task->state == TaskState::Ready && task->level == self->level) other = task.get();
        }
        if (other != nullptr && self->state == TaskState::Running) GiveUpQuantum(lock, self);
        return;
    }
    WaitForObjects(lock, {}, false, 0, false, milliseconds);
}

BOOL PeekMessage(Msg* msg, Handle hwnd, uint32_t msgFilterMin, uint32_t msgFilterMax, uint32_t removeFlags) {
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kFalse;
    }
    Lock lock(K().lock);
    Point(lock);
    Task* self = Self();
    if (self == nullptr) return kFalse;
    QueueObject& queue = QueueOf(self);
    queue.unseenInput = false;
    if (hwnd != nullptr && hwnd != reinterpret_cast<Handle>(static_cast<intptr_t>(-1))) return kFalse;
    const bool any = msgFilterMin == 0 && msgFilterMax == 0;
    for (auto it = queue.messages.begin(); it != queue.messages.end(); ++it) {
        if (!any && (it->message < msgFilterMin || it->message > msgFilterMax)) continue;
        *msg = *it;
        Acquire(self, ClockOf(queue));
        if ((removeFlags & PM_REMOVE) != 0) queue.messages.erase(it);
        return kTrue;
    }
    return kFalse;
}

BOOL PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    const uint32_t time = GetTickCount();
    Lock lock(K().lock);
    Point(lock);
    QueueObject* queue = nullptr;
    for (const auto& task : K().tasks) {
        if (task->id == threadId && task->state != TaskState::Ended && task->queue) queue = task->queue.get();
    }
    if (queue == nullptr) {
        lock.unlock();
        SetLastError(ERROR_INVALID_THREAD_ID);
        return kFalse;
    }
    if (queue->messages.size() >= kPostedMessageLimit) {
        lock.unlock();
        SetLastError(kErrorNotEnoughQuota);
        return kFalse;
    }
    Release(Self(), ClockOf(*queue));
    queue->messages.push_back(Msg{nullptr, message, wParam, lParam, time});
    queue->unseenInput = true;
    for (const WaitLink& link : queue->waiters) {
        if (QueueHasInput(*queue, link.wakeMask, link.anyInput)) {
            Satisfy(link.task, link.index);
            break;
        }
    }
    PreemptIfOutranked(lock);
    return kTrue;
}

BOOL TranslateMessage(const Msg*) { return kFalse; }

intptr_t DispatchMessage(const Msg*) { return 0; }

namespace host {

size_t OpenHandleCount() {
    Lock lock(K().lock);
    return K().handles.size();
}

size_t WaitingThreadsOn(Handle object) {
    Lock lock(K().lock);
    std::shared_ptr<Object> target = LookupObject(object);
    return target ? target->waiters.size() : 0;
}

}  // namespace host
}  // namespace plat
