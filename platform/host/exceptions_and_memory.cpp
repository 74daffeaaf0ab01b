// Structured exceptions, local memory, and the fault-injection countdowns
// that let tests fail an allocation, an event creation or a thread creation.
#include <atomic>
#include <cstdlib>

#include "platform/constants.h"
#include "platform/host.h"
#include "platform/host/backend.h"
#include "platform/platform.h"

namespace plat {
namespace hostbackend {
namespace {

// -1: off. n >= 0: the next n calls succeed, the one after fails, then off.
std::atomic<int> gCountdowns[3] = {{-1}, {-1}, {-1}};

std::atomic<int>& CountdownOf(FaultKind kind) { return gCountdowns[static_cast<int>(kind)]; }

void Arm(FaultKind kind, int skip) { CountdownOf(kind).store(skip < 0 ? -1 : skip); }

}  // namespace

bool InjectFault(FaultKind kind) {
    std::atomic<int>& countdown = CountdownOf(kind);
    int value = countdown.load();
    while (value >= 0) {
        const int next = value == 0 ? -1 : value - 1;
        if (countdown.compare_exchange_weak(value, next)) return value == 0;
    }
    return false;
}

}  // namespace hostbackend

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

namespace host {

void FailLocalAllocAfter(int skip) { Arm(FaultKind::LocalAlloc, skip); }
void FailCreateEventAfter(int skip) { Arm(FaultKind::CreateEvent, skip); }
void FailCreateThreadAfter(int skip) { Arm(FaultKind::CreateThread, skip); }

}  // namespace host
}  // namespace plat
