// DTR and RTS requests. DTR has no line on the card: the requests are only
// checked against the DCB. RTS is the receive flow-control line.
#include "serial/modem_lines.h"

#include "device/device_context.h"
#include "engine/interrupt_exclusion.h"
#include "engine/register_window.h"
#include "platform/constants.h"
#include "serial/serial_handlers.h"

namespace {

uint32_t DtrControl(const DeviceContext* ctx) {
    return (ctx->dcb.flags & plat::DCB_fDtrControlMask) >> plat::DCB_fDtrControlShift;
}

uint32_t RtsControl(const DeviceContext* ctx) {
    return (ctx->dcb.flags & plat::DCB_fRtsControlMask) >> plat::DCB_fRtsControlShift;
}

}  // namespace

void ReleaseClientRtsHold(DeviceContext* ctx) {
    ctx->rtsHeldOff = 0;
    // Inside the exclusion the receive engine cannot stop the far side
    // between the test and the assertion.
    InterruptExclusionScope exclusion(ctx);
    if (ctx->rxFlowStopped == 0) SetRtsLine(ctx, 1);
}

void HoldClientRts(DeviceContext* ctx, uint32_t rtsValue) {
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
