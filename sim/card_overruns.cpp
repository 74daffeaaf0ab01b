// When a full card loses a byte, and who the loss is laid to.
//
// The driver must release the buffer the card fills next. It has the wire's
// time since that buffer's hand-over, plus what was never its own: how late
// the link handed the buffer over, and the time the interrupt line waited,
// asserted and enabled, for Card Services to call the service (up to
// kDispatchAllowance). Its service calls and any time it kept the card's
// interrupt disabled count against it. Each loss keeps where that time went.
#include <algorithm>
#include <cstdio>

#include "sim/card.h"
#include "sim/card_bits.h"

namespace sim {

namespace {

double Micros(ModelClock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

const char* OverrunCauseName(OverrunCause cause) {
    switch (cause) {
        case OverrunCause::Injected: return "injected";
        case OverrunCause::Dispatch: return "dispatch";
        case OverrunCause::Service: return "service";
        case OverrunCause::Blocked: return "service blocked";
        case OverrunCause::Preempted: return "service preempted";
        case OverrunCause::Host: return "host";
        case OverrunCause::Exclusion: return "exclusion";
        case OverrunCause::Driver: return "driver";
    }
    return "?";
}

std::string DescribeOverrun(const OverrunRecord& r) {
    char text[400];
    std::snprintf(text, sizeof text,
                  "%s, buffer %c, %llu B: available %.0f us (link %.0f, dispatch %.0f of which %.0f excused, "
                  "service %.0f, cpu %.0f, longest call %.0f, switches %llu/%llu, exclusion %.0f, other %.0f; "
                  "status 0x%02x, interrupt %s%s)",
                  OverrunCauseName(r.cause), r.buffer == 0 ? 'A' : 'B', static_cast<unsigned long long>(r.bytes),
                  r.availableUs, r.linkLagUs, r.dispatchUs, r.dispatchExcusedUs, r.serviceUs, r.serviceCpuUs,
                  r.longestCallUs, static_cast<unsigned long long>(r.voluntarySwitches),
                  static_cast<unsigned long long>(r.involuntarySwitches), r.exclusionUs, r.otherUs, r.intStatus,
                  r.interruptEnabled ? "enabled" : "disabled", r.inCall ? ", in a call" : "");
    return text;
}

void Card::NoteHandOverLocked(int slot, Clock::duration lag) {
    HandOverNote& note = handOver_[slot];
    note.at = Clock::now();
    note.lag = lag;
    note.service = interruptLine_->Account();
}

Card::Clock::time_point Card::LossDeadlineLocked(Clock::time_point arrival, bool* moving) const {
    const HandOverNote& note = handOver_[fillTarget_];
    const ServiceAccount account = interruptLine_->Account();
    const Clock::duration dispatch = account.dispatchWait - note.service.dispatchWait;
    if (moving != nullptr) *moving = account.waiting && dispatch < kDispatchAllowance;
    return arrival + note.lag + std::min<Clock::duration>(dispatch, kDispatchAllowance);
}

void Card::RecordLossLocked(Clock::time_point arrival, bool injected) {
    counters_.bytesLost += 1;
    const int buffer = fillTarget_;
    const HandOverNote& note = handOver_[buffer];
    if (!overruns_.empty() && buffer == lastLossBuffer_ && note.at == lastLossHandOver_) {
        overruns_.back().bytes += 1;
        return;
    }
    counters_.overruns += 1;
    lastLossBuffer_ = buffer;
    lastLossHandOver_ = note.at;

    const Clock::time_point now = Clock::now();
    const ServiceAccount account = interruptLine_->Account();
    OverrunRecord r;
    r.atMicroseconds = WallMicroseconds(now);
    r.bytes = 1;
    r.buffer = buffer;
    const Clock::duration available = now - note.at;
    const Clock::duration dispatch = account.dispatchWait - note.service.dispatchWait;
    const Clock::duration excused = std::min<Clock::duration>(dispatch, kDispatchAllowance);
    const Clock::duration service = account.inService - note.service.inService;
    const Clock::duration cpu = account.serviceCpu - note.service.serviceCpu;
    const Clock::duration exclusion = account.exclusion - note.service.exclusion;
    const Clock::duration other = std::max(Clock::duration{}, available - dispatch - service - exclusion);
    r.availableUs = Micros(available);
    r.linkLagUs = Micros(note.lag);
    r.dispatchUs = Micros(dispatch);
    r.dispatchExcusedUs = Micros(excused);
    r.serviceUs = Micros(service);
    r.serviceCpuUs = Micros(cpu);
    r.longestCallUs = account.longestCall > note.service.longestCall ? Micros(account.longestCall) : 0;
    r.voluntarySwitches = account.voluntarySwitches - note.service.voluntarySwitches;
    r.involuntarySwitches = account.involuntarySwitches - note.service.involuntarySwitches;
    r.exclusionUs = Micros(exclusion);
    r.otherUs = Micros(other);
    const Clock::time_point due = LossDeadlineLocked(arrival);
    r.linkLateUs = now > due ? Micros(now - due) : 0;
    r.intStatus = intStatus_;
    r.interruptEnabled = (lineCtrl_ & card_bits::kLineInterruptEnable) != 0;
    r.inCall = account.inCall;

    // The largest share the driver is answerable for; the rest when none
    // is larger.
    const Clock::duration beyond = dispatch - excused;
    OverrunCause cause = OverrunCause::Driver;
    Clock::duration most = other;
    if (beyond > most) {
        most = beyond;
        cause = OverrunCause::Dispatch;
    }
    if (service > most) {
        most = service;
        const Clock::duration idle = service - cpu;
        if (!account.threadTimesKnown || account.inCall) {
            // A call still under way has not told its own times yet.
            cause = OverrunCause::Service;
        } else if (r.voluntarySwitches > 0 && idle > cpu) {
            cause = OverrunCause::Blocked;
        } else if (r.involuntarySwitches > 0 && idle > cpu) {
            cause = OverrunCause::Preempted;
        } else if (idle > cpu) {
            cause = OverrunCause::Host;
        } else {
            cause = OverrunCause::Service;
        }
    }
    if (exclusion > most) cause = OverrunCause::Exclusion;
    r.cause = injected ? OverrunCause::Injected : cause;
    overruns_.push_back(r);
    if (overruns_.size() > kOverrunsKept) overruns_.pop_front();
}

std::vector<OverrunRecord> Card::Overruns() const {
    LockGuard guard(mutex_);
    return std::vector<OverrunRecord>(overruns_.begin(), overruns_.end());
}

bool Card::StopLevelSetLocked() const {
    return (aux_ & card_bits::kAuxRtsStopLevel) != 0 && !moduleIgnoresRts_;
}

bool Card::StopLevelHoldsLocked() const {
    if (!StopLevelSetLocked()) return false;
    return rx_[fillTarget_].handedOver && fifo_.size() + card_bits::kStopLevelRoom >= fifoCapacity_;
}

}  // namespace sim
