// The activity LED: each arming by a send-empty indication gives one blink,
// LED two lit for 62 ms and dark for the next 62 ms, on the timer thread.
#include "engine/activity_led.h"

#include "device/device_context.h"
#include "engine/register_window.h"

void ActivityLedClient::OnTimer(uint16_t timerId, uint32_t /*userValue*/) {
    if (timerId != kActivityTimerId) return;
    DeviceContext* ctx = owner_;
    const uint32_t lit = ctx->ledTwoOn == 0 ? 1 : 0;
    // No lock: close may terminate this thread anywhere.
    RequestLedTwo(ctx, lit);
    ctx->ledTwoOn = lit;
    if (lit != 0) {
        // The service that calls this is the one running the blink; close
        // deletes it only after its thread has stopped.
        if (ctx->timerService != nullptr) ctx->timerService->AddTimer(kActivityTimerId, kActivityBlinkMs, 0, 0);
    } else {
        ctx->activityTimerArmed = 0;
    }
}
