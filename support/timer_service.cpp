#include "support/timer_service.h"

#include <new>

#include "platform/constants.h"
#include "platform/platform.h"

InterlockedWord lastTimerHandle{0};

// Shared by a service and its thread; each holds a reference and the last
// one to let go deletes it. The service lets go in its destructor, the thread
// when it returns, so a thread that comes up late, or that Stop gave up on,
// still finds its flags and its event here.
struct TimerThreadState {
    TimerThreadState();
    ~TimerThreadState();
    TimerThreadState(const TimerThreadState&) = delete;
    TimerThreadState& operator=(const TimerThreadState&) = delete;

    void Acquire() { references.increment(); }
    void Release() {
        if (references.decrement() == 0) {
            delete this;
        }
    }

    InterlockedWord references;
    // Written only by the thread: 1 from the moment its message queue exists
    // until it leaves its loop.
    InterlockedWord running;
    // Set by Stop; the thread leaves its loop when it sees it.
    InterlockedWord stopRequested;
    // Manual reset: set whenever the thread must look at its timers again.
    plat::Handle wakeEvent;
    // The thread goes into the service (its first look, a scan) only with
    // `inside` set and `barred` still clear; Start (when it gives up) and
    // Stop set `barred` and then wait until `inside` is clear, or until the
    // thread has ended. No lock is involved: a thread terminated inside a
    // scan cannot leave a lock behind that the deletion would wait for.
    // Both are sequentially consistent: either the thread sees the bar, or
    // the barring side sees the thread inside.
    InterlockedWord inside;
    InterlockedWord barred;
    // Manual reset: a barred thread left the service.
    plat::Handle leftEvent;
    TimerService* service;  // set before the thread is created; used only inside
};

static_assert(alignof(TimerThreadState) <= plat::kHeapRecordAlignment,
              "the thread's state asks for no more than a pointer's alignment");

TimerThreadState::TimerThreadState()
    : references(1),
      running(0),
      stopRequested(0),
      wakeEvent(nullptr),
      inside(0),
      barred(0),
      leftEvent(nullptr),
      service(nullptr) {}

TimerThreadState::~TimerThreadState() {
    if (wakeEvent != nullptr) {
        plat::CloseHandle(wakeEvent);
    }
    if (leftEvent != nullptr) {
        plat::CloseHandle(leftEvent);
    }
}

namespace {

// The thread must be running this long after its creation, and must have
// left this long after it was told to quit.
constexpr uint32_t kThreadStartWaitMs = 5000;
constexpr uint32_t kThreadStopWaitMs = 5000;
constexpr uint32_t kTerminatedExitCode = 0xFFFFFFFFu;
// Pause after a wait that failed.
constexpr uint32_t kWaitFailedPauseMs = 10;
// Next look at a due timer whose firing could not be recorded for want of memory.
constexpr uint32_t kFiredListRetryMs = 10;

// Holds a critical section for the life of a scope, so that every way out
// (an exception from a client included) gives it back.
class CriticalSectionGuard {
public:
    explicit CriticalSectionGuard(plat::CriticalSection* section) : section_(section) {
        plat::EnterCriticalSection(section_);
    }
    ~CriticalSectionGuard() { plat::LeaveCriticalSection(section_); }
    CriticalSectionGuard(const CriticalSectionGuard&) = delete;
    CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

private:
    plat::CriticalSection* section_;
};

// How often a deletion looks whether a barred thread has left or ended.
constexpr uint32_t kLeaveLookMs = 10;

// On the timer thread: goes into the service unless it is barred.
bool EnterService(TimerThreadState& state) {
    state.inside.store(1);
    if (state.barred.load() == 0) {
        return true;
    }
    state.inside.store(0);
    plat::SetEvent(state.leftEvent);
    return false;
}

void LeaveService(TimerThreadState& state) {
    state.inside.store(0);
    if (state.barred.load() != 0) {
        plat::SetEvent(state.leftEvent);
    }
}

// One visit of the thread to its service, left however it ends.
class ServiceVisit {
public:
    explicit ServiceVisit(TimerThreadState& state) : state_(state), admitted_(EnterService(state)) {}
    ~ServiceVisit() {
        if (admitted_) {
            LeaveService(state_);
        }
    }
    ServiceVisit(const ServiceVisit&) = delete;
    ServiceVisit& operator=(const ServiceVisit&) = delete;
    bool Admitted() const { return admitted_; }

private:
    TimerThreadState& state_;
    bool admitted_;
};

// Keeps the thread out of the service from now on. True once it is outside;
// false when it ended inside (it was terminated in a scan: the service's
// lock may be held by it for good). `thread` may be null.
bool BarThread(TimerThreadState& state, plat::Handle thread) {
    state.barred.store(1);
    plat::SetEvent(state.wakeEvent);  // a thread waiting without a time-out comes to see the bar
    for (;;) {
        if (state.inside.load() == 0) {
            return true;
        }
        if (thread != nullptr && plat::WaitForSingleObject(thread, 0) == plat::WAIT_OBJECT_0) {
            return state.inside.load() == 0;
        }
        plat::WaitForSingleObject(state.leftEvent, kLeaveLookMs);
    }
}

// Tick a is earlier than tick b, across the wrap of the 32-bit count.
bool TickEarlier(uint32_t a, uint32_t b) { return static_cast<int32_t>(b - a) > 0; }

}  // namespace

