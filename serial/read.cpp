// ReadFile on the port: takes received bytes out of receiveBuffer, waiting
// by the port's read time-outs when fewer are queued than asked for.
//
// The check of the queue and the arming of the wake-up (readWanted, the
// reset of readDataEvent) are made in one step inside the interrupt
// exclusion, so that the receive engine cannot store the missing bytes
// between them: after the step, any store that completes the count sets the
// event. Whether bytes arrived during the read is told by a change of
// receiveSerial, which the receive engine advances with every stored chunk,
// not by the age of lastReceiveTick (which means nothing before the first
// receive).
#include "btcard/stream_interface.h"
#include "device/device_context.h"
#include "engine/interrupt_exclusion.h"
#include "engine/interrupt_service.h"
#include "platform/constants.h"
#include "platform/platform.h"
#include "serial/read_timeouts.h"
#include "support/lock_scope.h"
#include "support/ring_buffer.h"

namespace {

// What the read armed before it let go of receiveLock.
struct ArmedRead {
    ReadWaitPlan plan;
    uint32_t startTick;
    uint32_t serialAtStart;
};

// With receiveLock held: the time-outs are stored under it.
ReadTimeouts CurrentReadTimeouts(const DeviceContext* ctx) {
    return ReadTimeouts{ctx->timeouts.ReadIntervalTimeout, ctx->timeouts.ReadTotalTimeoutMultiplier,
                        ctx->timeouts.ReadTotalTimeoutConstant};
}

// With receiveLock held. True when the read must wait; then the wake-up is
// armed.
bool CheckAndArm(DeviceContext* ctx, uint32_t count, ArmedRead* armed) {
    const ReadTimeouts timeouts = CurrentReadTimeouts(ctx);
    InterruptExclusionScope exclusion(ctx);
    const uint32_t queued = ctx->receiveBuffer->count();
    if (queued >= count) return false;
    armed->plan = PlanReadWait(timeouts, count, queued);
    if (armed->plan.returnAtOnce) return false;
    ctx->readWanted = armed->plan.wanted;
    plat::ResetEvent(ctx->readDataEvent);
    armed->serialAtStart = ctx->receiveSerial;
    armed->startTick = plat::GetTickCount();
    return true;
}

// New bytes have arrived since the read began and the line has been quiet
// for longer than the interval since the last of them.
bool LineQuietAfterNewBytes(const DeviceContext* ctx, const ArmedRead& armed) {
    if (ctx->receiveSerial == armed.serialAtStart) return false;
    const uint32_t lastReceive = ctx->lastReceiveTick;
    const uint32_t now = plat::GetTickCount();
    const uint32_t sinceStart = now - armed.startTick;
    const uint32_t quiet = now - lastReceive;
    // The service writes the tick just after it stored the chunk; a tick
    // older than the read is the previous one: the chunk has just come.
    if (quiet > sinceStart) return false;
    return quiet > armed.plan.intervalMs;
}

void WaitForData(DeviceContext* ctx, const ArmedRead& armed) {
    const ReadWaitPlan& plan = armed.plan;
    for (;;) {
        uint32_t waitMs = plan.intervalMs;
        if (plan.hasTotalLimit) {
            const uint32_t elapsed = plat::GetTickCount() - armed.startTick;
            if (elapsed >= plan.totalLimitMs) return;
            const uint32_t left = plan.totalLimitMs - elapsed;
            if (left < waitMs) waitMs = left;
        }
        if (plat::WaitForSingleObject(ctx->readDataEvent, waitMs) != plat::WAIT_TIMEOUT) return;
        if (plan.intervalMs != plat::INFINITE && LineQuietAfterNewBytes(ctx, armed)) return;
    }
}

// With receiveLock held: takes up to `count` queued bytes, then lets the far
// side send again if the driver held it off and there is room now.
uint32_t TakeQueuedBytes(DeviceContext* ctx, void* destination, uint32_t count, bool armed) {
    uint32_t taken;
    {
        InterruptExclusionScope exclusion(ctx);
        taken = ctx->receiveBuffer->get(static_cast<uint8_t*>(destination), count);
        if (armed) ctx->readWanted = 0;
    }
    ResumeReceiveFlow(ctx);
    return taken;
}

}  // namespace

extern "C" uint32_t KVZ_Read(uintptr_t open, void* buffer, uint32_t count) {
    DeviceContext* ctx = reinterpret_cast<DeviceContext*>(open);
    if (ctx == nullptr) return 0;
    if (buffer == nullptr) count = 0;

    ArmedRead armed{};
    {
        LockScope lock(&ctx->receiveLock);
        if (!CheckAndArm(ctx, count, &armed)) return TakeQueuedBytes(ctx, buffer, count, false);
    }
    WaitForData(ctx, armed);
    LockScope lock(&ctx->receiveLock);
    return TakeQueuedBytes(ctx, buffer, count, true);
}
