// Waits and the clock at the card model's resolution: the card's byte times
// are tens of microseconds, finer than the platform's millisecond waits.
#include "platform/constants.h"
#include "platform/deterministic/kernel.h"
#include "platform/platform.h"

namespace plat {
namespace det {

uint64_t VirtualMicros() {
    Lock lock(K().lock);
    return K().now;
}

uint32_t WaitMicros(Handle object, uint64_t micros) {
    Lock lock(K().lock);
    std::vector<std::shared_ptr<Object>> objects;
    if (object != nullptr) {
        std::shared_ptr<Object> found = LookupObject(object);
        if (!found || found->kind != ObjectKind::Event) {
            lock.unlock();
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects.push_back(std::move(found));
    } else if (micros == kNever) {
        Fail(lock, "a sleep without end");
    }
    return WaitForObjectsMicros(lock, objects, false, 0, false, micros);
}

}  // namespace det
}  // namespace plat
