// The card's serial link to its Bluetooth module, run by one thread per
// card.
//
// Paced, a byte takes 10 bit times at the card's rate on the wire. The
// thread sleeps until the next moment that matters and then moves every byte
// due, in model time: a byte that arrives at the card takes its arrival
// time, so hand-over by the idle time-out and the order of events come out
// as on the wire even when the thread woke late. Moments the driver or the
// module sees are woken for exactly: a send buffer leaving, the last byte of
// what the card had to send reaching the module, a receive buffer filling,
// the idle time-out, a byte that finds the card full, and the end of each
// batch of the module's bytes. Other byte moves to the module are batched.
//
// The module's bytes already on their way (kOnTheWay character times ahead)
// are taken from it at once; so the link knows the module has fallen silent
// before its idle time-out is due, and RTS off stops the module after those
// bytes, as a module's transmitter does, not at once.
//
// When both receive buffers and the FIFO are full, a byte is lost only once
// the driver has had as much real time since the hand-over of the buffer it
// must release as the wire gave it, plus that hand-over's lateness and the
// interrupt's dispatch wait since (sim/card_overruns.cpp), so a late link
// thread never costs the driver a byte. A hand-over made in a pass counts
// from the moment the pass lets go of the card's lock (until then the
// driver can see nothing of it, however long the pass is held up), and the
// link's holds of the lock while a service call waits for it are excused
// too.
//
// With the stop level set (AUX_CTRL bit 1), a nearly full card turns RTS off
// by itself: the module stops after the bytes already on their way, which
// the FIFO still has room for.
//
// Unpaced, bytes move as fast as the threads go; the card takes from the
// module only what it has room for (nothing is lost for want of time) and
// hands a partly filled buffer over as soon as the module has nothing more.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/constants.h"
#include "platform/platform.h"
#include "sim/card.h"

