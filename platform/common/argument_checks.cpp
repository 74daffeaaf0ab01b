// The argument checks that every backend makes the same way before its own
// work (backend_common.h).
#include "platform/common/backend_common.h"
#include "platform/constants.h"
#include "platform/platform.h"

namespace plat {
namespace common {
namespace {

constexpr uint32_t kMaximumWaitObjects = 64;

}  // namespace

bool ThreadMayBeCreated(ThreadProc start) {
    if (start == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (InjectFault(FaultKind::CreateThread)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return true;
}

bool MessageWaitArgumentsValid(uint32_t count, const Handle* handles, uint32_t flags) {
    if (count > kMaximumWaitObjects || (count > 0 && handles == nullptr) || (flags & ~kWaitFlagInputAvailable) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

}  // namespace common
}  // namespace plat
