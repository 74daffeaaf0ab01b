// Structured exceptions and local memory (a test can make an allocation fail
// through the seam's countdown).
#include <cstdlib>

#include "platform/constants.h"
#include "platform/host/backend.h"
#include "platform/platform.h"

namespace plat {

using namespace hostbackend;

void RaiseException(uint32_t code, uint32_t flags, uint32_t, const uintptr_t*) {
    throw StructuredException{code, flags};
}

void* LocalAlloc(uint32_t flags, size_t bytes) {
    // Only fixed memory exists here; movable memory is refused.
    if ((flags & ~LMEM_ZEROINIT) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (InjectFault(FaultKind::LocalAlloc)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // A zero-byte block is a valid, distinct block on the platform.
    const size_t size = bytes == 0 ? 1 : bytes;
    void* memory = (flags & LMEM_ZEROINIT) != 0 ? std::calloc(size, 1) : std::malloc(size);
    if (memory == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return memory;
}

void* LocalFree(void* memory) {
    std::free(memory);
    return nullptr;
}

}  // namespace plat
