#include "tests/fuzz/virtual_time.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/constants.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "tests/fuzz/serving_thread.h"

// The originals, reached through the linker's --wrap.
extern "C" uint32_t __real__ZN4plat19WaitForSingleObjectEPvj(plat::Handle object, uint32_t milliseconds);

namespace {

std::atomic<uint64_t> sleeps{0};
std::atomic<uint64_t> compressed{0};
std::atomic<bool> realLooks{true};

void AdvanceTick(uint32_t milliseconds) { plat::host::SetTickCount(plat::GetTickCount() + milliseconds); }

// Looks at the object for up to `us` microseconds of wall-clock time,
// yielding in between: long enough for the card model's threads to do what
// they are about to do, far shorter than a real wait of the platform's
// granularity (a millisecond), and no sleep of the host's timer slack.
uint32_t LookFor(plat::Handle object, int64_t us, fuzz::WaitOfTheDriver& wait) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    for (;;) {
        wait.BetweenLooks();
        const uint32_t result = __real__ZN4plat19WaitForSingleObjectEPvj(object, 0);
        if (result != plat::WAIT_TIMEOUT || std::chrono::steady_clock::now() >= deadline) return result;
        std::this_thread::yield();
    }
}

}  // namespace

extern "C" void __wrap__ZN4plat5SleepEj(uint32_t milliseconds) {
    sleeps.fetch_add(1, std::memory_order_relaxed);
    if (milliseconds != plat::INFINITE) AdvanceTick(milliseconds);
    fuzz::ServePendingInterrupts();
    std::this_thread::yield();
}

extern "C" uint32_t __wrap__ZN4plat19WaitForSingleObjectEPvj(plat::Handle object, uint32_t milliseconds) {
    fuzz::WaitOfTheDriver wait;
    if (milliseconds == 0) return __real__ZN4plat19WaitForSingleObjectEPvj(object, 0);
    // A fiftieth of the time-out, at most half a millisecond: a pending
    // write's millisecond looks 20 us, a line-rate answer's second 500 us.
    const bool looks = realLooks.load(std::memory_order_relaxed);
    const int64_t look = !looks                                                 ? 0
                         : milliseconds == plat::INFINITE || milliseconds >= 25 ? fuzz::kRealLookMaxUs
                                                                                : milliseconds * 20;
    uint32_t result = LookFor(object, look, wait);
    if (result != plat::WAIT_TIMEOUT) return result;
    if (milliseconds != plat::INFINITE) {
        compressed.fetch_add(1, std::memory_order_relaxed);
        AdvanceTick(milliseconds);
        return plat::WAIT_TIMEOUT;
    }
    // An endless wait: most end soon (the interrupt service finishing), so
    // a slice of real waiting first; then an event is set, as a mask change
    // would (a thread handle refuses and the wait goes on as before).
    wait.Blocks();
    if (looks) {
        result = __real__ZN4plat19WaitForSingleObjectEPvj(object, fuzz::kRealWaitSliceMs);
        if (result != plat::WAIT_TIMEOUT) return result;
    }
    compressed.fetch_add(1000000, std::memory_order_relaxed);
    plat::SetEvent(object);
    return __real__ZN4plat19WaitForSingleObjectEPvj(object, plat::INFINITE);
}

namespace fuzz {

void NothingArrivesWhileWaiting() { realLooks.store(false); }
uint64_t VirtualSleeps() { return sleeps.load(); }
uint64_t CompressedWaits() { return compressed.load(); }

}  // namespace fuzz
