// Events, manual and auto reset, with set, reset and pulse as the platform has
// them:
//  - set on a manual-reset event signals it and releases every waiter;
//  - set on an auto-reset event hands the signal to one waiter if there is
//    one (the event stays non-signalled), otherwise leaves it signalled until
//    one wait takes it;
//  - pulse releases the threads waiting at that moment (one of them for an
//    auto-reset event) and leaves the event non-signalled; with no waiter the
//    pulse is lost;
//  - reset makes it non-signalled.
#include <unordered_map>

#include "platform/constants.h"
#include "platform/host/backend.h"
#include "platform/platform.h"

namespace plat {
namespace hostbackend {
namespace {

constexpr uint32_t kErrorAlreadyExists = 183;  // ERROR_ALREADY_EXISTS

// Named events are shared by name within the process.
struct EventNames {
    std::mutex lock;  // taken after DispatcherLock() when both are held
    std::unordered_map<std::u16string, std::weak_ptr<EventObject>> byName;
};

EventNames& Names() {
    static EventNames* names = new EventNames;
    return *names;
}

// Under DispatcherLock(): releases one waiter (auto reset) or all of them.
// Returns whether anyone was released.
bool ReleaseWaiters(EventObject& event) {
    if (event.waiters.empty()) return false;
    if (!event.manualReset) {
        WaitLink first = event.waiters.front();
        SatisfyWaiter(first.waiter, first.index);
        return true;
    }
    while (!event.waiters.empty()) {
        WaitLink link = event.waiters.front();
        SatisfyWaiter(link.waiter, link.index);  // unlinks it from this event
    }
    return true;
}

std::shared_ptr<EventObject> EventOf(Handle handle) {
    std::shared_ptr<KernelObject> object = LookupHandle(handle);
    if (!object || object->type != ObjectType::Event) return nullptr;
    return std::static_pointer_cast<EventObject>(object);
}

}  // namespace

EventObject::~EventObject() {
    if (name.empty()) return;
    EventNames& names = Names();
    std::lock_guard<std::mutex> guard(names.lock);
    auto it = names.byName.find(name);
    // The name may already belong to a newer event of the same name.
    if (it != names.byName.end() && it->second.expired()) names.byName.erase(it);
}

}  // namespace hostbackend

using namespace hostbackend;

Handle CreateEvent(BOOL manualReset, BOOL initialState, const WChar* name) {
    if (InjectFault(FaultKind::CreateEvent)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::u16string eventName = name != nullptr ? std::u16string(name) : std::u16string();
    std::shared_ptr<EventObject> event;
    if (!eventName.empty()) {
        EventNames& names = Names();
        std::lock_guard<std::mutex> guard(names.lock);
        auto it = names.byName.find(eventName);
        if (it != names.byName.end()) event = it->second.lock();
        if (event) {
            // The platform opens the existing event and ignores the
            // arguments, reporting that it already existed.
            Handle handle = InsertHandle(event);
            SetLastError(kErrorAlreadyExists);
            return handle;
        }
        event = std::make_shared<EventObject>();
        event->name = eventName;
        names.byName[eventName] = event;
    } else {
        event = std::make_shared<EventObject>();
    }
    event->manualReset = manualReset != kFalse;
    {
        std::lock_guard<std::mutex> guard(DispatcherLock());
        event->signalled = initialState != kFalse;
    }
    // The platform clears the last error on every successful create, named
    // or not (ERROR_ALREADY_EXISTS above is how a caller tells the two apart).
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(event);
}

BOOL SetEvent(Handle handle) {
    std::shared_ptr<EventObject> event = EventOf(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return kFalse;
    }
    std::lock_guard<std::mutex> guard(DispatcherLock());
    if (event->manualReset) {
        event->signalled = true;
        ReleaseWaiters(*event);
    } else if (!ReleaseWaiters(*event)) {
        event->signalled = true;
    }
    return kTrue;
}

BOOL ResetEvent(Handle handle) {
    std::shared_ptr<EventObject> event = EventOf(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return kFalse;
    }
    std::lock_guard<std::mutex> guard(DispatcherLock());
    event->signalled = false;
    return kTrue;
}

BOOL PulseEvent(Handle handle) {
    std::shared_ptr<EventObject> event = EventOf(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return kFalse;
    }
    std::lock_guard<std::mutex> guard(DispatcherLock());
    ReleaseWaiters(*event);
    event->signalled = false;
    return kTrue;
}

}  // namespace plat
