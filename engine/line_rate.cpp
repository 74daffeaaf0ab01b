// Changing the line rate between the card and its Bluetooth module.
//
// The Ericsson card is told by an HCI vendor command sent through the normal
// transmit path; once the card has taken it, the card's rate code follows and
// the module's Command Complete is awaited (the receive engine swallows it).
// The Tervalo card takes the rate code in LINE_CTRL and a latch pulse.
#include "engine/line_rate.h"

#include <cstddef>

#include "device/device_context.h"
#include "engine/card_reset.h"
#include "engine/interrupt_exclusion.h"
#include "engine/register_map.h"
#include "engine/register_window.h"
#include "engine/transmit_engine.h"
#include "platform/constants.h"
#include "platform/platform.h"
#include "support/debug_print.h"
#include "support/lock_scope.h"
#include "support/ring_buffer.h"

namespace {

constexpr uint32_t kOldCodeLimit = 8;
constexpr uint32_t kOldCodeUnit = 57600;
constexpr uint32_t kHandOffMs = 100;
constexpr uint32_t kAfterHandOffMs = 10;
constexpr uint32_t kAnswerMs = 1000;
constexpr uint32_t kTervaloLatchMs = 100;

struct EricssonRate {
    uint32_t bitsPerSecond;
    uint8_t commandCode;  // last byte of the vendor command
    uint8_t lineCode;     // LINE_CTRL rate code
};

constexpr EricssonRate kEricssonRates[] = {
    {57600, 0x03, 0},
    {115200, 0x02, 1},
    {230400, 0x01, 2},
    {460800, 0x00, 3},
};

struct TervaloRate {
    uint32_t bitsPerSecond;
    uint8_t lineCode;
    bool usable;  // the card has the code, but the module cannot run at it
};

constexpr TervaloRate kTervaloRates[] = {
    {38400, 0, false},
    {115200, 1, true},
    {460800, 2, false},
    {921600, 3, true},
};

// HCI command packet, opcode 0xFC09 (vendor), one parameter: the rate code.
constexpr uint8_t kRateCommand[] = {0x01, 0x09, 0xFC, 0x01, 0x00};
constexpr size_t kRateCommandLength = sizeof kRateCommand;

template <typename Row, size_t N>
const Row* FindRate(const Row (&rows)[N], uint32_t bitsPerSecond) {
    for (const Row& row : rows) {
        if (row.bitsPerSecond == bitsPerSecond) return &row;
    }
    return nullptr;
}

bool SendQueueHoldsBytes(DeviceContext* ctx) {
    InterruptExclusionScope exclusion(ctx);
    return ctx->sendBuffer->count() != 0;
}

// With sendLock held. The module takes no command before it has settled
// after a reset: the command is queued in the same stay inside the
// exclusion that finds the settle time over. The rest of it is slept
// outside the exclusion (writers wait behind sendLock meanwhile; the service
// keeps running), and a reset by the service during that sleep starts the
// settle time again.
void QueueOnceSettled(DeviceContext* ctx, const uint8_t* command) {
    for (;;) {
        uint32_t settleLeft;
        {
            InterruptExclusionScope exclusion(ctx);
            settleLeft = SettleTimeLeft(ctx);
            if (settleLeft == 0) {
                ctx->baudSwitchPhase = kRateCommandQueued;
                plat::ResetEvent(ctx->baudSwitchEvent);
                ctx->sendBuffer->put(command, kRateCommandLength);
                StartTransmit(ctx);
                return;
            }
        }
        plat::Sleep(settleLeft);
        plat::PassPausePoint(plat::PausePoint::RateSettleSlept);
    }
}

// Queues the command and starts the transmit engine. False when the send
// queue is not empty: the command must be the only thing in it, so that the
// drain that empties the ring is the drain that hands over the command.
bool QueueRateCommand(DeviceContext* ctx, uint8_t commandCode) {
    uint8_t command[kRateCommandLength];
    for (size_t i = 0; i < kRateCommandLength; ++i) command[i] = kRateCommand[i];
    command[kRateCommandLength - 1] = commandCode;

    LockScope sendLock(&ctx->sendLock);
    if (SendQueueHoldsBytes(ctx)) {
        if (DebugOutputOn()) DebugPrint("Change baudrate called although there is data in send buffer");
        return false;
    }
    QueueOnceSettled(ctx, command);
    return true;
}

// The command was not handed to the card in time. If it is still queued it
// is withdrawn, so that it cannot leave later and switch the module alone;
// if it left after all, the switch goes on. True when it left.
bool CommandLeftAfterAll(DeviceContext* ctx) {
    LockScope sendLock(&ctx->sendLock);
    InterruptExclusionScope exclusion(ctx);
    if (ctx->baudSwitchPhase != kRateCommandQueued) return false;  // a card reset ended the switch
    if (plat::WaitForSingleObject(ctx->baudSwitchEvent, 0) == plat::WAIT_OBJECT_0) {
        plat::ResetEvent(ctx->baudSwitchEvent);
        return true;
    }
    ctx->sendBuffer->clear();
    ctx->baudSwitchPhase = kNoRateSwitch;
    return false;
}

// After the hand-off, inside the exclusion: the card follows the command and
// the switch waits for the answer. False when a card reset (a receive
// buffer out of turn, in the service) came in between: it ended the switch
// and put the card and the module at the card type's default rate.
bool FollowWithTheCard(DeviceContext* ctx, const EricssonRate& row) {
    InterruptExclusionScope exclusion(ctx);
    if (ctx->baudSwitchPhase != kRateCommandQueued) return false;
    ChangeLineControl(ctx, LINE_RATE_MASK, row.lineCode);
    ctx->currentBaud = row.bitsPerSecond;
    ctx->baudSwitchPhase = kRateAnswerAwaited;
    return true;
}

enum class RateAnswer { Came, Missing, EndedByReset };

RateAnswer AwaitRateAnswer(DeviceContext* ctx) {
    const uint32_t waited = plat::WaitForSingleObject(ctx->baudSwitchEvent, kAnswerMs);
    InterruptExclusionScope exclusion(ctx);
    if (ctx->baudSwitchPhase != kRateAnswerAwaited) return RateAnswer::EndedByReset;
    ctx->baudSwitchPhase = kNoRateSwitch;
    return waited == plat::WAIT_OBJECT_0 ? RateAnswer::Came : RateAnswer::Missing;
}

uint32_t SwitchEricssonCard(DeviceContext* ctx, uint32_t rate) {
    const EricssonRate* row = FindRate(kEricssonRates, rate);
    if (row == nullptr) {
        if (DebugOutputOn()) DebugPrint("Unknown baudrate for Ericsson card: %d", static_cast<int>(rate));
        return 0;
    }
    if (!QueueRateCommand(ctx, row->commandCode)) return 0;

    if (plat::WaitForSingleObject(ctx->baudSwitchEvent, kHandOffMs) == plat::WAIT_OBJECT_0) {
        plat::ResetEvent(ctx->baudSwitchEvent);
    } else if (!CommandLeftAfterAll(ctx)) {
        return 0;
    }
    plat::Sleep(kAfterHandOffMs);
    plat::PassPausePoint(plat::PausePoint::RateCommandHandedOff);
    if (!FollowWithTheCard(ctx, *row)) return 0;

    switch (AwaitRateAnswer(ctx)) {
        case RateAnswer::Came:
            return 1;
        case RateAnswer::EndedByReset:
            return 0;
        case RateAnswer::Missing:
            break;
    }
    // No answer: the module may have switched without one, or not at all
    // (its parser still inside a packet that a purge or a failed write cut
    // short took the command as payload). Only a reset brings the card and
    // the module, and the module's parser, back to one known rate.
    ResetCardOnRequest(ctx);
    return 0;
}

void ReportLatchWrite(uint8_t value) {
    if (DebugOutputOn()) {
        DebugPrint("Writing value: 0x%x to register: 0x%x", static_cast<unsigned>(value),
                   static_cast<unsigned>(LINE_CTRL));
    }
}

uint32_t SwitchTervaloCard(DeviceContext* ctx, uint32_t rate) {
    ChangeLineControlShadow(ctx, LINE_RATE_MASK, 0);
    const TervaloRate* row = FindRate(kTervaloRates, rate);
    if (row == nullptr) {
        if (DebugOutputOn()) DebugPrint("Unknown baudrate for Tervalo card: %d", static_cast<int>(rate));
        return 0;
    }
    if (!row->usable) {
        // The code stays in the shadow; the next shadowed write carries it.
        ChangeLineControlShadow(ctx, 0, row->lineCode);
        return 0;
    }
    ctx->currentBaud = rate;
    ChangeLineControl(ctx, 0, row->lineCode);
    ReportLatchWrite(ChangeLineControl(ctx, 0, LINE_RATE_LATCH));
    plat::Sleep(kTervaloLatchMs);
    plat::PassPausePoint(plat::PausePoint::RateLatchHeld);
    ReportLatchWrite(ChangeLineControl(ctx, LINE_RATE_LATCH, 0));
    // A card reset by the service (a receive buffer out of turn) may have
    // come during the pulse: it took the latch and put the card and the
    // module at the default rate. The answer is the rate in force.
    return ctx->currentBaud == rate ? 1 : 0;
}

}  // namespace

uint32_t SetLineRate(DeviceContext* ctx, uint32_t rate) {
    if (rate <= kOldCodeLimit) {
        if (DebugOutputOn()) {
            DebugPrint("Old baudrate coding: %d. Rescaling to: %d", static_cast<int>(rate),
                       static_cast<int>(rate * kOldCodeUnit));
        }
        rate *= kOldCodeUnit;
    }
    if (rate == ctx->currentBaud) return 1;
    switch (ctx->hwIdentifier) {
        case kEricssonCard:
            return SwitchEricssonCard(ctx, rate);
        case kTervaloCard:
            return SwitchTervaloCard(ctx, rate);
        default:
            if (DebugOutputOn()) {
                DebugPrint("Cannot set baudrate because of unknown hwIdentifier: %d",
                           static_cast<int>(ctx->hwIdentifier));
            }
            return 0;
    }
}
