// PurgeComm: ends a waiting writer or reader and empties the rings.
//
// Each ring is cleared with its side's lock held and inside the interrupt
// exclusion, so that neither a reader or writer nor the interrupt service is
// working on it at that moment. The receive flow state is left alone: if the
// far side is held off it stays so until the next read lets it send.
#include "device/device_context.h"
#include "engine/interrupt_exclusion.h"
#include "engine/receive_engine.h"
#include "engine/removal_notice.h"
#include "engine/transmit_engine.h"
#include "platform/constants.h"
#include "platform/platform.h"
#include "serial/caller_buffer.h"
#include "serial/serial_handlers.h"
#include "support/lock_scope.h"
#include "support/ring_buffer.h"

namespace {

void AbortWaitingWrite(DeviceContext* ctx) {
    LockScope lock(&ctx->sendLock);
    InterruptExclusionScope exclusion(ctx);
    EndPendingWriteByPurge(ctx);
    plat::SetEvent(ctx->writeDoneEvent);
}

void AbortWaitingRead(DeviceContext* ctx) { plat::SetEvent(ctx->readDataEvent); }

// Bytes already in the card's hardware send buffers still go out.
void ClearSendQueue(DeviceContext* ctx) {
    LockScope lock(&ctx->sendLock);
    InterruptExclusionScope exclusion(ctx);
    ctx->sendBuffer->clear();
    EndPendingWriteByPurge(ctx);
    plat::SetEvent(ctx->writeDoneEvent);
}

void ClearReceiveQueue(DeviceContext* ctx) {
    LockScope lock(&ctx->receiveLock);
    InterruptExclusionScope exclusion(ctx);
    // A notice posted before the purge goes with the rest.
    DeliverRemovalNotices(ctx);
    DiscardReceivedBytes(ctx);
}

}  // namespace

RequestResult Purge(const ControlRequest& request) {
    uint32_t flags;
    if (!ReadCallerRecord(request.inBuffer, &flags)) return RequestResult::Failed;
    if (flags & plat::PURGE_TXABORT) AbortWaitingWrite(request.ctx);
    if (flags & plat::PURGE_RXABORT) AbortWaitingRead(request.ctx);
    if (flags & plat::PURGE_TXCLEAR) ClearSendQueue(request.ctx);
    if (flags & plat::PURGE_RXCLEAR) ClearReceiveQueue(request.ctx);
    return RequestResult::Done;
}
