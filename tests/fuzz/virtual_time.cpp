#include "tests/fuzz/virtual_time.h"

#include <atomic>
#include <thread>

#include "platform/constants.h"
#include "platform/host.h"
#include "platform/platform.h"

namespace {

std::atomic<uint64_t> sleeps{0};
std::atomic<uint64_t> compressed{0};

void AdvanceTick(uint32_t milliseconds) {
    plat::host::SetTickCount(plat::GetTickCount() + milliseconds);
}

}  // namespace

// The originals, reached through the linker's --wrap.
extern "C" uint32_t __real__ZN4plat19WaitForSingleObjectEPvj(plat::Handle object, uint32_t milliseconds);

extern "C" void __wrap__ZN4plat5SleepEj(uint32_t milliseconds) {
    sleeps.fetch_add(1, std::memory_order_relaxed);
    if (milliseconds != plat::INFINITE) AdvanceTick(milliseconds);
    std::this_thread::yield();
}

extern "C" uint32_t __wrap__ZN4plat19WaitForSingleObjectEPvj(plat::Handle object, uint32_t milliseconds) {
    if (milliseconds == 0) return __real__ZN4plat19WaitForSingleObjectEPvj(object, 0);
    const uint32_t slice = milliseconds < fuzz::kRealWaitSliceMs ? milliseconds : fuzz::kRealWaitSliceMs;
    const uint32_t result = __real__ZN4plat19WaitForSingleObjectEPvj(object, slice);
    if (result != plat::WAIT_TIMEOUT || milliseconds == slice) return result;
    compressed.fetch_add(1, std::memory_order_relaxed);
    if (milliseconds != plat::INFINITE) {
        AdvanceTick(milliseconds - slice);
        return plat::WAIT_TIMEOUT;
    }
    // An endless wait: an event is set (a thread handle refuses and the wait
    // goes on as before).
    plat::SetEvent(object);
    return __real__ZN4plat19WaitForSingleObjectEPvj(object, plat::INFINITE);
}

namespace fuzz {

uint64_t VirtualSleeps() { return sleeps.load(); }
uint64_t CompressedWaits() { return compressed.load(); }

}  // namespace fuzz
