// A thread of its own that keeps a list of armed timers, sleeps until the
// next one is due or until it is woken, and tells one client when timers
// fire. An open device runs one for its activity LED.
#pragma once

#include <cstdint>

#include "platform/types.h"
#include "support/indexed_list.h"
#include "support/interlocked_word.h"

// Told of every timer that fires, on the service's thread, while the service
// holds its lock (so OnTimer may arm the next timer with AddTimer).
//
// Owners create and delete the concrete client directly, never through this
// interface: the destructor is protected and not virtual. Mark the concrete
// client `final` so that deleting it needs no virtual destructor either.
class TimerClient {
public:
    virtual void OnTimer(uint16_t timerId, uint32_t userValue) = 0;

protected:
    TimerClient() = default;
    TimerClient(const TimerClient&) = default;
    TimerClient& operator=(const TimerClient&) = default;
    ~TimerClient() = default;
};

// One armed timer.
struct TimerRecord {
    // Only the never-read head slot of a list of fired timers is built this way.
    TimerRecord();
    TimerRecord(uint16_t timerId, uint32_t period, uint32_t dueTick, uint32_t repeat, uint32_t userValue);

    uint16_t timerId;    // the client's id, passed back to OnTimer
    uint32_t period;     // ms from arming to the first firing, and between firings
    uint32_t dueTick;    // tick at which the timer next falls due
    uint32_t repeat;     // 0: one-shot, removed when it fires; else re-armed
    uint32_t userValue;  // passed back to OnTimer
};

// An element of a service's timer list.
struct TimerEntry {
    uint16_t handle = 0;            // unique among the live timers of one service
    TimerRecord* record = nullptr;  // owned by the service
};

// The last handle given out by any service of the process; the first handle
// is 1. Several services may add timers from several threads at once, so it
// is advanced atomically. It holds a 16-bit handle in 32-bit storage: the
// platform's interlocked operations are 32-bit only.
extern InterlockedWord lastTimerHandle;

// What the timer thread shares with its service. Reference-counted, so that
// a thread that outlives its service (it came up after Start gave up on it,
// or it could not be stopped in time) still finds its flags and its event,
// and learns from them that the service is gone. Defined in timer_service.cpp.
struct TimerThreadState;

class TimerService {
public:
    // No thread and no event yet; `client` is not owned.
    explicit TimerService(TimerClient* client);
    // Stops the thread, then deletes the timers still armed without firing them.
    virtual ~TimerService();

    TimerService(const TimerService&) = delete;
    TimerService& operator=(const TimerService&) = delete;

    // Starts the thread and returns once it can be told to quit. Raises the
    // platform exception 0xE000000A when it does not come up within 5000 ms
    // (or cannot be created at all); the service then has no thread, timers
    // added later never fire, and deleting the service does not wait.
    void Start();

    // Arms a timer that falls due `period` ms from now; repeat 0 makes it a
    // one-shot. Returns its handle, or 0 when it could not be armed. Any
    // thread may call it, the client's OnTimer included.
    uint16_t AddTimer(uint16_t timerId, uint32_t period, uint32_t repeat, uint32_t userValue);

    // The exception Start raises when the thread does not come up.
    static constexpr uint32_t kThreadNotStarted = 0xE000000A;

protected:
    // Fires the timers that are due and returns the wait until the next one
    // (INFINITE when none is armed). Runs on the timer thread; a test may call
    // it on a service that was never started.
    uint32_t ScanTimers();
    // The next free handle, under `lock`.
    uint16_t NextTimerHandle();
    // Tells the thread to quit and waits up to 5000 ms for it, terminates it
    // if it is still running, then bars it from the service for good without
    // waiting for anything a terminated thread may hold. Used by the
    // destructor.
    void Stop();

    // Protected so that a test can look at the armed timers.
    TimerClient* client;
    IndexedList<TimerEntry> timers;  // guarded by lock; in the order added
    uint32_t threadId;               // 0 when there is no thread
    plat::Handle threadHandle;       // null when there is no thread
    // running, stopRequested and wakeEvent, shared with the thread; null
    // before Start. Published under lock for AddTimer on other threads.
    TimerThreadState* threadState;
    // Guards timers and their records; the thread holds it around a scan.
    plat::CriticalSection lock;
    // Stop terminated the thread while it was inside a scan: it may own
    // `lock` for good, so the destructor leaves the lock alone.
    bool threadEndedInside;

private:
    static uint32_t TimerThread(void* argument);
    // The tests' view of the armed timers and their own scans.
    friend class InspectedTimerService;
};
static_assert(alignof(TimerService) <= plat::kHeapRecordAlignment && alignof(TimerRecord) <= plat::kHeapRecordAlignment,
              "the timer service and its records ask for no more than a pointer's alignment");
