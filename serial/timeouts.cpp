// SetCommTimeouts and GetCommTimeouts.
//
// The reader takes its three time-outs while it holds receiveLock, the
// writer its two while it holds sendLock; so each half of the record is
// stored under the lock of the side that reads it (and, like every setting,
// under controlLock, which makes the read-back below safe).
#include "device/device_context.h"
#include "platform/serial_records.h"
#include "serial/caller_buffer.h"
#include "serial/serial_handlers.h"
#include "support/lock_scope.h"

namespace {

// The reader's interval is never shorter than this.
constexpr uint32_t kMinimumReadInterval = 5;

}  // namespace

RequestResult SetTimeouts(const ControlRequest& request) {
    DeviceContext* ctx = request.ctx;
    plat::COMMTIMEOUTS timeouts;
    if (!ReadCallerRecord(request.inBuffer, &timeouts)) return RequestResult::Failed;
    if (timeouts.ReadIntervalTimeout < kMinimumReadInterval) timeouts.ReadIntervalTimeout = kMinimumReadInterval;
    {
        LockScope lock(&ctx->receiveLock);
        ctx->timeouts.ReadIntervalTimeout = timeouts.ReadIntervalTimeout;
        ctx->timeouts.ReadTotalTimeoutMultiplier = timeouts.ReadTotalTimeoutMultiplier;
        ctx->timeouts.ReadTotalTimeoutConstant = timeouts.ReadTotalTimeoutConstant;
    }
    {
        LockScope lock(&ctx->sendLock);
        ctx->timeouts.WriteTotalTimeoutMultiplier = timeouts.WriteTotalTimeoutMultiplier;
        ctx->timeouts.WriteTotalTimeoutConstant = timeouts.WriteTotalTimeoutConstant;
    }
    return RequestResult::Done;
}

RequestResult GetTimeouts(const ControlRequest& request) {
    const plat::COMMTIMEOUTS timeouts = request.ctx->timeouts;
    if (!WriteCallerRecord(request.outBuffer, timeouts)) return RequestResult::Failed;
    if (!WriteBytesReturned(request.bytesReturned, sizeof timeouts)) return RequestResult::Failed;
    return RequestResult::Done;
}
