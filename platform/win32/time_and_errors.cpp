// Sleep, the millisecond tick and the per-thread last error: the platform's.
#include "platform/win32/win32_api.h"

namespace plat {

void Sleep(uint32_t milliseconds) { ::Sleep(milliseconds); }

uint32_t GetTickCount() { return ::GetTickCount(); }

uint32_t GetLastError() { return ::GetLastError(); }

void SetLastError(uint32_t error) { ::SetLastError(error); }

}  // namespace plat
