// The card reset: pulses the card's reset, sets the card type's default line
// rate and brings the engine state back to its start.
//
// It runs inside the interrupt exclusion with both ring locks held (open,
// the vendor reset) or inside CardInterruptService (a receive buffer out of
// turn), so the rings, the pending write and the slot state are its own
// while it works. Inside the service it sleeps 320 ms in all holding no lock.
#include "engine/card_reset.h"

#include "device/device_context.h"
#include "engine/interrupt_exclusion.h"
#include "engine/line_rate.h"
#include "engine/receive_engine.h"
#include "engine/register_map.h"
#include "engine/register_window.h"
#include "engine/transmit_engine.h"
#include "platform/platform.h"
#include "support/lock_scope.h"
#include "support/ring_buffer.h"

namespace {

constexpr uint8_t kLineResetLatch = 0x10;  // interrupt off, rate latch on, rate code 0
constexpr uint8_t kAuxResetAsserted = 0x84;
constexpr uint8_t kAuxResetReleased = 0x04;
constexpr uint8_t kLineEricssonDefault = 0x3C;  // latch on, RTS off, rate code 0 (57600)
constexpr uint8_t kLineOtherDefault = 0x3D;     // latch on, RTS off, rate code 1 (115200)
constexpr uint8_t kLineLatchReleased = 0x28;    // latch off, rate code 0, RTS on
constexpr uint8_t kInitConfiguration = 0x3C;
constexpr uint32_t kResetPulseMs = 20;
constexpr uint32_t kRateLatchMs = 300;

}  // namespace

void RestartEngineState(DeviceContext* ctx) {
    ctx->nextRxSlot = 0;
    ctx->nextTxSlot = 0;
    ctx->txSlotBusy[0] = 0;
    ctx->txSlotBusy[1] = 0;
    ctx->bytesDropped = 0;
    ctx->hwOverrunCount = 0;
    ctx->flowStopCount = 0;
    ctx->awaitingSync = 1;
    ctx->baudSwitchPhase = kNoRateSwitch;
}

uint32_t CardDefaultRate(uint32_t hwIdentifier) { return hwIdentifier == kEricssonCard ? 57600u : 115200u; }

void ResetCard(DeviceContext* ctx) {
    SetLineControl(ctx, kLineResetLatch);
    SetAuxControl(ctx, kAuxResetAsserted);
    RestartEngineState(ctx);
    plat::Sleep(kResetPulseMs);
    SetAuxControl(ctx, kAuxResetReleased);
    ReleaseReceiveBuffers(ctx);

    const bool ericsson = ctx->hwIdentifier == kEricssonCard;
    ctx->currentBaud = CardDefaultRate(ctx->hwIdentifier);
    SetLineControl(ctx, ericsson ? kLineEricssonDefault : kLineOtherDefault);
    plat::Sleep(kRateLatchMs);
    SetLineControl(ctx, kLineLatchReleased);

    DiscardReceivedBytes(ctx);
    ctx->sendBuffer->clear();
    // The bytes of a waiting write went with the send queue.
    AbortPendingWrite(ctx);

    WriteRegister(ctx, INIT_CFG, kInitConfiguration);
    PrepareShadowsAfterReset(ctx);
    OSKRALedOneCtrl(ctx, 1);
    EnableCardInterrupt(ctx);

    // The tick first: a writer that sees settled 0 measures from this reset.
    ctx->resetTick = plat::GetTickCount();
    ctx->settled = 0;
}

uint32_t SettleTimeLeft(DeviceContext* ctx) {
    if (ctx->settled != 0) return 0;
    const uint32_t sinceReset = plat::GetTickCount() - ctx->resetTick;
    if (sinceReset < kSettleTimeMs) return kSettleTimeMs - sinceReset;
    ctx->settled = 1;
    return 0;
}

void ResetCardOnRequest(DeviceContext* ctx) {
    LockScope receiving(&ctx->receiveLock);
    LockScope sending(&ctx->sendLock);
    InterruptExclusionScope exclusion(ctx);
    ResetCard(ctx);
}
