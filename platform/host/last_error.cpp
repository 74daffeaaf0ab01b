// The last-error code, one per thread.
#include "platform/platform.h"

namespace plat {
namespace {
thread_local uint32_t tLastError = 0;
}

uint32_t GetLastError() { return tLastError; }

void SetLastError(uint32_t error) { tLastError = error; }

}  // namespace plat
