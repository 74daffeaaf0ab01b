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

bool TervaloRunsAt(uint32_t bitsPerSecond) { return bitsPerSecond == 115200 || bitsPerSecond == 921600; }

void Card::WriteLineControlLocked(uint8_t value, ModuleActions* actions) {
    const uint8_t old = lineCtrl_;
    const uint32_t oldRate = cardRate_;
    const bool oldRateValid = uartRateValid_;
    const bool ratesDiffered = RatesDifferLocked();
    lineCtrl_ = value;
    const Clock::time_point now = Clock::now();
    if ((old & kLineRtsOff) != 0 && (value & kLineRtsOff) == 0) rtsOnSince_ = now;
    const bool wasOpen = (old & kLineLatch) != 0;
    const bool open = (value & kLineLatch) != 0;
    // The latch takes a code only once it has stood still under bit 4.
    if (open && (!wasOpen || ((old ^ value) & kLineRateMask) != 0)) latchCodeSince_ = now;
    if (!open && inReset_) latchThroughReset_ = false;
    if (wasOpen && !open && !inReset_) CloseLatchLocked(old & kLineRateMask, now, actions);
    UpdateRatesLocked();
    // The UART's rate changes at this write: bytes on the wire now are cut.
    if (cardRate_ != oldRate || uartRateValid_ != oldRateValid) {
        rateChanges_[rateChangeNext_] = RateChange{now, oldRate, ratesDiffered};
        rateChangeNext_ = (rateChangeNext_ + 1) % kRateChangesKept;
        rateChangesMade_ += 1;
    }
    // The interrupt enable, switched twice per interrupt, is no business of the link.
    if (((old ^ value) & (kLineRateMask | kLineRtsOff | kLineLatch)) != 0) KickLinkLocked();
}

void Card::CloseLatchLocked(uint8_t code, Clock::time_point now, ModuleActions* actions) {
    const bool codeHeld = now - latchCodeSince_ >= kRateLatchHold;
    if (resetLatchFailed_) return;  // no rate until a reset done right
    if (awaitingResetLatch_) {
        // The first close after a reset gives the UART its rate, on both cards.
        awaitingResetLatch_ = false;
        if (now - resetReleasedAt_ < kResetLatchHold || !codeHeld) {
            violations_->Add(ViolationKind::RateLatchReleasedEarly, reg::LINE_CTRL, lineCtrl_);
            uartRateValid_ = false;
            resetLatchFailed_ = true;
            return;
        }
        if (!IsTervaloLocked()) {
            uartRateValid_ = true;
            return;
        }
    } else if (!IsTervaloLocked()) {
        return;  // outside a reset the Ericsson card follows its rate code at once
    } else if (!codeHeld) {
        violations_->Add(ViolationKind::RateLatchReleasedEarly, reg::LINE_CTRL, lineCtrl_);
        uartRateValid_ = false;
        return;
    }
    const uint32_t rate = kTervaloRates[code];
    if (!TervaloRunsAt(rate)) {
        violations_->Add(ViolationKind::UnsupportedRate, reg::LINE_CTRL, lineCtrl_);
        uartRateValid_ = false;
        return;
    }
    uartRateValid_ = true;
    if (rate != latchedRate_) {
        latchedRate_ = rate;
        actions->latchRate = rate;
        latchInFlight_ = rate;
    }
}