TimerRecord::TimerRecord() : TimerRecord(0, 0xFFFF, plat::GetTickCount() + 0xFFFF, 0, 0) {}

TimerRecord::TimerRecord(uint16_t timerId_, uint32_t period_, uint32_t dueTick_, uint32_t repeat_, uint32_t userValue_)
    : timerId(timerId_), period(period_), dueTick(dueTick_), repeat(repeat_), userValue(userValue_) {}

TimerService::TimerService(TimerClient* client_)
    : client(client_),
      timers(),
      threadId(0),
      threadHandle(nullptr),
      threadState(nullptr),
      lock(),
      threadEndedInside(false) {
    plat::InitializeCriticalSection(&lock);
}

TimerService::~TimerService() {
    Stop();
    for (IndexedList<TimerEntry>::iterator it = timers.begin(); it != timers.end(); ++it) {
        delete (*it).record;
    }
    timers.erase(timers.begin(), timers.end());
    if (threadState != nullptr) {
        threadState->Release();  // closes wakeEvent unless a late thread still holds it
        threadState = nullptr;
    }
    // A thread that ended inside a scan may own the lock for good; a lock
    // with an owner is not deleted.
    if (!threadEndedInside) {
        plat::DeleteCriticalSection(&lock);
    }
}

void TimerService::Start() {
    if (threadHandle != nullptr) {
        return;  // already running
    }
    TimerThreadState* state = new (std::nothrow) TimerThreadState;
    if (state != nullptr) {
        state->wakeEvent = plat::CreateEvent(plat::kTrue, plat::kFalse, nullptr);
        state->leftEvent = plat::CreateEvent(plat::kTrue, plat::kFalse, nullptr);
        state->service = this;
    }
    if (state == nullptr || state->wakeEvent == nullptr || state->leftEvent == nullptr) {
        if (state != nullptr) {
            state->Release();
        }
        plat::RaiseException(kThreadNotStarted, 0, 0, nullptr);
    }

    TimerThreadState* earlier = nullptr;
    {
        CriticalSectionGuard guard(&lock);
        earlier = threadState;
        threadState = state;
    }
    if (earlier != nullptr) {
        earlier->Release();  // left by a start that failed; its thread is barred
    }

    state->Acquire();  // the thread's reference
    uint32_t id = 0;
    plat::Handle handle = plat::CreateThread(&TimerService::TimerThread, state, &id);
    if (handle == nullptr) {
        // No thread will ever come up: nothing to wait for.
        state->Release();
        plat::RaiseException(kThreadNotStarted, 0, 0, nullptr);
    }
    threadId = id;
    threadHandle = handle;

    const uint32_t created = plat::GetTickCount();
    while (state->running.load() == 0 && plat::GetTickCount() - created < kThreadStartWaitMs) {
        plat::Sleep(1);
    }
    if (state->running.load() == 0) {
        // A thread that comes up from now on finds the service barred and
        // returns at once; one that came up just now leaves at its next look.
        BarThread(*state, threadHandle);
        plat::CloseHandle(threadHandle);
        threadId = 0;
        threadHandle = nullptr;
        plat::RaiseException(kThreadNotStarted, 0, 0, nullptr);
    }
}

