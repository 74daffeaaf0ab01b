#include "tests/fuzz/serving_thread.h"

#include "platform/platform.h"
#include "sim/card_services.h"

// The originals, reached through the linker's --wrap.
extern "C" void __real__ZN4plat20EnterCriticalSectionEPNS_15CriticalSectionE(plat::CriticalSection* cs);
extern "C" void __real__ZN4plat20LeaveCriticalSectionEPNS_15CriticalSectionE(plat::CriticalSection* cs);

namespace {

// One call of the service per moment the driver lets go: a line still
// pending after it is served at the next moment, so a long transfer runs
// alongside the requests after it, as with an interrupt thread of its own,
// instead of all at once before the next request.
constexpr unsigned kCallsPerMoment = 1;

sim::CardServices* servedServices = nullptr;  // written before the serving thread serves, read only by it
thread_local bool serves = false;             // this is the serving thread
thread_local int held = 0;                    // critical sections this thread holds (with recursion)
thread_local bool inService = false;          // this thread is calling the service now

bool MayServe() { return serves && held == 0 && !inService; }

void Serve() {
    if (!MayServe()) return;
    inService = true;
    servedServices->ServePendingInterrupts(kCallsPerMoment);
    inService = false;
}

}  // namespace

extern "C" void __wrap__ZN4plat20EnterCriticalSectionEPNS_15CriticalSectionE(plat::CriticalSection* cs) {
    __real__ZN4plat20EnterCriticalSectionEPNS_15CriticalSectionE(cs);
    ++held;
}

extern "C" void __wrap__ZN4plat20LeaveCriticalSectionEPNS_15CriticalSectionE(plat::CriticalSection* cs) {
    --held;
    __real__ZN4plat20LeaveCriticalSectionEPNS_15CriticalSectionE(cs);
    // The driver has let go of its last lock: an interrupt raised meanwhile
    // is served now, as a more urgent thread would take the processor.
    if (held == 0) Serve();
}

namespace fuzz {

void ServeInterruptsHere(sim::CardServices* services) {
    servedServices = services;
    serves = true;
    services->LetInterruptThreadsServe(false);
}

void ServePendingInterrupts() { Serve(); }

WaitOfTheDriver::WaitOfTheDriver() : serving_(MayServe()), threadsServe_(false) {
    if (serving_) {
        Serve();
    } else if (serves) {
        // Waiting with a lock held: the service may need to run meanwhile.
        servedServices->LetInterruptThreadsServe(true);
        threadsServe_ = true;
    }
}

WaitOfTheDriver::~WaitOfTheDriver() {
    if (threadsServe_) servedServices->LetInterruptThreadsServe(false);
}

void WaitOfTheDriver::BetweenLooks() {
    if (serving_) Serve();
}

void WaitOfTheDriver::Blocks() {
    if (!serving_ || threadsServe_) return;
    servedServices->LetInterruptThreadsServe(true);
    threadsServe_ = true;
}

void WaitOfTheDriver::Unblocks() {
    if (!serving_ || !threadsServe_) return;
    servedServices->LetInterruptThreadsServe(false);
    threadsServe_ = false;
}

}  // namespace fuzz