void Card::WriteAuxControlLocked(uint8_t value, ModuleActions* actions) {
    if (((aux_ ^ value) & (kAuxReset | kAuxCtsIgnored | kAuxRtsStopLevel)) != 0) KickLinkLocked();
    aux_ = value;
    const Clock::time_point now = Clock::now();
    if ((value & kAuxReset) != 0 && !inReset_) {
        EnterResetLocked();
        resetAssertedAt_ = now;
        latchThroughReset_ = (lineCtrl_ & kLineLatch) != 0;
        actions->reset = 1;
    } else if ((value & kAuxReset) == 0 && inReset_) {
        inReset_ = false;
        generation_ += 1;
        txLineFree_ = rxLineFree_ = lastRxByte_ = now;
        lastTakeFailed_ = true;
        resetReleasedAt_ = now;
        // A pulse too short does not reset the module: it stays in reset,
        // deaf and silent, until a reset held long enough.
        moduleHeld_ = now - resetAssertedAt_ < kMinResetPulse;
        if (moduleHeld_) {
            violations_->Add(ViolationKind::ResetPulseTooShort, reg::AUX_CTRL, value);
        } else {
            actions->reset = 0;
        }
        // Out of reset the UART has no rate until the latch, held across
        // the release, closes after its hold time.
        uartRateValid_ = false;
        awaitingResetLatch_ = latchThroughReset_ && (lineCtrl_ & kLineLatch) != 0;
        resetLatchFailed_ = !awaitingResetLatch_;
        if (!awaitingResetLatch_) {
            violations_->Add(ViolationKind::RateLatchNotHeldThroughReset, reg::AUX_CTRL, value);
        }
    }
}

void Card::EnterResetLocked() {
    inReset_ = true;
    generation_ += 1;
    // Both receive buffers stay with the host until it releases them
    // (BUF_CTRL 12): bytes that come before wait in the FIFO or are lost.
    for (ReceiveBuffer& b : rx_) {
        b.handedOver = true;
        b.count = 0;
        b.lengthByte = 0;
    }
    for (SendBuffer& b : tx_) b.busy = false;
    fillTarget_ = 0;
    page_ = -1;
    fifo_.clear();
    sendQueue_.clear();
    txWire_.clear();
    rxWire_.clear();
    intStatus_ = 0;
    spurious_ = false;
    loseNextByte_ = false;
    lengthOverride_ = -1;
    initialised_ = false;
}

void Card::UpdateRatesLocked() {
    cardRate_ = IsTervaloLocked() ? latchedRate_ : kEricssonRates[lineCtrl_ & kLineRateMask];
}

bool Card::RatesDifferLocked() const {
    if (module_ == nullptr) return false;
    if (!uartRateValid_) return true;
    // While the card is passing its latched rate on, the module follows it.
    const uint32_t moduleRate = latchInFlight_ != 0 ? latchInFlight_ : module_->Rate();
    return cardRate_ != moduleRate;
}

bool Card::RateChangedDuringLocked(Clock::time_point start, Clock::time_point end) const {
    for (const RateChange& change : rateChanges_) {
        if (start < change.at && change.at < end) return true;
    }
    return false;
}

bool Card::RatesDifferedAtLocked(Clock::time_point t, bool differNow) const {
    const RateChange* first = nullptr;  // the first change after t
    for (const RateChange& change : rateChanges_) {
        if (change.at > t && (first == nullptr || change.at < first->at)) first = &change;
    }
    return first == nullptr ? differNow : first->ratesDifferedBefore;
}

Card::Clock::duration Card::ByteTimeAtLocked(Clock::time_point t) const {
    const RateChange* first = nullptr;  // the first change after t
    for (const RateChange& change : rateChanges_) {
        if (change.at > t && change.rateBefore != 0 && (first == nullptr || change.at < first->at)) first = &change;
    }
    if (first == nullptr) return ByteTimeLocked();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(10'000'000'000LL / first->rateBefore));
}

uint8_t Card::JudgeOnArrivalLocked(const WireByte& w, uint64_t* garbledCount) {
    // A UART whose rate changes during a byte's 10 bit times samples the rest
    // of it at the wrong rate, sending or receiving.
    if (w.garbled || !RateChangedDuringLocked(w.start, w.end)) return w.byte;
    *garbledCount += 1;
    return GarbleByte(w.byte);
}

bool Card::ReceiveAllowedLocked() const {
    return present_ && !inReset_ && initialised_ && !silenced_ &&
           ((lineCtrl_ & kLineRtsOff) == 0 || moduleIgnoresRts_) && module_ != nullptr;
}

bool Card::SendAllowedLocked() const {
    return present_ && !inReset_ && initialised_ && module_ != nullptr &&
           ((aux_ & kAuxCtsIgnored) != 0 || module_->ClearToSend());
}

Card::Clock::duration Card::ByteTimeLocked() const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(10'000'000'000LL / cardRate_));
}

}  // namespace sim