uint16_t TimerService::AddTimer(uint16_t timerId, uint32_t period, uint32_t repeat, uint32_t userValue) {
    CriticalSectionGuard guard(&lock);
    // Armed under an exception guard: whatever is raised inside, the handle
    // obtained so far is the answer, and `guard` gives the lock back.
    struct Arming {
        TimerService* service;
        TimerRecord record;
        uint16_t handle;
    } arming{this, TimerRecord(timerId, period, 0, repeat, userValue), 0};
    plat::GuardedCall(
        [](void* argument) {
            Arming& a = *static_cast<Arming*>(argument);
            TimerService& service = *a.service;
            a.record.dueTick = plat::GetTickCount() + a.record.period;
            TimerRecord* record = new (std::nothrow) TimerRecord(a.record);
            if (record == nullptr) {
                return;
            }
            a.handle = service.NextTimerHandle();
            if (!service.timers.append(TimerEntry{a.handle, record})) {
                delete record;
                a.handle = 0;
                return;
            }
            if (service.threadState != nullptr) {
                plat::SetEvent(service.threadState->wakeEvent);
            }
        },
        &arming, nullptr);
    return arming.handle;
}

uint16_t TimerService::NextTimerHandle() {
    // Only this service's list is searched: handles are unique per service.
    uint32_t last = lastTimerHandle.load();
    for (;;) {
        uint16_t candidate = static_cast<uint16_t>(last + 1);
        while (timers.find(candidate) != timers.end()) {
            candidate = static_cast<uint16_t>(candidate + 1);
        }
        if (lastTimerHandle.compare_exchange(last, candidate)) {
            return candidate;
        }
    }
}

namespace {

struct Notification {
    TimerClient* client;
    const TimerRecord* fired;
};

void Notify(void* argument) {
    const Notification& n = *static_cast<const Notification*>(argument);
    n.client->OnTimer(n.fired->timerId, n.fired->userValue);
}

// False when the client's OnTimer raised.
bool NotifyGuarded(TimerClient* client, const TimerRecord& fired) {
    Notification notification{client, &fired};
    return plat::GuardedCall(&Notify, &notification, nullptr) != plat::kFalse;
}

}  // namespace

uint32_t TimerService::ScanTimers() {
    CriticalSectionGuard guard(&lock);
    IndexedList<TimerRecord> fired;
    uint32_t nextWait = plat::INFINITE;
    const uint32_t now = plat::GetTickCount();

    IndexedList<TimerEntry>::iterator it = timers.begin();
    while (it != timers.end()) {
        TimerRecord* record = (*it).record;
        uint32_t wait = 0;
        if (!TickEarlier(record->dueTick, now)) {
            // Due exactly now is not yet due: wait 0, and scan again at once.
            wait = record->dueTick - now;
        } else if (!fired.append(*record)) {
            // No memory to note the firing: the timer stays due and is taken
            // by a later scan rather than lost.
            wait = kFiredListRetryMs;
        } else if (record->repeat == 0) {
            timers.erase(it);
            delete record;
            // Entries already passed are looked at again; none can fire twice,
            // since none is earlier than now any more.
            it = timers.begin();
            continue;
        } else {
            // Missed periods are dropped: a periodic timer fires at most once a scan.
            record->dueTick += record->period;
            if (TickEarlier(record->dueTick, now)) {
                record->dueTick = now + record->period;
            }
            wait = record->dueTick - now;
        }
        if (wait < nextWait) {
            nextWait = wait;
        }
        ++it;
    }

    // Notified in the order the timers were added, with the lock still held,
    // so that OnTimer may arm the next timer on this service. Each OnTimer
    // runs under an exception guard: one that raises may have left timers
    // armed that it meant to change, so the thread looks again at once.
    if (client != nullptr) {
        for (IndexedList<TimerRecord>::iterator f = fired.begin(); f != fired.end(); ++f) {
            if (!NotifyGuarded(client, *f)) {
                nextWait = 0;
            }
        }
    }
    fired.erase(fired.begin(), fired.end());
    return nextWait;
}