namespace sim {

namespace {

using Clock = ModelClock;

constexpr auto kMaxLag = Card::kMaxLinkLag;
// Plain byte moves wait at least this long after the last pass.
constexpr auto kQuantum = std::chrono::microseconds(500);
// How often a send held off by the module's CTS looks again.
constexpr auto kCtsPoll = std::chrono::milliseconds(1);
// A look at a module that did not wake the card (it should).
constexpr auto kModulePoll = std::chrono::milliseconds(50);
constexpr size_t kMaxTake = 64;
// How often a full card looks again while its interrupt waits for dispatch.
constexpr auto kDispatchLook = std::chrono::microseconds(100);
constexpr int kIdleCharacters = 4;
// The module's bytes that are on their way: those due to start within this
// many character times. RTS off does not hold them back.
constexpr int kOnTheWay = 8;
constexpr uint8_t kReceiveCapacity = 31;

void AtMost(Clock::time_point& slot, Clock::time_point t) {
    if (t < slot) slot = t;
}

bool LogHolds() {
    static const bool log = std::getenv("BTCARD_LINK_HOLDS") != nullptr;
    return log;
}

// With BTCARD_LINK_HOLDS, each hold from 256 us (the link thread's own):
// when it ended, its length, the thread's run time and switches in it, and
// what it did (overruns recorded, hand-overs, a look at the dispatch wait).
struct LongHold {
    uint64_t atUs;
    double us;
    double cpuUs;
    uint64_t voluntary;
    uint64_t involuntary;
    uint64_t overruns;
    uint64_t handOvers;
    bool dispatchLook;
};
thread_local std::vector<LongHold> longHoldLog;
thread_local uint64_t holdOverruns = 0;
thread_local uint64_t holdHandOvers = 0;
thread_local Clock::time_point holdDispatchLook{};

}  // namespace

void Card::LinkThread() {
    plat::host::NameCurrentThread("card-link");
    linkThread_.store(plat::host::CurrentThreadId(), std::memory_order_relaxed);
    // The link is the card's hardware: it keeps its pace whatever else the
    // host runs, and it never spins (it sleeps until its next due moment).
    RaiseToTimeCritical(ThreadRole::Hardware);
    UniqueLock lock(mutex_);
    LinkHolds();
    while (!stop_) {
        if (linkStalledUntil_ > Clock::now()) {
            // Kept off (StallLink): register writes wake nothing meanwhile.
            const Clock::time_point until = linkStalledUntil_;
            LinkBeforeWait(lock);
            linkWake_.wait_until(lock, until, [this, until] { return stop_ || Clock::now() >= until; });
            LinkHolds();
            continue;
        }
        wakePending_ = false;
        if (paced_) {
            const Clock::time_point next = RunPacedLocked(lock);
            if (stop_ || wakePending_) continue;
            if (next <= Clock::now()) {
                // Due again at once: the lock is let go between the passes
                // all the same, so a register access waiting for it gets in
                // (a loss held back while the service waits for the lock
                // moves on only once the service has it).
                LinkBeforeWait(lock);
                LinkHolds();
                continue;
            }
            LinkBeforeWait(lock);
            if (next == Clock::time_point::max()) {
                linkWake_.wait(lock, [this] { return stop_ || wakePending_; });
            } else {
                linkWake_.wait_until(lock, next, [this] { return stop_ || wakePending_; });
            }
            LinkHolds();
        } else {
            if (passRunning_) {
                // A register write is moving the bytes (moveOnAccess): look
                // again once it is done.
                linkAwaitsPass_ = true;
                LinkBeforeWait(lock);
                linkWake_.wait(lock, [this] { return stop_ || !passRunning_; });
                LinkHolds();
                linkAwaitsPass_ = false;
                continue;
            }
            passRunning_ = true;
            const bool moved = RunUnpacedLocked(lock);
            passRunning_ = false;
            if (stop_ || wakePending_ || moved) continue;
            const auto poll = sendQueue_.empty() ? std::chrono::duration_cast<Clock::duration>(kModulePoll)
                                                 : std::chrono::duration_cast<Clock::duration>(kCtsPoll);
            LinkBeforeWait(lock);
            linkWake_.wait_for(lock, poll, [this] { return stop_ || wakePending_; });
            LinkHolds();
        }
    }
    LinkLetsGo(lock, true);
    if (std::getenv("BTCARD_LINK_HOLDS") != nullptr) {
        std::fprintf(stderr, "card-link %llu: the link's holds of the card's lock %s\n",
                     static_cast<unsigned long long>(linkThread_.load(std::memory_order_relaxed)),
                     linkHolds_.Describe().c_str());
        std::fprintf(stderr, "card-link %llu: register accesses' waits for it %s; of which behind the link %s\n",
                     static_cast<unsigned long long>(linkThread_.load(std::memory_order_relaxed)),
                     accessWaits_.Describe().c_str(), accessWaitsBehindLink_.Describe().c_str());
        for (const LongHold& h : longHoldLog) {
            std::fprintf(stderr,
                         "card-link: hold %.0f us ending at %llu: ran %.0f, switches %llu/%llu, overruns %llu, "
                         "hand-overs %llu%s\n",
                         h.us, static_cast<unsigned long long>(h.atUs), h.cpuUs,
                         static_cast<unsigned long long>(h.voluntary), static_cast<unsigned long long>(h.involuntary),
                         static_cast<unsigned long long>(h.overruns), static_cast<unsigned long long>(h.handOvers),
                         h.dispatchLook ? ", looked at the dispatch wait" : "");
        }
        const char* const kinds[4] = {"ran", "blocked", "preempted", "host"};
        for (int i = 0; i < 4; ++i) {
            const LongHolds& h = longHolds_[i];
            std::fprintf(stderr, "card-link %llu: holds from 128 us, %s: %llu, longest %.0f us (cpu %.0f) at %llu\n",
                         static_cast<unsigned long long>(linkThread_.load(std::memory_order_relaxed)), kinds[i],
                         static_cast<unsigned long long>(h.count),
                         std::chrono::duration<double, std::micro>(h.longest).count(),
                         std::chrono::duration<double, std::micro>(h.longestCpu).count(),
                         static_cast<unsigned long long>(h.longestAtUs));
        }
    }
}

void Card::LinkHolds() {
    deferWakes_ = true;
    linkHoldBegan_ = Clock::now();
    modelHeld_.Begins(linkHoldBegan_);
    if (LogHolds()) {
        linkHoldTimes_ = CurrentThreadTimes();
        holdOverruns = counters_.overruns;
        holdHandOvers = counters_.handOvers;
        holdDispatchLook = dispatchNote_.at;
    }
}

void Card::LinkLetsGo(UniqueLock& lock, bool wake) {
    const bool link = deferWakes_;
    const bool line = wake && lineWakeOwed_;
    const bool changed = wake && changedOwed_;
    deferWakes_ = false;
    if (wake) lineWakeOwed_ = changedOwed_ = false;
    if (link) {
        ShowHandOversLocked();
        const Clock::time_point now = Clock::now();
        modelHeld_.Ends(now);
        const Clock::duration held = now - linkHoldBegan_;
        linkHolds_.Add(held, WallMicroseconds(now));
        if (LogHolds() && held >= std::chrono::microseconds(128)) {
            const plat::host::ThreadTimes times = CurrentThreadTimes();
            if (times.known && linkHoldTimes_.known) {
                const Clock::duration cpu = std::chrono::nanoseconds(times.cpuNanoseconds -
                                                                     linkHoldTimes_.cpuNanoseconds);
                const int kind = cpu * 2 >= held                                                   ? 0
                                 : times.voluntarySwitches != linkHoldTimes_.voluntarySwitches     ? 1
                                 : times.involuntarySwitches != linkHoldTimes_.involuntarySwitches ? 2
                                                                                                   : 3;
                if (held >= std::chrono::microseconds(256) && longHoldLog.size() < 200) {
                    longHoldLog.push_back(
                        LongHold{WallMicroseconds(now), std::chrono::duration<double, std::micro>(held).count(),
                                 std::chrono::duration<double, std::micro>(cpu).count(),
                                 times.voluntarySwitches - linkHoldTimes_.voluntarySwitches,
                                 times.involuntarySwitches - linkHoldTimes_.involuntarySwitches,
                                 counters_.overruns - holdOverruns, counters_.handOvers - holdHandOvers,
                                 dispatchNote_.at != holdDispatchLook});
                }
                LongHolds& h = longHolds_[kind];
                h.count += 1;
                if (held > h.longest) {
                    h.longest = held;
                    h.longestCpu = cpu;
                    h.longestAtUs = WallMicroseconds(now);
                }
            }
        }
    }
    lock.unlock();
    // The state these wakes are for was published under the lock.
    if (line) interruptLine_->Wake();
    if (changed) changed_.notify_all();
}

void Card::LinkBeforeWait(UniqueLock& lock) {
    LinkLetsGo(lock, true);
    lock.lock();
}

Clock::time_point Card::RunPacedLocked(UniqueLock& lock) {
    // A removal under way stops the wire at its moment, however late this
    // pass comes: nothing later starts, arrives or is handed over.
    const Clock::time_point removedAt{Clock::duration(removedAt_.load())};
    const Clock::time_point now = std::min(Clock::now(), removedAt);
    const Clock::duration byteTime = ByteTimeLocked();
    Clock::time_point exact = Clock::time_point::max();    // woken for exactly
    Clock::time_point batched = Clock::time_point::max();  // woken for within a quantum

    // Card to module: start every byte whose time has come. A buffer has
    // left the card when its last byte went into the transmitter.
    if (present_ && !inReset_) {
        const bool garbleNow = RatesDifferLocked();
        while (!sendQueue_.empty()) {
            const int slot = sendQueue_.front();
            SendBuffer& b = tx_[slot];
            if (b.sent == b.sendLength) {
                sendQueue_.pop_front();
                CompleteSendLocked(slot);
                continue;
            }
            if (!SendAllowedLocked()) {
                txHeldAt_ = now;
                AtMost(batched, now + kCtsPoll);
                break;
            }
            // A byte goes out when it can: its buffer commanded, the line
            // free, the send not held off. A late pass pauses the line (the
            // byte starts at most kMaxLag before the pass), unless the
            // card's rate changed since the byte's due start: the UART sent
            // it at the rate in force then, so it takes its due time, and a
            // byte the change cut is garbled as on the wire.
            Clock::time_point start = std::max({txLineFree_, b.commanded, txHeldAt_});
            if (start + kMaxLag < now && !RateChangedDuringLocked(start, now)) start = now - kMaxLag;
            if (start > now) {
                // The buffer leaves when its last byte starts: a moment the driver sees.
                AtMost(batched, start);
                AtMost(exact, start + static_cast<int>(b.sendLength - b.sent - 1) * byteTime);
                break;
            }
            uint8_t byte = b.data[b.sent++];
            const bool garble = RatesDifferedAtLocked(start, garbleNow);
            if (garble) {
                byte = GarbleByte(byte);
                counters_.garbledToModule += 1;
            }
            txLineFree_ = start + ByteTimeAtLocked(start);
            txWire_.push_back(WireByte{byte, txLineFree_, start, garble});
            if (b.sent == b.sendLength) {
                sendQueue_.pop_front();
                CompleteSendLocked(slot);
            }
        }
    }
    std::vector<uint8_t> out;
    Clock::time_point outTime{};
    Clock::time_point outLast{};
    while (!txWire_.empty() && txWire_.front().end <= now) {
        if (out.empty()) outTime = txWire_.front().end;
        outLast = txWire_.front().end;
        out.push_back(JudgeOnArrivalLocked(txWire_.front(), &counters_.garbledToModule));
        txWire_.pop_front();
    }
    if (!txWire_.empty()) {
        // The last byte of what the card had to send reaches the module at its
        // time: the module answers from then.
        AtMost(sendQueue_.empty() ? exact : batched, sendQueue_.empty() ? txWire_.back().end : txWire_.front().end);
    }
    counters_.bytesToModule += out.size();

    // The bytes the module has begun to send by now. While arrivals wait
    // for room, the module's bytes wait on the wire behind them.
    size_t wanted = 0;
    Clock::time_point firstStart{};
    const bool blocked = DestinationFullLocked() && !rxWire_.empty() && rxWire_.front().end <= now;
    // The stop level: RTS off while the card is nearly full; on again, the
    // module starts afresh (it sent nothing meanwhile).
    const bool held = StopLevelHoldsLocked();
    if (held && !heldAtStopLevel_) counters_.stopLevelHolds += 1;
    if (!held && heldAtStopLevel_) rtsOnSince_ = std::max(rtsOnSince_, now);
    heldAtStopLevel_ = held;
    if (ReceiveAllowedLocked() && !blocked && !held && removedAt == Clock::time_point::max()) {
        if (moduleMayHaveBytes_ || !lastTakeFailed_) {
            // A module that had nothing starts now, or where it heard what
            // it answers.
            const Clock::time_point from = answerFrom_ != Clock::time_point{} ? answerFrom_ : now;
            Clock::time_point start = lastTakeFailed_ ? std::max(from, rxLineFree_) : rxLineFree_;
            start = std::max(start, rtsOnSince_);
            if (start + kMaxLag < now) start = now - kMaxLag;
            const Clock::time_point horizon = now + kOnTheWay * byteTime;
            if (start <= horizon) {
                wanted = std::min<size_t>(kMaxTake, static_cast<size_t>((horizon - start) / byteTime) + 1);
                // The stop level is kept on the wire's clock: a link thread
                // that looks late takes no more than the room the module's
                // bytes would have found when RTS went off.
                if (StopLevelSetLocked()) wanted = std::min(wanted, RoomLocked());
                firstStart = start;
            } else {
                AtMost(exact, start - kOnTheWay * byteTime);
            }
        } else {
            AtMost(batched, now + kModulePoll);
        }
    }
    UpdateInterruptLocked();
    Changed();

    uint8_t in[kMaxTake];
    const uint64_t generation = generation_;
    const uint64_t wakes = wakeCount_;
    size_t taken = 0;
    // The rates as they stand while the module sends this batch: a module
    // that switches its rate after the last byte of an answer has sent that
    // answer at its old rate.
    const bool garble = RatesDifferLocked();
    if (wanted > 0) answerFrom_ = Clock::time_point{};
    if (!out.empty() || wanted > 0 || !tapToCard_.empty()) {
        taken = ExchangeWithModule(lock, out, outTime, in, wanted);
        // Woken by what it just heard: its answer may start from the last byte's arrival.
        if (!out.empty() && wakeCount_ != wakes && taken == 0) answerFrom_ = outLast;
    }
    if (stop_) return Clock::time_point::max();
    if (wanted > 0 && generation == generation_) {
        if (taken < wanted) {
            lastTakeFailed_ = true;
            if (wakeCount_ == wakes) moduleMayHaveBytes_ = false;
        } else {
            lastTakeFailed_ = false;
        }
        counters_.bytesFromModule += taken;
        Clock::time_point start = firstStart;
        for (size_t i = 0; i < taken; ++i) {
            uint8_t byte = in[i];
            const bool garbled = RatesDifferedAtLocked(start, garble);
            if (garbled) {
                byte = GarbleByte(byte);
                counters_.garbledFromModule += 1;
            }
            rxLineFree_ = start + ByteTimeAtLocked(start);
            rxWire_.push_back(WireByte{byte, rxLineFree_, start, garbled});
            start = rxLineFree_;
        }
    }

    // Module to card: the bytes that have arrived by now.
    while (!rxWire_.empty()) {
        const WireByte w = rxWire_.front();
        const ReceiveBuffer& target = rx_[fillTarget_];
        const bool completes = !target.handedOver && fifo_.empty() && target.count + 1 == kReceiveCapacity;
        if (w.end > now) {
            AtMost(completes || DestinationFullLocked() ? exact : batched, w.end);
            break;
        }
        if (DestinationFullLocked()) {
            bool moving = false;
            const Clock::time_point due = LossDeadlineLocked(w.end, &moving);
            if (now < due || moving) {
                // Woken at the moment, or earlier by the release. While the
                // line still waits for Card Services the moment moves on
                // with it: looked at again a step later (the loss is then
                // seen at most that step late), at most up to the allowance.
                if (moving) NoteDispatchHeldLocked();
                AtMost(exact, moving ? std::max(due, now + kDispatchLook) : due);
                break;
            }
        }
        rxWire_.pop_front();
        ArriveLocked(JudgeOnArrivalLocked(w, &counters_.garbledFromModule), w.end);
    }
    // Hand-over by the character time-out, once the module has stopped.
    const bool moduleStopped = lastTakeFailed_ || !ReceiveAllowedLocked();
    // The module fell silent with bytes still on the wire: the time-out after
    // the last of them is a moment the driver sees.
    if (present_ && moduleStopped && !rxWire_.empty()) AtMost(exact, rxWire_.back().end + kIdleCharacters * byteTime);
    {
        const ReceiveBuffer& target = rx_[fillTarget_];
        if (present_ && moduleStopped && !target.handedOver && target.count > 0) {
            const Clock::time_point deadline = lastRxByte_ + kIdleCharacters * byteTime;
            if (rxWire_.empty() || rxWire_.front().end > deadline) {
                if (now >= deadline) {
                    HandOverLocked(fillTarget_, deadline);
                    counters_.idleHandOvers += 1;
                } else {
                    AtMost(exact, deadline);
                }
            }
        }
    }
    // The byte that fills the buffer being filled is a moment the driver sees.
    {
        const ReceiveBuffer& target = rx_[fillTarget_];
        if (!target.handedOver && fifo_.empty()) {
            const size_t need = kReceiveCapacity - target.count;
            if (need <= rxWire_.size()) {
                AtMost(exact, rxWire_[need - 1].end);
            } else if (!lastTakeFailed_ && ReceiveAllowedLocked()) {
                AtMost(exact, rxLineFree_ + static_cast<int>(need - rxWire_.size()) * byteTime);
            }
        }
    }
    // The end of the module's batch: looked at while the idle time-out after
    // its last byte is still ahead, so that silence is seen in time.
    // (A card that cannot take is woken by the release or the module.)
    if (wanted > 0 && taken == wanted && ReceiveAllowedLocked()) {
        AtMost(exact, std::max(now, rxLineFree_ + (kIdleCharacters - 1) * byteTime));
    }
    UpdateInterruptLocked();
    Changed();
    // Arrivals go to the tap at once.
    if (!tapToCard_.empty()) ExchangeWithModule(lock, {}, now, nullptr, 0);

    // A card being removed waits for the removal (it wakes the link).
    if (removedAt != Clock::time_point::max()) return Clock::time_point::max();
    Clock::time_point next = exact;
    if (batched != Clock::time_point::max()) next = std::min(next, std::max(batched, now + kQuantum));
    return next;
}

void Card::MoveOnAccessLocked(UniqueLock& lock) {
    if (stop_ || !wakePending_) return;
    if (paced_ || passRunning_) {
        // A paced link moves its bytes in time; a link thread in a pass
        // looks again by itself.
        if (paced_) linkWake_.notify_one();
        return;
    }
    constexpr int kPassesAtMost = 8;  // then the link thread goes on
    passRunning_ = true;
    quietKicks_ += 1;  // what the module answers meanwhile is moved here too
    bool moved = true;
    for (int pass = 0; pass < kPassesAtMost && (moved || wakePending_) && !stop_; ++pass) {
        wakePending_ = false;
        moved = RunUnpacedLocked(lock);
    }
    quietKicks_ -= 1;
    passRunning_ = false;
    if (moved) wakePending_ = true;
    if (wakePending_ || linkAwaitsPass_) linkWake_.notify_one();
}

bool Card::RunUnpacedLocked(UniqueLock& lock) {
    // Kept from pass to pass: an unpaced link makes a pass per buffer, and
    // a fresh vector each time would be most of what the link allocates.
    std::vector<uint8_t>& out = unpacedOut_;
    out.clear();
    if (present_ && !inReset_) {
        const bool garbleNow = RatesDifferLocked();
        const Clock::time_point now = Clock::now();
        while (!sendQueue_.empty()) {
            const int slot = sendQueue_.front();
            SendBuffer& b = tx_[slot];
            if (b.sent < b.sendLength && !SendAllowedLocked()) {
                txHeldAt_ = now;
                break;
            }
            // The bytes take no time here, but each is judged for rate over
            // the 10 bit times it would have had from the moment it could
            // start, as paced: a late pass changes nothing, and a rate
            // change that cuts a byte still garbles it.
            Clock::time_point start = std::max({txLineFree_, b.commanded, txHeldAt_});
            while (b.sent < b.sendLength) {
                uint8_t byte = b.data[b.sent++];
                const Clock::time_point end = start + ByteTimeAtLocked(start);
                if (RatesDifferedAtLocked(start, garbleNow) || RateChangedDuringLocked(start, end)) {
                    byte = GarbleByte(byte);
                    counters_.garbledToModule += 1;
                }
                out.push_back(byte);
                start = end;
            }
            // The notional line never runs ahead of the pass.
            txLineFree_ = std::min(start, now);
            sendQueue_.pop_front();
            CompleteSendLocked(slot);
        }
    }
    counters_.bytesToModule += out.size();

    // Take only what the card has room for.
    size_t wanted = 0;
    if (ReceiveAllowedLocked()) {
        DrainFifoLocked();
        const ReceiveBuffer& target = rx_[fillTarget_];
        wanted = target.handedOver ? fifoCapacity_ - fifo_.size() : kReceiveCapacity - target.count;
        wanted = std::min(wanted, kMaxTake);
    }
    UpdateInterruptLocked();
    Changed();
    if (out.empty() && wanted == 0 && tapToCard_.empty()) return false;

    uint8_t in[kMaxTake];
    const uint64_t generation = generation_;
    const uint64_t wakes = wakeCount_;
    const bool receiveGarbled = RatesDifferLocked();  // as the module sends, see RunPacedLocked
    const uint64_t rateChanges = rateChangesMade_;
    const size_t taken = ExchangeWithModule(lock, out, Clock::now(), in, wanted);
    if (stop_) return false;
    if (wanted > 0 && generation == generation_) {
        // The exchange ran without the card's lock: a write that changed the
        // UART's rate meanwhile cut what the module sent, whichever way.
        const bool garble = receiveGarbled || rateChangesMade_ != rateChanges;
        counters_.bytesFromModule += taken;
        const Clock::time_point now = Clock::now();
        for (size_t i = 0; i < taken; ++i) {
            uint8_t byte = in[i];
            if (garble) {
                byte = GarbleByte(byte);
                counters_.garbledFromModule += 1;
            }
            ArriveLocked(byte, now);
        }
        if (taken < wanted) {
            if (wakeCount_ == wakes) moduleMayHaveBytes_ = false;
            // The module has nothing more: the idle time-out is now.
            const ReceiveBuffer& target = rx_[fillTarget_];
            if (present_ && !target.handedOver && target.count > 0) {
                HandOverLocked(fillTarget_, now);
                counters_.idleHandOvers += 1;
            }
        }
    }
    UpdateInterruptLocked();
    Changed();
    if (!tapToCard_.empty()) ExchangeWithModule(lock, {}, Clock::now(), nullptr, 0);
    return !out.empty() || taken > 0;
}

size_t Card::ExchangeWithModule(UniqueLock& lock, const std::vector<uint8_t>& out, Clock::time_point outTime,
                                uint8_t* in, size_t wanted) {
    Module* module = module_.get();
    std::shared_ptr<const LinkTap> tap = tap_;
    std::vector<uint8_t> toCard;
    toCard.swap(tapToCard_);
    const Clock::time_point toCardTime = tapToCardTime_;
    moduleBusy_ += 1;
    const bool link = deferWakes_;
    // The wakes owed wait for the pass's end: woken now, the service would
    // meet the rest of the pass on the card's lock.
    LinkLetsGo(lock, false);

    if (tap && !toCard.empty() && (out.empty() || toCardTime <= outTime)) {
        (*tap)(false, toCard.data(), toCard.size(), WallMicroseconds(toCardTime));
        toCard.clear();
    }
    if (module != nullptr) {
        module->ReceiveRunFromCard(out.data(), out.size());
    }
    if (tap && !out.empty()) (*tap)(true, out.data(), out.size(), WallMicroseconds(outTime));
    if (tap && !toCard.empty()) (*tap)(false, toCard.data(), toCard.size(), WallMicroseconds(toCardTime));
    size_t taken = 0;
    if (module != nullptr) {
        while (taken < wanted && module->TakeByteForCard(&in[taken])) ++taken;
    }

    lock.lock();
    if (link) LinkHolds();
    moduleBusy_ -= 1;
    if (moduleBusy_ == 0) moduleIdle_.notify_all();
    Changed();
    return taken;
}

uint64_t Card::WallMicroseconds(Clock::time_point t) const {
    const auto wall = std::chrono::duration_cast<std::chrono::system_clock::duration>(t.time_since_epoch()) +
                      wallOffset_;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(wall).count());
}

}  // namespace sim
