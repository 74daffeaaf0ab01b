// WriteFile on the port: hands the bytes to the transmit engine through
// sendBuffer, and waits as the pending write when an earlier write is still
// being sent.
//
// The pending write's state, and the rule that every look at it or change
// of it is made with sendLock held and inside the interrupt exclusion, are
// the transmit engine's (engine/transmit_engine.h).
//
// How a waiting write ends:
//   - its last byte entered sendBuffer (the refill sets writeDoneEvent): len;
//   - a card reset, a removal or a close stopped the engine under it
//     (AbortPendingWrite sets pendingWriteAborted; the callback counts a
//     removal in cardLosses): -1 at once;
//   - a purge ended it (pendingWritePurged): the number of its bytes that
//     entered sendBuffer;
//   - the time-out: -1; bytes already in sendBuffer are still sent.
//
// The caller's bytes come in through the guarded copy, outside the
// exclusion, into pendingWriteBuffer while no write is pending (sendLock
// keeps the other writers out meanwhile, and the transmit engine reads the
// buffer only while a write is pending); the ring is then filled from
// there. That is the write's one copy of the bytes, and it allocates
// nothing. A caller buffer that cannot be read fails the write with
// ERROR_NOACCESS before anything is queued; the refused copy may have
// written part of pendingWriteBuffer, which nothing reads until a write is
// admitted, and the next write copies in afresh.
#include "btcard/stream_interface.h"
#include "device/device_context.h"
#include "engine/card_reset.h"
#include "engine/comm_events.h"
#include "engine/interrupt_exclusion.h"
#include "engine/line_rate.h"
#include "engine/register_map.h"
#include "engine/transmit_engine.h"
#include "platform/constants.h"
#include "platform/platform.h"
#include "support/lock_scope.h"
#include "support/ring_buffer.h"

namespace {

constexpr uint32_t kWriteFailed = 0xFFFFFFFFu;

bool LineRateSwitchUnderWay(const DeviceContext* ctx) {
    const uint32_t phase = ctx->baudSwitchPhase;
    return ctx->hwIdentifier == kEricssonCard && (phase == kRateCommandQueued || phase == kRateAnswerAwaited);
}

// The time-out of a pending write: 0 means none.
uint32_t WriteTimeout(const DeviceContext* ctx, uint32_t count) {
    const uint32_t total = count * ctx->timeouts.WriteTotalTimeoutMultiplier + ctx->timeouts.WriteTotalTimeoutConstant;
    return total == 0 ? plat::INFINITE : total;
}

enum class Admission { Refused, Settling, Queued, Pending };

struct AdmissionResult {
    Admission admission;
    uint32_t waitMs;  // Settling: the settle time left; Pending: the write's time-out
};

// With sendLock held and inside the exclusion; the caller's bytes are in
// pendingWriteBuffer.
AdmissionResult AdmitWrite(DeviceContext* ctx, uint32_t count) {
    if (ctx->pendingWriteLength != 0) return {Admission::Refused, 0};
    if (LineRateSwitchUnderWay(ctx)) return {Admission::Refused, 0};
    const uint32_t settleLeft = SettleTimeLeft(ctx);
    if (settleLeft != 0) return {Admission::Settling, settleLeft};

    // A write never adds bytes behind queued ones: with the engine still
    // sending an earlier write, it waits as the pending write.
    uint32_t queued = 0;
    RingBuffer* ring = ctx->sendBuffer;
    if (ring->count() == 0) {
        ClearPendingEvents(ctx, plat::EV_TXEMPTY);
        queued = count < ring->free_space() ? count : ring->free_space();
        if (queued > 0) ring->put(ctx->pendingWriteBuffer, queued);
        StartTransmit(ctx);
    }
    if (queued >= count) return {Admission::Queued, 0};

    BeginPendingWrite(ctx, count, queued);
    return {Admission::Pending, WriteTimeout(ctx, count)};
}

// With sendLock held and inside the exclusion: the writer's result, and the
// end of the pending write, so that nothing more of it is refilled.
uint32_t FinishPendingWrite(DeviceContext* ctx, uint32_t count) {
    uint32_t result = kWriteFailed;
    if (PendingWriteEnded(ctx)) {
        result = kWriteFailed;
    } else if (ctx->pendingWriteDone >= count) {
        result = count;
    } else if (ctx->pendingWritePurged != 0) {
        result = ctx->pendingWriteDone;
    }
    ClearPendingWrite(ctx);
    return result;
}

}  // namespace

extern "C" uint32_t KVZ_Write(uintptr_t open, const void* buffer, uint32_t count) {
    DeviceContext* ctx = reinterpret_cast<DeviceContext*>(open);
    if (ctx == nullptr) return kWriteFailed;
    if (count > kPendingWriteSize) return kWriteFailed;
    if (count > 0 && buffer == nullptr) {
        plat::SetLastError(plat::ERROR_INVALID_PARAMETER);
        return kWriteFailed;
    }

    AdmissionResult admitted;
    for (;;) {
        {
            LockScope lock(&ctx->sendLock);
            // pendingWriteLength changes only under sendLock: with no write
            // pending, the buffer is the writer's until it is admitted.
            if (ctx->pendingWriteLength != 0) return kWriteFailed;
            if (!plat::CopyFromCaller(ctx->pendingWriteBuffer, buffer, count)) {
                plat::SetLastError(plat::ERROR_NOACCESS);
                return kWriteFailed;
            }
            InterruptExclusionScope exclusion(ctx);
            admitted = AdmitWrite(ctx, count);
        }
        // The first write after a card reset sleeps out the settle time
        // holding nothing, then looks again (another reset may have come).
        if (admitted.admission != Admission::Settling) break;
        plat::Sleep(admitted.waitMs);
    }
    switch (admitted.admission) {
        case Admission::Refused:
        case Admission::Settling:
            return kWriteFailed;
        case Admission::Queued:
            return count;
        case Admission::Pending:
            break;
    }

    plat::WaitForSingleObject(ctx->writeDoneEvent, admitted.waitMs);
    LockScope lock(&ctx->sendLock);
    InterruptExclusionScope exclusion(ctx);
    return FinishPendingWrite(ctx, count);
}
