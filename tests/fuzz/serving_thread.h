// The harness's own thread as the card's interrupt thread.
//
// Each interrupt the card raises would otherwise wake Card Services'
// interrupt thread, and the harness's next request would wait for that
// service to end: two thread hand-offs per buffer sent or received, most of
// an input's time. With the model's deferred interrupt service
// (sim::CardServicesOptions::deferredInterruptService), the thread that
// called ServeInterruptsHere calls the ISR itself, once, at every moment it
// holds no lock of the driver's: when it lets go of its last critical
// section, while a wait of the driver looks at its object, when the driver
// sleeps, and between requests.
// That is the schedule of an interrupt thread more urgent than any client
// that runs as soon as the driver lets it; the driver's interrupt exclusion
// works as ever (a service that finds a client inside is refused and comes
// back when the client leaves). Where the thread cannot serve (it blocks,
// or waits holding a critical section), the interrupt threads serve as
// usual until it returns.
//
// The fuzz programs are linked with the platform's EnterCriticalSection and
// LeaveCriticalSection wrapped (-Wl,--wrap) to count what each thread holds.
#pragma once

namespace sim {
class CardServices;
}

namespace fuzz {

// From now on the calling thread serves the interrupts of `services`, which
// was made with deferredInterruptService.
void ServeInterruptsHere(sim::CardServices* services);

// The service of every pending line now, if the calling thread is the
// serving thread and holds no critical section (else nothing).
void ServePendingInterrupts();

// A wait of the driver's on the serving thread: it serves between its looks
// where it holds no critical section, and lets the interrupt threads serve
// while it blocks or holds one.
class WaitOfTheDriver {
public:
    WaitOfTheDriver();
    ~WaitOfTheDriver();
    WaitOfTheDriver(const WaitOfTheDriver&) = delete;
    WaitOfTheDriver& operator=(const WaitOfTheDriver&) = delete;

    void BetweenLooks();
    // Around a wait that blocks the thread.
    void Blocks();
    void Unblocks();

private:
    bool serving_;       // the serving thread, with no critical section held
    bool threadsServe_;  // the interrupt threads serve now
};

}  // namespace fuzz
