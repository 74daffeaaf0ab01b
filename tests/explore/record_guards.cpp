#include "tests/explore/record_guards.h"

#include <cstddef>

#include "device/device_context.h"
#include "platform/deterministic.h"

namespace explore {
namespace {

// Some path holds the exclusion: a client path inside, the service, or a
// close or deinit that owns the hardware. Not which one: a write outside it
// while another client path is inside passes.
bool ExclusionHeld(const DeviceContext* ctx) {
    const InterruptExclusion& exclusion = ctx->exclusion;
    return exclusion.clientsInside != 0 || exclusion.serviceRunning != 0 || exclusion.shutdownActive != 0;
}

}  // namespace

void GuardDocumentedFields(DeviceContext* ctx) {
    struct Field {
        const void* address;
        size_t size;
        const char* name;
        plat::CriticalSection* lock;
        const char* lockName;
    };
    const Field fields[] = {
        // The client's RTS hold: under receiveLock (and inside the exclusion),
        // so that a reader's test of it and its assertion of RTS are one step
        // against it (serial/modem_lines.cpp).
        {&ctx->rtsHeldOff, sizeof ctx->rtsHeldOff, "DeviceContext::rtsHeldOff", &ctx->receiveLock, "receiveLock"},
        // The comm events (serial/wait_mask.cpp).
        {&ctx->waitMask, sizeof ctx->waitMask, "DeviceContext::waitMask", &ctx->eventLock, "eventLock"},
        {&ctx->pendingEvents, sizeof ctx->pendingEvents, "DeviceContext::pendingEvents", &ctx->eventLock, "eventLock"},
        {&ctx->commEventWaiters, sizeof ctx->commEventWaiters, "DeviceContext::commEventWaiters", &ctx->eventLock,
         "eventLock"},
    };
    for (const Field& field : fields) {
        plat::det::GuardMemory(field.address, field.size, field.name, field.lock, field.lockName);
    }
    // The phase of an Ericsson rate switch: a card reset by the service ends
    // a switch in any phase, so each step of the switch tests and changes it
    // inside the exclusion (engine/line_rate.cpp), where no reset can come
    // in between.
    plat::det::GuardMemoryByRule(
        &ctx->baudSwitchPhase, sizeof ctx->baudSwitchPhase, "DeviceContext::baudSwitchPhase",
        [ctx] { return ExclusionHeld(ctx); }, "the interrupt exclusion");
}

}  // namespace explore
