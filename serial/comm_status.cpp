// ClearCommError and GetCommModemStatus: the port's error flags and queue
// counts, and the modem lines (fixed: CTS and DSR on).
#include <cstddef>

#include "device/device_context.h"
#include "engine/interrupt_exclusion.h"
#include "engine/removal_notice.h"
#include "platform/constants.h"
#include "platform/serial_records.h"
#include "serial/caller_buffer.h"
#include "serial/serial_handlers.h"
#include "support/debug_print.h"
#include "support/lock_scope.h"
#include "support/ring_buffer.h"

namespace {

uint32_t CommErrors(const DeviceContext* ctx) {
    uint32_t errors = 0;
    if (ctx->hwOverrunCount != 0) errors = plat::CE_OVERRUN;
    if (ctx->ringOverflowCount != 0) errors |= plat::CE_RXOVER;
    if (ctx->cardPresent == 0) errors |= plat::CE_IOE;
    return errors;
}

// The rings are counted inside the exclusion: the interrupt service fills
// one and drains the other.
uint32_t BytesInReceiveQueue(DeviceContext* ctx) {
    LockScope lock(&ctx->receiveLock);
    InterruptExclusionScope exclusion(ctx);
    DeliverRemovalNotices(ctx);
    return ctx->receiveBuffer->count();
}

uint32_t BytesInSendQueue(DeviceContext* ctx) {
    LockScope lock(&ctx->sendLock);
    InterruptExclusionScope exclusion(ctx);
    return ctx->sendBuffer->count();
}

}  // namespace

RequestResult GetCommStatus(const ControlRequest& request) {
    DeviceContext* ctx = request.ctx;
    plat::SERIAL_DEV_STATUS status{};
    status.Errors = CommErrors(ctx);
    status.ComStat.cbInQue = BytesInReceiveQueue(ctx);
    status.ComStat.cbOutQue = BytesInSendQueue(ctx);
    if (DebugOutputOn()) {
        DebugPrint("AmountInInQueue: %d, AmountInOutQueue: %d", static_cast<int>(status.ComStat.cbInQue),
                   static_cast<int>(status.ComStat.cbOutQue));
    }

    // The hold-flags word between the two is the caller's and stays as it is.
    constexpr size_t kQueueCounts = offsetof(plat::SERIAL_DEV_STATUS, ComStat) + offsetof(plat::COMSTAT, cbInQue);
    if (!WriteCallerRecord(request.outBuffer, status.Errors)) return RequestResult::Failed;
    if (!WriteCallerBytes(request.outBuffer + kQueueCounts, &status.ComStat.cbInQue, 2 * sizeof(uint32_t))) {
        return RequestResult::Failed;
    }
    if (!WriteBytesReturned(request.bytesReturned, sizeof status)) return RequestResult::Failed;
    return RequestResult::Done;
}

RequestResult GetModemStatus(const ControlRequest& request) {
    const uint32_t modemStatus = request.ctx->modemStatus;
    if (!WriteCallerRecord(request.outBuffer, modemStatus)) return RequestResult::Failed;
    if (!WriteBytesReturned(request.bytesReturned, sizeof modemStatus)) return RequestResult::Failed;
    return RequestResult::Done;
}
