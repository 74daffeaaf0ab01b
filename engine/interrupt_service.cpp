// The card interrupt service: a dispatcher over INT_STATUS. A pass hands a
// full receive buffer to the receive engine or, otherwise, the status to
// ServiceStatus (send-buffer-empty and overrun); up to four passes while the
// card keeps reporting send buffer A empty.
#include "engine/interrupt_service.h"

#include "device/device_context.h"
#include "engine/interrupt_exclusion.h"
#include "engine/receive_engine.h"
#include "engine/register_map.h"
#include "engine/register_window.h"
#include "engine/transmit_engine.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kMaxPasses = 4;
// A card that is gone reads 0xFF from every register.
constexpr uint8_t kCardGone = 0xFF;

}  // namespace

void CardInterruptService(uintptr_t context) {
    auto* ctx = reinterpret_cast<DeviceContext*>(context);
    if (ctx == nullptr || ctx->validityTag != kValidityTag) return;
    if (!BeginInterruptService(ctx)) return;
    DisableCardInterrupt(ctx);
    plat::PassPausePoint(plat::PausePoint::InterruptServiceBegun);
    for (uint32_t pass = 1;; ++pass) {
        const uint8_t status = ReadRegister(ctx, INT_STATUS);
        if (status == kCardGone) break;
        if (status & (INT_RECEIVE_A_FULL | INT_RECEIVE_B_FULL)) {
            ReceiveHardwareBuffer(ctx);
            ctx->lastReceiveTick = plat::GetTickCount();
            ctx->receiveSerial.fetch_add(1);
        } else {
            ServiceStatus(ctx);
        }
        if ((status & INT_SEND_A_EMPTY) == 0 || pass >= kMaxPasses) break;
    }
    EndInterruptService(ctx);
}

void ServiceStatus(DeviceContext* ctx) {
    const uint8_t status = ReadRegister(ctx, INT_STATUS);
    if (status == kCardGone) return;
    ServiceSendEmpty(ctx, status);
    if (status & INT_OVERRUN) {
        ctx->hwOverrunCount.fetch_add(1);
        AckInterruptStatus(ctx, INT_OVERRUN);
    }
}
