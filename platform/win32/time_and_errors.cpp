// Sleep, the millisecond clock under the tick count and the per-thread last
// error: the platform's. The tick count is the clock with the test seam's
// offset and step (platform/common/tick.cpp).
#include "platform/common/backend_common.h"
#include "platform/win32/win32_api.h"

namespace plat {

void Sleep(uint32_t milliseconds) { ::Sleep(milliseconds); }

uint32_t common::ClockMilliseconds() { return ::GetTickCount(); }

uint32_t GetLastError() { return ::GetLastError(); }

void SetLastError(uint32_t error) { ::SetLastError(error); }

}  // namespace plat
