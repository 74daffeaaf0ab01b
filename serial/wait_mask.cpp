// The comm-event mask and WaitCommEvent.
//
// pendingEvents, waitMask and commEventWaiters change only under eventLock
// (engine/comm_events.h). A waiter that finds nothing pending registers
// itself in the same locked step; from then on every raise signals
// commEvent (an auto-reset event that stays signalled until a waiter takes
// it), so an event raised between the check and the wait still ends the
// wait. A waiter clears from pendingEvents exactly the bits it reports, so a
// bit raised while it copies its answer to the caller stays recorded.
#include "device/device_context.h"
#include "engine/comm_events.h"
#include "platform/constants.h"
#include "platform/platform.h"
#include "serial/caller_buffer.h"
#include "serial/serial_handlers.h"
#include "support/lock_scope.h"

namespace {

enum class Collect { Ready, MaskEmpty, MustWait };

// One locked look at the events: what the mask has caught, or else the
// registration of this thread as a waiter.
Collect CheckOrRegister(DeviceContext* ctx, uint32_t* caught) {
    LockScope lock(&ctx->eventLock);
    if (ctx->waitMask == 0) return Collect::MaskEmpty;
    *caught = ctx->pendingEvents & ctx->waitMask;
    if (*caught != 0) return Collect::Ready;
    // The first waiter drops a signal left over from a raise nobody took,
    // so that it does not end this wait with nothing to report.
    if (ctx->commEventWaiters == 0) plat::ResetEvent(ctx->commEvent);
    ++ctx->commEventWaiters;
    return Collect::MustWait;
}

// Ends the registration; what the (possibly new) mask has caught.
uint32_t UnregisterAndCollect(DeviceContext* ctx) {
    LockScope lock(&ctx->eventLock);
    --ctx->commEventWaiters;
    return ctx->pendingEvents & ctx->waitMask;
}

void ClearReported(DeviceContext* ctx, uint32_t reported) {
    LockScope lock(&ctx->eventLock);
    ctx->pendingEvents &= ~reported;
}

// Waits on commEvent with controlLock released, at the most urgent
// priority so that the waiter is back before the next event. True when
// the event was signalled.
bool WaitForCommEvent(DeviceContext* ctx) {
    const plat::Handle self = plat::GetCurrentThread();
    const int oldPriority = plat::GetThreadPriority(self);
    plat::SetThreadPriority(self, plat::THREAD_PRIORITY_TIME_CRITICAL);
    plat::LeaveCriticalSection(&ctx->controlLock);
    const uint32_t waited = plat::WaitForSingleObject(ctx->commEvent, plat::INFINITE);
    plat::EnterCriticalSection(&ctx->controlLock);
    plat::SetThreadPriority(self, oldPriority);
    return waited == plat::WAIT_OBJECT_0;
}

}  // namespace

RequestResult GetWaitMask(const ControlRequest& request) {
    uint32_t mask;
    {
        LockScope lock(&request.ctx->eventLock);
        mask = request.ctx->waitMask;
    }
    if (!WriteCallerRecord(request.outBuffer, mask)) return RequestResult::Failed;
    if (!WriteBytesReturned(request.bytesReturned, sizeof mask)) return RequestResult::Failed;
    return RequestResult::Done;
}

RequestResult SetWaitMask(const ControlRequest& request) {
    uint32_t mask;
    if (!ReadCallerRecord(request.inBuffer, &mask)) return RequestResult::Failed;
    SetCommEventMask(request.ctx, mask);
    return RequestResult::Done;
}

RequestResult WaitOnMask(const ControlRequest& request) {
    DeviceContext* ctx = request.ctx;
    uint32_t caught = 0;
    switch (CheckOrRegister(ctx, &caught)) {
        case Collect::MaskEmpty: {
            const uint32_t none = 0;
            if (!WriteCallerRecord(request.outBuffer, none)) return RequestResult::Failed;
            return RequestResult::Refused;
        }
        case Collect::Ready:
            break;
        case Collect::MustWait: {
            plat::PassPausePoint(plat::PausePoint::CommEventWaiterRegistered);
            const bool signalled = WaitForCommEvent(ctx);
            caught = UnregisterAndCollect(ctx);
            if (!signalled) return RequestResult::Failed;
            break;
        }
    }
    if (!WriteCallerRecord(request.outBuffer, caught)) return RequestResult::Failed;
    if (!WriteBytesReturned(request.bytesReturned, sizeof caught)) return RequestResult::Failed;
    ClearReported(ctx, caught);
    return RequestResult::Done;
}
