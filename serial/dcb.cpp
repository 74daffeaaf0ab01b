// SetCommState and GetCommState: the DCB, and with it the line rate between
// the card and its Bluetooth module.
//
// Of the DCB the driver acts on the rate, the DTR and RTS control fields and
// the event character. A new rate switches the card. When the switch fails
// the record is stored all the same, but with the rate the card and its
// module run at after the failure (the old one, or the default after a
// reset), so that GetCommState tells the caller the rate in force and the
// same DCB sent again is a new attempt. A DCB written back with the stored
// rate is stored without touching the card.
#include "device/device_context.h"
#include "engine/interrupt_exclusion.h"
#include "engine/line_rate.h"
#include "platform/constants.h"
#include "platform/serial_records.h"
#include "serial/caller_buffer.h"
#include "serial/serial_handlers.h"

namespace {

constexpr uint32_t kSoftwareFlowControl = plat::DCB_fOutX | plat::DCB_fInX;

bool IsSwitchableRate(uint32_t baudRate) {
    switch (baudRate) {
        case 38400:
        case 57600:
        case 115200:
        case 230400:
        case 460800:
        case 921600:
            return true;
        default:
            return false;
    }
}

// The interrupt service reads the event character; the record is replaced
// while it is kept out.
void StoreDcb(DeviceContext* ctx, const plat::DCB& dcb) {
    InterruptExclusionScope exclusion(ctx);
    ctx->dcb = dcb;
}

}  // namespace

RequestResult SetDcb(const ControlRequest& request) {
    DeviceContext* ctx = request.ctx;
    plat::DCB dcb;
    if (!ReadCallerRecord(request.inBuffer, &dcb)) return RequestResult::Failed;
    if (dcb.flags & kSoftwareFlowControl) return RequestResult::Refused;

    if (dcb.BaudRate == ctx->dcb.BaudRate) {
        StoreDcb(ctx, dcb);
        return RequestResult::Done;
    }
    if (!IsSwitchableRate(dcb.BaudRate)) return RequestResult::Refused;

    if (SetLineRate(ctx, dcb.BaudRate) != 0) {
        StoreDcb(ctx, dcb);
        return RequestResult::Done;
    }
    dcb.BaudRate = ctx->currentBaud;
    StoreDcb(ctx, dcb);
    return RequestResult::Refused;
}

RequestResult GetDcb(const ControlRequest& request) {
    const plat::DCB dcb = request.ctx->dcb;
    if (!WriteCallerRecord(request.outBuffer, dcb)) return RequestResult::Failed;
    if (!WriteBytesReturned(request.bytesReturned, sizeof dcb)) return RequestResult::Failed;
    return RequestResult::Done;
}
