// Raising comm events.
//
// commEvent is auto-reset. A registered waiter (commEventWaiters > 0) may be
// between its check of pendingEvents and its wait, where a pulse would be
// lost, so a raise sets the event instead: it stays signalled until that
// waiter takes it. With no waiter registered the raise pulses, which wakes
// nobody and leaves the event clear: the bit stays recorded in
// pendingEvents for the next wait to find.
#include "engine/comm_events.h"

#include "device/device_context.h"
#include "platform/constants.h"
#include "platform/platform.h"
#include "support/lock_scope.h"

namespace {

// With eventLock held.
void SignalWaiter(DeviceContext* ctx) {
    if (ctx->commEventWaiters > 0) {
        plat::SetEvent(ctx->commEvent);
    } else {
        plat::PulseEvent(ctx->commEvent);
    }
}

}  // namespace

void RaiseCommEvent(DeviceContext* ctx, uint32_t event) {
    LockScope lock(&ctx->eventLock);
    if ((ctx->waitMask & event) == 0) return;
    ctx->pendingEvents |= event;
    SignalWaiter(ctx);
}

void RaiseReceiveFlagEvents(DeviceContext* ctx, const uint8_t* bytes, uint32_t length) {
    LockScope lock(&ctx->eventLock);
    if ((ctx->waitMask & plat::EV_RXFLAG) == 0) return;
    const auto eventChar = static_cast<uint8_t>(ctx->dcb.EvtChar);
    for (uint32_t i = 0; i < length; ++i) {
        if (bytes[i] != eventChar) continue;
        ctx->pendingEvents |= plat::EV_RXFLAG;
        SignalWaiter(ctx);
    }
}

void RaiseRemovalEvents(DeviceContext* ctx) {
    LockScope lock(&ctx->eventLock);
    ctx->pendingEvents |= plat::EV_DSR | plat::EV_ERR;
    if ((ctx->waitMask & ctx->pendingEvents) != 0) SignalWaiter(ctx);
}

void ClearPendingEvents(DeviceContext* ctx, uint32_t events) {
    LockScope lock(&ctx->eventLock);
    ctx->pendingEvents &= ~events;
}

void SetCommEventMask(DeviceContext* ctx, uint32_t mask) {
    LockScope lock(&ctx->eventLock);
    ctx->waitMask = mask;
    SignalWaiter(ctx);
}

void ResetCommEvents(DeviceContext* ctx) {
    LockScope lock(&ctx->eventLock);
    ctx->waitMask = 0;
    ctx->pendingEvents = 0;
}

void ReleaseCommEventWaiters(DeviceContext* ctx, uint32_t limitMs) {
    // One set releases one waiter; a released waiter unregisters itself under
    // eventLock, so keep signalling until none is left or the limit passes.
    const uint32_t start = plat::GetTickCount();
    for (;;) {
        uint32_t waiters;
        {
            LockScope lock(&ctx->eventLock);
            waiters = ctx->commEventWaiters;
            if (waiters != 0) plat::SetEvent(ctx->commEvent);
        }
        if (waiters == 0 || plat::GetTickCount() - start >= limitMs) return;
        plat::Sleep(1);
    }
}
