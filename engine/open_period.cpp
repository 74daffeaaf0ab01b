// The state an open period starts from.
#include "engine/open_period.h"

#include "device/device_context.h"
#include "engine/comm_events.h"
#include "engine/line_rate.h"
#include "engine/receive_engine.h"
#include "engine/register_window.h"
#include "engine/transmit_engine.h"
#include "platform/platform.h"
#include "support/ring_buffer.h"

namespace {

constexpr uint32_t kModemLinesOn = 0x30;       // MS_CTS_ON | MS_DSR_ON
constexpr uint32_t kDefaultDcbFlags = 0x4500;  // fOutX, fErrorChar, fAbortOnError

constexpr plat::COMMTIMEOUTS kDefaultTimeouts = {5, 0, 100, 0, 5000000};

plat::DCB DefaultDcb() {
    plat::DCB dcb{};
    dcb.DCBlength = sizeof(plat::DCB);
    dcb.BaudRate = 57600;
    dcb.flags = kDefaultDcbFlags;
    dcb.wReserved = 100;
    dcb.XonLim = 100;
    dcb.XoffLim = 100;
    dcb.ByteSize = 10;
    return dcb;
}

}  // namespace

void SetOpenPeriodDefaults(DeviceContext* ctx) {
    ctx->timeouts = kDefaultTimeouts;
    ctx->dcb = DefaultDcb();
    ctx->modemStatus = kModemLinesOn;
    ResetCommEvents(ctx);
}

void StartOpenPeriod(DeviceContext* ctx) {
    DiscardReceivedBytes(ctx);
    ctx->removalNoticesPosted = 0;
    ctx->sendBuffer->clear();
    ctx->hwOverrunCount = 0;
    ctx->bytesDropped = 0;
    // Nothing of an earlier session holds the new one back.
    ctx->rtsHeldOff = 0;
    ctx->rxFlowStopped = 0;
    ctx->activityTimerArmed = 0;
    ctx->ledTwoOn = 0;
    ctx->baudSwitchPhase = kNoRateSwitch;
    plat::ResetEvent(ctx->baudSwitchEvent);
    // A writer still on its way out of the last session keeps its abort.
    if (ctx->pendingWriteLength == 0) ClearPendingWrite(ctx);
    ctx->lastReceiveTick = plat::GetTickCount();
    ctx->receiveSerial = 0;
    ctx->isOpen = 1;
    ctx->notifyRemoval = 1;
    SetOpenPeriodDefaults(ctx);
    OSKRALedOneCtrl(ctx, 1);
}
