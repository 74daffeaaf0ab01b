// Structured exceptions, local memory and the debugger output.
//
// LocalAlloc gives fixed memory only, as on the device (which has no movable
// memory): other flags than LMEM_ZEROINIT are refused with
// ERROR_INVALID_PARAMETER, as the host backend refuses them. A test can make
// an allocation fail through the seam's countdown. OutputDebugString goes to
// the sink a test installed, or else to the platform's debugger output.
//
// RaiseException: the device's structured exceptions are caught with
// __try/__except, which GCC does not have (mingw-w64's g++ has no SEH
// keywords). The layer carries a raised exception as the C++ exception
// plat::StructuredException, as the host backend does, and both backends'
// GuardedCall catch it with try/catch (platform/common/guarded_call.cpp), so
// the driver guards the same way in both builds. Faults (access violations)
// are not turned into exceptions: the one place the driver needs a fault
// guard, the copy of a caller's record, goes through CopyFromCaller and
// CopyToCaller instead (platform/win32/caller_copy.cpp).
#include <string>

#include "platform/common/backend_common.h"
#include "platform/win32/win32_api.h"

namespace plat {

using namespace win32backend;

void RaiseException(uint32_t code, uint32_t flags, uint32_t, const uintptr_t*) {
    throw StructuredException{code, flags};
}

void* LocalAlloc(uint32_t flags, size_t bytes) {
    if ((flags & ~static_cast<uint32_t>(LMEM_ZEROINIT)) != 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (common::InjectFault(common::FaultKind::LocalAlloc)) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return ::LocalAlloc(flags, bytes);
}

void* LocalFree(void* memory) { return ::LocalFree(memory); }

void OutputDebugString(const WChar* text) {
    if (text == nullptr) return;
    if (!common::SendToDebugSink(std::u16string(text))) ::OutputDebugStringW(Wide(text));
}

}  // namespace plat
