// Structured exceptions, local memory and the debugger output.
//
// RaiseException: the device's structured exceptions are caught with
// __try/__except, which GCC does not have (mingw-w64's g++ has no SEH
// keywords). The layer carries a raised exception as the C++ exception
// plat::StructuredException, as the host backend does, so the same driver
// code catches it with try/catch in both builds. Faults (access violations)
// are not turned into exceptions: the one place the driver needs a fault
// guard, the copy of a caller's record, goes through CopyFromCaller and
// CopyToCaller instead (platform/win32/caller_copy.cpp).
#include "platform/win32/win32_api.h"

namespace plat {

using namespace win32backend;

void RaiseException(uint32_t code, uint32_t flags, uint32_t, const uintptr_t*) {
    throw StructuredException{code, flags};
}

void* LocalAlloc(uint32_t flags, size_t bytes) { return ::LocalAlloc(flags, bytes); }

void* LocalFree(void* memory) { return ::LocalFree(memory); }

void OutputDebugString(const WChar* text) { ::OutputDebugStringW(Wide(text)); }

}  // namespace plat
