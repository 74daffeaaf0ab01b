// SetCommState and GetCommState: the DCB, and with it the line rate between
// the card and its Bluetooth module.
//
// Of the DCB the driver acts on the rate, the DTR and RTS control fields and
// the event character. A new rate switches the card; the record is stored
// also when the switch fails, and failedSwitchBaud then remembers the rate so
// that the same DCB sent again retries the switch instead of passing as
// "unchanged". A DCB written back with the rate the card was switched to (or
// the one set at open) is stored without touching the card.
#include "device/device_context.h"
#include "engine/card_reset.h"
#include "engine/interrupt_exclusion.h"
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

// The stored rate is the one of a switch that failed, and the card does not
// run at it: the same rate again is a new attempt.
bool RetriesFailedSwitch(const DeviceContext* ctx, uint32_t baudRate) {
    return ctx->failedSwitchBaud != 0 && ctx->failedSwitchBaud == baudRate && ctx->currentBaud != baudRate;
}

}  // namespace

RequestResult SetDcb(const ControlRequest& request) {
    DeviceContext* ctx = request.ctx;
    plat::DCB dcb;
    if (!ReadCallerRecord(request.inBuffer, &dcb)) return RequestResult::Failed;
    if (dcb.flags & kSoftwareFlowControl) return RequestResult::Refused;

    if (dcb.BaudRate == ctx->dcb.BaudRate && !RetriesFailedSwitch(ctx, dcb.BaudRate)) {
        if (ctx->failedSwitchBaud == dcb.BaudRate) ctx->failedSwitchBaud = 0;  // the card runs at it after all
        StoreDcb(ctx, dcb);
        return RequestResult::Done;
    }
    if (!IsSwitchableRate(dcb.BaudRate)) return RequestResult::Refused;

    const bool switched = SetLineRate(ctx, dcb.BaudRate) != 0;
    ctx->failedSwitchBaud = switched ? 0 : dcb.BaudRate;
    StoreDcb(ctx, dcb);
    return switched ? RequestResult::Done : RequestResult::Refused;
}

RequestResult GetDcb(const ControlRequest& request) {
    const plat::DCB dcb = request.ctx->dcb;
    if (!WriteCallerRecord(request.outBuffer, dcb)) return RequestResult::Failed;
    if (!WriteBytesReturned(request.bytesReturned, sizeof dcb)) return RequestResult::Failed;
    return RequestResult::Done;
}
