// How the tests see a waiter arrive on the host backend: it counts the
// threads blocked on an object.
#include "platform/host.h"
#include "platform_test_support.h"

namespace platform_test {

void AwaitWaiters(plat::Handle object, size_t count) {
    const uint32_t start = plat::GetTickCount();
    while (plat::host::WaitingThreadsOn(object) < count) {
        ASSERT_LT(plat::GetTickCount() - start, kJoinTimeoutMs) << "waiters did not arrive";
        plat::Sleep(1);
    }
}

size_t WaitersOn(plat::Handle object) { return plat::host::WaitingThreadsOn(object); }

}  // namespace platform_test