void TimerService::Stop() {
    TimerThreadState* state = threadState;
    if (threadHandle != nullptr) {
        state->stopRequested.store(1);
        plat::SetEvent(state->wakeEvent);
        if (plat::PostThreadMessage(threadId, plat::WM_QUIT, 0, 0)) {
            const uint32_t posted = plat::GetTickCount();
            while (state->running.load() != 0 && plat::GetTickCount() - posted < kThreadStopWaitMs) {
                plat::Sleep(1);
            }
            if (state->running.load() != 0) {
                // The thread ends where it stands, perhaps inside a scan
                // holding `lock` (and whatever its client's OnTimer holds).
                plat::TerminateThread(threadHandle, kTerminatedExitCode);
            }
        }
    }
    if (state != nullptr) {
        // A thread still inside a scan (a client's OnTimer that does not
        // return, and was not terminated) is waited for here, since the
        // service and its client must outlive that scan. One that ended
        // inside is not: what it held stays held.
        threadEndedInside = !BarThread(*state, threadHandle);
    }
    if (threadHandle != nullptr) {
        plat::CloseHandle(threadHandle);
        threadId = 0;
        threadHandle = nullptr;
    }
}

namespace {

// The thread's reference to its shared state, let go however the thread
// function returns.
class ThreadStateReference {
public:
    explicit ThreadStateReference(TimerThreadState* state) : state_(state) {}
    ~ThreadStateReference() { state_->Release(); }
    ThreadStateReference(const ThreadStateReference&) = delete;
    ThreadStateReference& operator=(const ThreadStateReference&) = delete;

private:
    TimerThreadState* state_;
};

}  // namespace

uint32_t TimerService::TimerThread(void* argument) {
    TimerThreadState& state = *static_cast<TimerThreadState*>(argument);
    const ThreadStateReference reference(&state);

    // Creating the queue before `running` is set means that once Start has
    // returned, the quit message can be posted.
    plat::Msg message{};
    plat::PeekMessage(&message, nullptr, plat::WM_USER, plat::WM_USER, plat::PM_NOREMOVE);
    {
        const ServiceVisit visit(state);
        if (!visit.Admitted()) {
            return 0;  // Start stopped waiting before this thread came up
        }
        state.running.store(1);
    }

    // One scan of the service, if the thread may still go in; false once the
    // service has barred it.
    auto scanIfAdmitted = [&state](uint32_t* timeout) {
        const ServiceVisit visit(state);
        if (!visit.Admitted()) {
            return false;
        }
        *timeout = state.service->ScanTimers();
        return true;
    };

    uint32_t timeout = plat::INFINITE;
    bool scanDue = true;  // the first pass scans before it waits
    for (;;) {
        if (state.stopRequested.load() != 0) {
            break;
        }
        if (scanDue) {
            scanDue = false;
            if (!scanIfAdmitted(&timeout) || state.stopRequested.load() != 0) {
                break;
            }
        }
        const uint32_t result = plat::MsgWaitForMultipleObjectsEx(1, &state.wakeEvent, timeout, plat::QS_ALLINPUT_CE,
                                                                  0);
        if (state.stopRequested.load() != 0) {
            break;
        }
        if (result == plat::WAIT_OBJECT_0 || result == plat::WAIT_TIMEOUT) {
            // Reset before the scan, so that a wake-up given during the
            // scan ends the next wait at once.
            plat::ResetEvent(state.wakeEvent);
            scanDue = true;
        } else if (result == plat::WAIT_OBJECT_0 + 1) {
            // The time-out is not recomputed: the next wait uses it again.
            if (plat::PeekMessage(&message, nullptr, 0, 0, plat::PM_REMOVE)) {
                if (message.message == plat::WM_QUIT) {
                    break;
                }
                plat::TranslateMessage(&message);
                plat::DispatchMessage(&message);
            }
        } else {
            plat::Sleep(kWaitFailedPauseMs);
        }
    }
    // Returning (rather than ExitThread) lets every frame unwind normally.
    state.running.store(0);
    return 0;
}
