// The transmit engine: bytes queued in sendBuffer leave through the card's
// two hardware send buffers A and B, used in strict alternation and paced
// by their send-buffer-empty indications.
//
// Everything here runs inside CardInterruptService, or on a client path
// inside the interrupt exclusion, so the ring, the slot state and the
// pending write are never touched from two sides at once.
#include "engine/transmit_engine.h"

#include <algorithm>
#include <cstring>

#include "device/device_context.h"
#include "engine/activity_led.h"
#include "engine/comm_events.h"
#include "engine/line_rate.h"
#include "engine/register_map.h"
#include "engine/register_window.h"
#include "platform/constants.h"
#include "platform/platform.h"
#include "support/ring_buffer.h"
#include "support/timer_service.h"

namespace {

constexpr uint32_t kSendBufferBytes = 15;

bool SlotBusy(const DeviceContext* ctx, uint16_t slot) { return ctx->txSlotBusy[slot] != 0; }

// Loads the hardware buffer named by nextTxSlot with up to 15 bytes, hands
// it to the card and moves the alternation on. Returns the bytes loaded.
uint32_t LoadNextSlot(DeviceContext* ctx, const uint8_t* bytes, uint32_t length) {
    const uint16_t slot = ctx->nextTxSlot;
    const uint32_t base = slot == 0 ? BUF_A : BUF_B;
    const uint32_t n = std::min(length, kSendBufferBytes);
    // The length byte and the data in one run of stores, in that order.
    uint8_t buffer[1 + kSendBufferBytes];
    buffer[0] = static_cast<uint8_t>(n);
    if (n > 0) std::memcpy(buffer + 1, bytes, n);
    WriteRegisterBlock(ctx, base, buffer, 1 + n);
    ctx->nextTxSlot = slot == 0 ? 1 : 0;
    ctx->txSlotBusy[slot] = 1;
    WriteRegister(ctx, BUF_CTRL, slot == 0 ? BUF_CTRL_SEND_A : BUF_CTRL_SEND_B);
    return n;
}

void ArmActivityLed(DeviceContext* ctx) {
    if (ctx->activityTimerArmed != 0) return;
    TimerService* timers = ctx->timerService;
    if (timers != nullptr) timers->AddTimer(kActivityTimerId, kActivityBlinkMs, 0, 0);
    ctx->activityTimerArmed = 1;
}

}  // namespace

uint32_t FillSendBuffers(DeviceContext* ctx, const uint8_t* bytes, uint32_t length) {
    if (SlotBusy(ctx, ctx->nextTxSlot)) return 0;
    const uint32_t first = LoadNextSlot(ctx, bytes, length);
    if (SlotBusy(ctx, ctx->nextTxSlot) || first == length) return first;
    return first + LoadNextSlot(ctx, bytes + first, length - first);
}

void StartTransmit(DeviceContext* ctx) { FillSendBuffers(ctx, nullptr, 0); }

void ServiceSendEmpty(DeviceContext* ctx, uint8_t status) {
    if ((status & (INT_SEND_A_EMPTY | INT_SEND_B_EMPTY)) == 0) return;
    ArmActivityLed(ctx);
    if (status & INT_SEND_A_EMPTY) {
        ctx->txSlotBusy[0] = 0;
        AckInterruptStatus(ctx, INT_SEND_A_EMPTY);
    }
    if (status & INT_SEND_B_EMPTY) {
        ctx->txSlotBusy[1] = 0;
        AckInterruptStatus(ctx, INT_SEND_B_EMPTY);
    }
    if (ctx->sendBuffer->count() > 0) DrainSendRing(ctx);
}

void DrainSendRing(DeviceContext* ctx) {
    RingBuffer* ring = ctx->sendBuffer;
    const uint32_t queued = ring->count();
    const uint8_t* bytes = ring->c_ptr(0, queued);
    if (bytes == nullptr) return;
    const uint32_t moved = FillSendBuffers(ctx, bytes, queued);
    // During a line-rate switch the ring holds only the rate command.
    if (moved >= queued && ctx->baudSwitchPhase == kRateCommandQueued) plat::SetEvent(ctx->baudSwitchEvent);
    ring->skip(moved);
    if (ring->count() != 0) return;
    ring->clear();
    if (RefillFromPendingWrite(ctx) > 0) return;
    RaiseCommEvent(ctx, plat::EV_TXEMPTY);
}

void BeginPendingWrite(DeviceContext* ctx, uint32_t length, uint32_t queued) {
    ctx->pendingWriteDone = queued;
    ctx->pendingWriteLength = length;
    ctx->pendingWriteAborted = 0;
    ctx->pendingWritePurged = 0;
    plat::ResetEvent(ctx->writeDoneEvent);
    // After the reset: a loss counted from here on sets the event again.
    ctx->pendingWriteLosses = ctx->cardLosses;
}

uint32_t RefillFromPendingWrite(DeviceContext* ctx) {
    RingBuffer* ring = ctx->sendBuffer;
    if (ctx->pendingWriteLength == 0 || ring->count() != 0) return 0;
    // An ended write (a reset, a removal, a close, a purge) keeps its state
    // until its writer wakes; nothing more of it may leave meanwhile, not
    // even behind a rate command queued in between.
    if (PendingWriteEnded(ctx) || ctx->pendingWritePurged != 0) return 0;
    ring->clear();
    const uint32_t left = ctx->pendingWriteLength - std::min(ctx->pendingWriteDone, ctx->pendingWriteLength);
    const uint32_t r = std::min(ring->free_space(), left);
    if (r == 0) return 0;
    if (!ring->put(ctx->pendingWriteBuffer + ctx->pendingWriteDone, r)) return 0;
    ctx->pendingWriteDone += r;
    if (ctx->pendingWriteDone >= ctx->pendingWriteLength) plat::SetEvent(ctx->writeDoneEvent);
    return r;
}

bool PendingWriteEnded(const DeviceContext* ctx) {
    return ctx->pendingWriteAborted != 0 || ctx->cardLosses != ctx->pendingWriteLosses;
}

void AbortPendingWrite(DeviceContext* ctx) {
    if (ctx->pendingWriteLength == 0 || ctx->pendingWriteAborted != 0) return;
    ctx->pendingWriteAborted = 1;
    plat::SetEvent(ctx->writeDoneEvent);
}

void EndPendingWriteByPurge(DeviceContext* ctx) {
    if (ctx->pendingWriteLength != 0) ctx->pendingWritePurged = 1;
}

void ClearPendingWrite(DeviceContext* ctx) {
    ctx->pendingWriteDone = 0;
    ctx->pendingWriteLength = 0;
    ctx->pendingWriteAborted = 0;
    ctx->pendingWritePurged = 0;
}
