// The card's line control: the rate code and the Tervalo card's rate
// latch, RTS and CTS, and the card's reset (AUX_CTRL bit 7).
#include "sim/card.h"
#include "sim/card_bits.h"

namespace sim {

using namespace card_bits;

uint8_t GarbleByte(uint8_t byte) {
    const uint8_t x = static_cast<uint8_t>(byte ^ 0x5A);
    return static_cast<uint8_t>((x << 4) | (x >> 4));
}

void Card::WriteLineControlLocked(uint8_t value, ModuleActions* actions) {
    const uint8_t old = lineCtrl_;
    lineCtrl_ = value;
    if ((old & kLineRtsOff) != 0 && (value & kLineRtsOff) == 0) rtsOnSince_ = Clock::now();
    UpdateRatesLocked(actions);
    // The interrupt enable, switched twice per interrupt, is no business of the link.
    if (((old ^ value) & (kLineRateMask | kLineRtsOff | kLineLatch)) != 0) KickLinkLocked();
}

void Card::WriteAuxControlLocked(uint8_t value, ModuleActions* actions) {
    if (((aux_ ^ value) & (kAuxReset | kAuxCtsIgnored)) != 0) KickLinkLocked();
    aux_ = value;
    if ((value & kAuxReset) != 0 && !inReset_) {
        EnterResetLocked();
        actions->reset = 1;
    } else if ((value & kAuxReset) == 0 && inReset_) {
        inReset_ = false;
        generation_ += 1;
        const Clock::time_point now = Clock::now();
        txLineFree_ = rxLineFree_ = lastRxByte_ = now;
        lastTakeFailed_ = true;
        actions->reset = 0;
    }
}

void Card::EnterResetLocked() {
    inReset_ = true;
    generation_ += 1;
    for (ReceiveBuffer& b : rx_) {
        b.handedOver = false;
        b.count = 0;
    }
    for (SendBuffer& b : tx_) b.busy = false;
    fillTarget_ = 0;
    page_ = 0;
    fifo_.clear();
    sendQueue_.clear();
    txWire_.clear();
    rxWire_.clear();
    intStatus_ = 0;
    spurious_ = false;
    loseNextByte_ = false;
    lengthOverride_ = -1;
}

void Card::UpdateRatesLocked(ModuleActions* actions) {
    const uint8_t code = lineCtrl_ & kLineRateMask;
    if (IsTervaloLocked()) {
        // The latch is transparent while bit 4 is set and holds while clear.
        if ((lineCtrl_ & kLineLatch) != 0 && kTervaloRates[code] != latchedRate_) {
            latchedRate_ = kTervaloRates[code];
            actions->latchRate = latchedRate_;
            latchInFlight_ = latchedRate_;
        }
        cardRate_ = latchedRate_;
    } else {
        cardRate_ = kEricssonRates[code];
    }
}

bool Card::RatesDifferLocked() const {
    if (module_ == nullptr) return false;
    // While the card is passing its latched rate on, the module follows it.
    const uint32_t moduleRate = latchInFlight_ != 0 ? latchInFlight_ : module_->Rate();
    return cardRate_ != moduleRate;
}

bool Card::ReceiveAllowedLocked() const {
    return present_ && !inReset_ && !silenced_ && (lineCtrl_ & kLineRtsOff) == 0 && module_ != nullptr;
}

bool Card::SendAllowedLocked() const {
    return present_ && !inReset_ && module_ != nullptr && ((aux_ & kAuxCtsIgnored) != 0 || module_->ClearToSend());
}

Card::Clock::duration Card::ByteTimeLocked() const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(10'000'000'000LL / cardRate_));
}

}  // namespace sim
