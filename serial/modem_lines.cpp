// DTR and RTS requests. DTR has no line on the card: the requests are only
// checked against the DCB. RTS is the receive flow-control line.
#include "serial/modem_lines.h"

#include "device/device_context.h"
#include "engine/interrupt_exclusion.h"
#include "engine/register_window.h"
#include "platform/constants.h"
#include "serial/serial_handlers.h"
#include "support/lock_scope.h"

namespace {

uint32_t DtrControl(const DeviceContext* ctx) {
    return (ctx->dcb.flags & plat::DCB_fDtrControlMask) >> plat::DCB_fDtrControlShift;
}

uint32_t RtsControl(const DeviceContext* ctx) {
    return (ctx->dcb.flags & plat::DCB_fRtsControlMask) >> plat::DCB_fRtsControlShift;
}

}  // namespace

// The reader's ResumeReceiveFlow tests rtsHeldOff and asserts RTS with
// receiveLock held and inside the exclusion. The client's hold changes
// under the same two, so it cannot land between that test and the
// assertion (which would leave the hold set with RTS asserted), and the
// receive engine cannot stop the far side between the test of
// rxFlowStopped and the assertion below.
void ReleaseClientRtsHold(DeviceContext* ctx) {
    LockScope receiving(&ctx->receiveLock);
    InterruptExclusionScope exclusion(ctx);
    ctx->rtsHeldOff = 0;
    if (ctx->rxFlowStopped == 0) SetRtsLine(ctx, 1);
}

void HoldClientRts(DeviceContext* ctx, uint32_t rtsValue) {
    LockScope receiving(&ctx->receiveLock);
    InterruptExclusionScope exclusion(ctx);
    ctx->rtsHeldOff = 1;
    SetRtsLine(ctx, rtsValue);
}

RequestResult SetDtr(const ControlRequest& request) {
    return DtrControl(request.ctx) == plat::DTR_CONTROL_HANDSHAKE ? RequestResult::Refused : RequestResult::Done;
}

RequestResult ClearDtr(const ControlRequest& request) {
    return DtrControl(request.ctx) == plat::DTR_CONTROL_HANDSHAKE ? RequestResult::Refused : RequestResult::Done;
}

RequestResult SetRts(const ControlRequest& request) {
    if (RtsControl(request.ctx) == plat::RTS_CONTROL_HANDSHAKE) return RequestResult::Refused;
    ReleaseClientRtsHold(request.ctx);
    return RequestResult::Done;
}

RequestResult ClearRts(const ControlRequest& request) {
    if (RtsControl(request.ctx) == plat::RTS_CONTROL_HANDSHAKE) return RequestResult::Refused;
    HoldClientRts(request.ctx, 0);
    return RequestResult::Done;
}
