#include "support/timer_service.h"

#include <new>

#include "platform/constants.h"
#include "platform/platform.h"

std::atomic<uint32_t> lastTimerHandle{0};

// Shared by a service and its thread; each holds a reference and the last
// one to let go deletes it. The service lets go in its destructor, the thread
// when it returns, so a thread that comes up late, or that Stop gave up on,
// still finds its flags and its event here.
struct TimerThreadState {
    TimerThreadState();
    ~TimerThreadState();
    TimerThreadState(const TimerThreadState&) = delete;
    TimerThreadState& operator=(const TimerThreadState&) = delete;

    void Acquire() { references.fetch_add(1); }
    void Release() {
        if (references.fetch_sub(1) == 1) {
            delete this;
        }
    }

    std::atomic<uint32_t> references;
    // Written only by the thread: 1 from the moment its message queue exists
    // until it leaves its loop.
    std::atomic<uint32_t> running;
    // Set by Stop; the thread leaves its loop when it sees it.
    std::atomic<uint32_t> stopRequested;
    // Manual reset: set whenever the thread must look at its timers again.
    plat::Handle wakeEvent;
    // The thread holds the gate while it works on the service (a scan), and
    // goes in only while `service` is non-null. Start (when it gives up) and
    // Stop null `service` under the gate, so once they have done so the
    // thread never touches the service again. Lock order: gate, then the
    // service's lock.
    plat::CriticalSection gate;
    TimerService* service;  // guarded by gate
};

TimerThreadState::TimerThreadState()
    : references(1), running(0), stopRequested(0), wakeEvent(nullptr), gate(), service(nullptr) {
    plat::InitializeCriticalSection(&gate);
}

TimerThreadState::~TimerThreadState() {
    if (wakeEvent != nullptr) {
        plat::CloseHandle(wakeEvent);
    }
    plat::DeleteCriticalSection(&gate);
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

// Tick a is earlier than tick b, across the wrap of the 32-bit count.
bool TickEarlier(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(b - a) > 0;
}

}  // namespace

TimerRecord::TimerRecord() : TimerRecord(0, 0xFFFF, plat::GetTickCount() + 0xFFFF, 0, 0) {}

TimerRecord::TimerRecord(uint16_t timerId_, uint32_t period_, uint32_t dueTick_, uint32_t repeat_,
                         uint32_t userValue_)
    : timerId(timerId_), period(period_), dueTick(dueTick_), repeat(repeat_), userValue(userValue_) {}

TimerService::TimerService(TimerClient* client_)
    : client(client_), timers(), threadId(0), threadHandle(nullptr), threadState(nullptr), lock() {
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
    plat::DeleteCriticalSection(&lock);
}

void TimerService::Start() {
    if (threadHandle != nullptr) {
        return;  // already running
    }
    TimerThreadState* state = new (std::nothrow) TimerThreadState;
    if (state != nullptr) {
        state->wakeEvent = plat::CreateEvent(plat::kTrue, plat::kFalse, nullptr);
        state->service = this;
    }
    if (state == nullptr || state->wakeEvent == nullptr) {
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
    bool cameUp = true;
    {
        CriticalSectionGuard gate(&state->gate);
        if (state->running.load() == 0) {
            // A thread that comes up from now on finds the service barred and
            // returns at once.
            state->service = nullptr;
            cameUp = false;
        }
    }
    if (!cameUp) {
        plat::CloseHandle(threadHandle);
        threadId = 0;
        threadHandle = nullptr;
        plat::RaiseException(kThreadNotStarted, 0, 0, nullptr);
    }
}

uint16_t TimerService::AddTimer(uint16_t timerId, uint32_t period, uint32_t repeat, uint32_t userValue) {
    CriticalSectionGuard guard(&lock);
    uint16_t handle = 0;
    try {
        TimerRecord* record = new (std::nothrow) TimerRecord(timerId, period, plat::GetTickCount() + period, repeat,
                                                             userValue);
        if (record == nullptr) {
            return 0;
        }
        handle = NextTimerHandle();
        if (!timers.append(TimerEntry{handle, record})) {
            delete record;
            return 0;
        }
        if (threadState != nullptr) {
            plat::SetEvent(threadState->wakeEvent);
        }
    } catch (...) {
        // The guard gives the lock back; the handle obtained so far is the answer.
    }
    return handle;
}

uint16_t TimerService::NextTimerHandle() {
    // Only this service's list is searched: handles are unique per service.
    uint32_t last = lastTimerHandle.load();
    for (;;) {
        uint16_t candidate = static_cast<uint16_t>(last + 1);
        while (timers.find(candidate) != timers.end()) {
            candidate = static_cast<uint16_t>(candidate + 1);
        }
        if (lastTimerHandle.compare_exchange_weak(last, candidate)) {
            return candidate;
        }
    }
}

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
    // so that OnTimer may arm the next timer on this service.
    if (client != nullptr) {
        for (IndexedList<TimerRecord>::iterator f = fired.begin(); f != fired.end(); ++f) {
            client->OnTimer((*f).timerId, (*f).userValue);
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
                // On the device this kills the thread. On the host a thread
                // cannot be killed safely: TerminateThread only marks it ended
                // and takes its message queue away, and the thread runs on.
                // Either way the thread is harmless from here: it sees
                // stopRequested at its next look, it keeps the shared state
                // alive by its own reference, and the gate below keeps it out
                // of this service.
                plat::TerminateThread(threadHandle, kTerminatedExitCode);
            }
        }
        plat::CloseHandle(threadHandle);
        threadId = 0;
        threadHandle = nullptr;
    }
    if (state != nullptr) {
        // Bars the thread from the service. A thread still inside a scan (a
        // client's OnTimer that does not return) is waited for here, since
        // the service and its client must outlive that scan.
        CriticalSectionGuard gate(&state->gate);
        state->service = nullptr;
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
        CriticalSectionGuard gate(&state.gate);
        if (state.service == nullptr) {
            return 0;  // Start stopped waiting before this thread came up
        }
        state.running.store(1);
    }

    // One scan of the service, if the thread may still go in; false once the
    // service has barred it. The time-out stays as it was when the scan throws.
    auto scanIfAdmitted = [&state](uint32_t* timeout) {
        CriticalSectionGuard gate(&state.gate);
        if (state.service == nullptr) {
            return false;
        }
        *timeout = state.service->ScanTimers();
        return true;
    };

    uint32_t timeout = plat::INFINITE;
    bool scanDue = true;  // the first pass scans before it waits
    for (;;) {
        try {
            if (state.stopRequested.load() != 0) {
                break;
            }
            if (scanDue) {
                scanDue = false;
                if (!scanIfAdmitted(&timeout) || state.stopRequested.load() != 0) {
                    break;
                }
            }
            const uint32_t result =
                plat::MsgWaitForMultipleObjectsEx(1, &state.wakeEvent, timeout, plat::QS_ALLINPUT_CE, 0);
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
        } catch (...) {
            // A scan cut short by an exception did not compute its time-out,
            // and may have left timers armed: look again at once.
            timeout = 0;
        }
    }
    // Returning (rather than ExitThread) lets every frame unwind normally.
    state.running.store(0);
    return 0;
}
