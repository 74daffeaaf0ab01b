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
// receive). A read that comes into the exclusion after a close (it may have
// waited at its gate while the close ran, and the close has already woken
// the readers) takes what is queued and does not wait.
//
// The bytes reach the caller through the guarded copy, a bounded chunk at a
// time, outside the exclusion: each chunk is copied out of the ring into the
// reader's own scratch inside it, and taken out of the ring only once the
// caller's buffer holds it. receiveLock stays held across the copy, so that
// no other reader and no purge takes those bytes in between. A caller
// buffer that cannot be written ends the read with the bytes it got so far
// (0 when the first chunk failed) and ERROR_NOACCESS; what it did not get
// stays queued. receiveLock does not keep out a card reset by the service
// (a receive buffer out of turn), which clears the queue: a chunk is taken
// out only while receiveClears shows no clear since its copy.
#include <algorithm>

#include "btcard/stream_interface.h"
#include "device/device_context.h"
#include "engine/interrupt_exclusion.h"
#include "engine/receive_engine.h"
#include "engine/removal_notice.h"
#include "platform/constants.h"
#include "platform/platform.h"
#include "serial/read_timeouts.h"
#include "support/lock_scope.h"
#include "support/ring_buffer.h"

namespace {

// The most a read moves to its caller with one guarded copy.
constexpr uint32_t kReadChunkSize = 512;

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
    DeliverRemovalNotices(ctx);
    const uint32_t queued = ctx->receiveBuffer->count();
    if (queued >= count || ctx->isOpen == 0) return false;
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

// Inside the exclusion: the oldest `length` queued bytes, copied to `scratch`
// and left queued. Copied from where they lie: making them contiguous first
// would move up to the whole ring, with the interrupt service held off,
// whenever the chunk runs past the end of the storage.
void CopyOldestBytes(const RingBuffer* ring, uint8_t* scratch, uint32_t length) { ring->peek(scratch, length); }

struct TakenBytes {
    uint32_t count;
    bool faulted;  // the caller's buffer could not be written
};

// With receiveLock held: moves up to `count` queued bytes to the caller's
// buffer, then lets the far side send again if the driver held it off and
// there is room now.
TakenBytes TakeQueuedBytes(DeviceContext* ctx, uint8_t* destination, uint32_t count, bool armed) {
    uint8_t scratch[kReadChunkSize];
    TakenBytes taken{0, false};
    uint32_t copied = 0;      // the chunk in the caller's buffer, still queued
    uint32_t copiedFrom = 0;  // receiveClears when the chunk was copied
    for (;;) {
        uint32_t chunk;
        {
            InterruptExclusionScope exclusion(ctx);
            RingBuffer* ring = ctx->receiveBuffer;
            // A reset cleared the queue since the copy: the caller keeps the
            // chunk, as if taken just before the clear, and the bytes now at
            // the head (stored after the reset) stay queued.
            if (ctx->receiveClears == copiedFrom) ring->skip(copied);
            taken.count += copied;
            DeliverRemovalNotices(ctx);
            chunk = std::min({ring->count(), count - taken.count, kReadChunkSize});
            if (taken.faulted) chunk = 0;
            CopyOldestBytes(ring, scratch, chunk);
            copiedFrom = ctx->receiveClears;
            if (chunk == 0 && armed) ctx->readWanted = 0;
        }
        if (chunk == 0) break;
        copied = chunk;
        if (!plat::CopyToCaller(destination + taken.count, scratch, chunk)) {
            copied = 0;
            taken.faulted = true;
        }
        plat::PassPausePoint(plat::PausePoint::ReadChunkCopied);
    }
    ResumeReceiveFlow(ctx);
    return taken;
}

uint32_t Result(const TakenBytes& taken) {
    if (taken.faulted) plat::SetLastError(plat::ERROR_NOACCESS);
    return taken.count;
}

}  // namespace

extern "C" uint32_t KVZ_Read(uintptr_t open, void* buffer, uint32_t count) {
    DeviceContext* ctx = reinterpret_cast<DeviceContext*>(open);
    if (ctx == nullptr) return 0;
    if (buffer == nullptr && count != 0) {
        plat::SetLastError(plat::ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto* destination = static_cast<uint8_t*>(buffer);

    ArmedRead armed{};
    {
        LockScope lock(&ctx->receiveLock);
        if (!CheckAndArm(ctx, count, &armed)) return Result(TakeQueuedBytes(ctx, destination, count, false));
    }
    WaitForData(ctx, armed);
    LockScope lock(&ctx->receiveLock);
    return Result(TakeQueuedBytes(ctx, destination, count, true));
}
