// The receive engine: one hardware receive buffer (up to 31 bytes, on two
// pages) into receiveBuffer, with the resynchronisation after a card reset,
// the Ericsson rate answer swallowed, drop accounting, the comm events, the
// reader's wake-up and RTS flow control.
#include "engine/receive_engine.h"

#include <algorithm>

#include "device/device_context.h"
#include "engine/card_reset.h"
#include "engine/comm_events.h"
#include "engine/interrupt_exclusion.h"
#include "engine/line_rate.h"
#include "engine/register_map.h"
#include "engine/register_window.h"
#include "engine/removal_notice.h"
#include "platform/constants.h"
#include "platform/platform.h"
#include "support/lock_scope.h"
#include "support/ring_buffer.h"

namespace {

constexpr uint32_t kMaxReceived = 31;
constexpr uint32_t kFirstPageBytes = 15;
// The far side is stopped while this many bytes or fewer are free.
constexpr uint32_t kFlowThreshold = 256;
constexpr uint8_t kCardGone = 0xFF;

struct ReceiveSlot {
    uint32_t base;       // length byte; first page from base + 1, second page from base
    uint8_t fullBit;     // INT_STATUS
    uint8_t releaseCmd;  // BUF_CTRL, and the INT_STATUS acknowledgement
};

constexpr ReceiveSlot kReceiveSlots[2] = {
    {BUF_A, INT_RECEIVE_A_FULL, BUF_CTRL_RELEASE_A},
    {BUF_B, INT_RECEIVE_B_FULL, BUF_CTRL_RELEASE_B},
};

// The Ericsson module's Command Complete for the vendor rate command; the
// byte at kAnswerAnyIndex (Num_HCI_Command_Packets) is not compared.
constexpr uint8_t kRateAnswer[] = {0x04, 0x0E, 0x04, 0x08, 0x09, 0xFC, 0x00};
constexpr uint32_t kRateAnswerLength = sizeof kRateAnswer;
constexpr uint32_t kAnswerAnyIndex = 3;

bool IsPacketIndicator(uint8_t byte) { return byte >= 1 && byte <= 4; }

// Copies the slot's buffer into receiveScratch and hands it back to the
// card. Returns the number of bytes copied.
uint32_t CopyHardwareBuffer(DeviceContext* ctx, const ReceiveSlot& slot) {
    uint32_t length = ReadRegister(ctx, slot.base);
    WriteRegister(ctx, BUF_CTRL, BUF_CTRL_FIRST_PAGE);
    length = std::min(length, kMaxReceived);
    const uint32_t first = std::min(length, kFirstPageBytes);
    const uint32_t second = length - first;
    ReadRegisterBlock(ctx, slot.base + 1, ctx->receiveScratch, first);
    WriteRegister(ctx, BUF_CTRL, BUF_CTRL_SECOND_PAGE);
    ReadRegisterBlock(ctx, slot.base, ctx->receiveScratch + first, second);
    ctx->nextRxSlot = ctx->nextRxSlot == 0 ? 1 : 0;
    AckInterruptStatus(ctx, slot.releaseCmd);
    WriteRegister(ctx, BUF_CTRL, slot.releaseCmd);
    return length;
}

// After a card reset the stream is taken up at the first packet indicator.
// Returns the offset of the first byte kept (length when none is kept).
uint32_t Resynchronise(DeviceContext* ctx, uint32_t length) {
    if (ctx->awaitingSync == 0) return 0;
    uint32_t skipped = 0;
    while (skipped < length && !IsPacketIndicator(ctx->receiveScratch[skipped])) ++skipped;
    if (skipped < length) ctx->awaitingSync = 0;
    return skipped;
}

bool IsRateAnswer(const uint8_t* bytes, uint32_t length) {
    if (length != kRateAnswerLength) return false;
    for (uint32_t i = 0; i < kRateAnswerLength; ++i) {
        if (i != kAnswerAnyIndex && bytes[i] != kRateAnswer[i]) return false;
    }
    return true;
}

void StopFarSide(DeviceContext* ctx) {
    ctx->rxFlowStopped = 1;
    ctx->flowStopCount.fetch_add(1);
    SetRtsLine(ctx, 0);
}

}  // namespace

void ReceiveHardwareBuffer(DeviceContext* ctx) {
    const uint8_t status = ReadRegister(ctx, INT_STATUS);
    if (status == kCardGone) return;
    const ReceiveSlot& slot = kReceiveSlots[ctx->nextRxSlot == 0 ? 0 : 1];
    if ((status & slot.fullBit) == 0) {
        // The card filled the buffer out of turn: start again from a reset.
        ResetCard(ctx);
        return;
    }
    uint32_t length = CopyHardwareBuffer(ctx, slot);
    if (length == 0) return;

    const uint32_t kept = Resynchronise(ctx, length);
    if (kept == length) return;
    const uint8_t* bytes = ctx->receiveScratch + kept;
    length -= kept;

    if (ctx->baudSwitchPhase == kRateAnswerAwaited && IsRateAnswer(bytes, length)) {
        plat::SetEvent(ctx->baudSwitchEvent);
        length = 0;
    }

    // A notice posted before these bytes came stays ahead of them.
    DeliverRemovalNotices(ctx);
    RingBuffer* ring = ctx->receiveBuffer;
    const uint32_t freeBefore = ring->free_space();
    if (freeBefore < length) {
        // The whole buffer is lost, not only the part that did not fit.
        ctx->ringOverflowCount.fetch_add(1);
        ctx->bytesDropped.fetch_add(length);
    } else {
        RaiseCommEvent(ctx, plat::EV_RXCHAR);
        RaiseReceiveFlagEvents(ctx, bytes, length);
        ring->put(bytes, length);
        const uint32_t wanted = ctx->readWanted;
        if (wanted != 0 && ring->count() >= wanted) plat::SetEvent(ctx->readDataEvent);
    }
    if (freeBefore <= kFlowThreshold) StopFarSide(ctx);
}

void DiscardReceivedBytes(DeviceContext* ctx) {
    ctx->receiveBuffer->clear();
    ++ctx->receiveClears;
}

void ResumeReceiveFlow(DeviceContext* ctx) {
    if (ctx->rxFlowStopped == 0) return;
    // Inside the exclusion the service cannot store bytes between the
    // measurement and the release of the far side; under receiveLock (the
    // reader holds it already) the client cannot set its RTS hold between
    // the test of the hold and the release (serial/modem_lines.cpp).
    LockScope receiving(&ctx->receiveLock);
    InterruptExclusionScope exclusion(ctx);
    if (ctx->rxFlowStopped == 0) return;
    if (ctx->receiveBuffer->free_space() <= kFlowThreshold) return;
    if (ctx->rtsHeldOff != 0) return;
    plat::PassPausePoint(plat::PausePoint::FarSideReleaseChecked);
    SetRtsLine(ctx, 1);
    ctx->rxFlowStopped = 0;
}
