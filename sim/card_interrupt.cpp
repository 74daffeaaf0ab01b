// The card's interrupt output: asserted while the card is configured, its
// interrupt enable is set and a status bit that interrupts is pending.
#include "sim/card.h"
#include "sim/card_bits.h"

namespace sim {

using namespace card_bits;

void Card::UpdateInterruptLocked() {
    const bool pending = present_ && configured_ && ((intStatus_ & kInterruptingStatus) != 0 || spurious_);
    const bool level = pending && (lineCtrl_ & kLineInterruptEnable) != 0;
    // Pending with the interrupt disabled: the driver's exclusion holds it
    // (or its service, which the line tells apart).
    const bool masked = pending && !level;
    if (masked != lastMasked_) {
        lastMasked_ = masked;
        interruptLine_->SetMasked(masked);
    }
    if (level == lastLevel_) return;
    lastLevel_ = level;
    if (!interruptLine_->SetLeavingWake(level)) return;
    // A link pass wakes Card Services' thread once it lets go of the card's
    // lock, which the service asks for at once.
    if (deferWakes_) {
        lineWakeOwed_ = true;
    } else {
        interruptLine_->Wake();
    }
}

void Card::InjectStatusBits(uint8_t bits) {
    LockGuard guard(mutex_);
    intStatus_ |= bits;
    UpdateInterruptLocked();
    Changed();
}

void Card::RaiseSpuriousInterrupt() {
    LockGuard guard(mutex_);
    spurious_ = true;
    UpdateInterruptLocked();
    Changed();
}

void Card::InjectOverrun() {
    LockGuard guard(mutex_);
    intStatus_ |= kStatusOverrun;
    loseNextByte_ = true;
    UpdateInterruptLocked();
    Changed();
}

}  // namespace sim
