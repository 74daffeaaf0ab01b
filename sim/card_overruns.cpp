// When a full card loses a byte, and who the loss is laid to.
//
// The driver must release the buffer the card fills next. It has the wire's
// time since that buffer's hand-over, plus what was never its own: how late
// the link let it see the buffer handed over (the pass's lateness, and its
// hold of the card's lock after the hand-over), the time the interrupt line
// waited, asserted and enabled, for Card Services to call the service (up
// to kDispatchAllowance), and the link thread's holds of the card's lock
// while a service call waited for it. Its service calls and any time it
// kept the card's interrupt disabled count against it. Each loss keeps
// where that time went.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/card.h"
#include "sim/card_bits.h"

namespace sim {

namespace {

double Micros(ModelClock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

uint64_t Grown(uint64_t now, uint64_t before) { return now > before ? now - before : 0; }

// The largest share so far and whom it is laid to.
struct Largest {
    std::chrono::steady_clock::duration most;
    OverrunCause cause;
    bool Consider(std::chrono::steady_clock::duration share, OverrunCause to) {
        if (share <= most) return false;
        most = share;
        cause = to;
        return true;
    }
};

// A thread of this process's name as the kernel shows it ("" if gone).
void ThreadName(uint64_t thread, char (&name)[16]) {
    name[0] = '\0';
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%llu/comm", static_cast<unsigned long long>(thread));
    if (FILE* comm = std::fopen(path, "r")) {
        if (std::fgets(name, sizeof name, comm) != nullptr) name[std::strcspn(name, "\n")] = '\0';
        std::fclose(comm);
    }
}

// The other threads of this process runnable on `processor` now; the first
// one's name into `name`.
unsigned OursRunnableOn(int processor, uint64_t except, char (&name)[16]) {
    unsigned count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent* entry = readdir(tasks)) {
        const uint64_t thread = std::strtoull(entry->d_name, nullptr, 10);
        if (thread == 0 || thread == except || thread == plat::host::CurrentThreadId()) continue;
        const plat::host::SchedulerView view = plat::host::ThreadSchedulerView(thread);
        if (!view.known || view.state != 'R' || view.processor != processor) continue;
        if (count++ == 0) ThreadName(thread, name);
    }
    closedir(tasks);
    return count;
}

}  // namespace

const char* OverrunCauseName(OverrunCause cause) {
    switch (cause) {
        case OverrunCause::Injected:
            return "injected";
        case OverrunCause::Dispatch:
            return "dispatch";
        case OverrunCause::Service:
            return "service";
        case OverrunCause::Blocked:
            return "service blocked";
        case OverrunCause::Preempted:
            return "service preempted";
        case OverrunCause::Host:
            return "host";
        case OverrunCause::Exclusion:
            return "exclusion";
        case OverrunCause::Driver:
            return "driver";
        case OverrunCause::Kernel:
            return "kernel";
        case OverrunCause::Link:
            return "link";
    }
    return "?";
}

std::string DescribeOverrun(const OverrunRecord& r) {
    char text[1000];
    std::snprintf(text, sizeof text,
                  "%s, buffer %c, %llu B: available %.0f us (link %.0f, dispatch %.0f of which %.0f excused, "
                  "service %.0f, cpu %.0f, longest call %.0f, switches %llu/%llu, exclusion %.0f, other %.0f; "
                  "status 0x%02x, interrupt %s%s)",
                  OverrunCauseName(r.cause), r.buffer == 0 ? 'A' : 'B', static_cast<unsigned long long>(r.bytes),
                  r.availableUs, r.linkLagUs, r.dispatchUs, r.dispatchExcusedUs, r.serviceUs, r.serviceCpuUs,
                  r.longestCallUs, static_cast<unsigned long long>(r.voluntarySwitches),
                  static_cast<unsigned long long>(r.involuntarySwitches), r.exclusionUs, r.otherUs, r.intStatus,
                  r.interruptEnabled ? "enabled" : "disabled", r.inCall ? ", in a call" : "");
    std::string line = text;
    if (r.serviceUs > 0) {
        std::snprintf(text, sizeof text,
                      "; service: ran %.0f, blocked %.0f, preempted %.0f, host held %.0f, waited for the model %.0f",
                      r.serviceCpuUs, r.serviceBlockedUs, r.servicePreemptedUs, r.serviceHeldUs, r.serviceLinkWaitUs);
        line += text;
    }
    if (r.serviceLockWaitUs > 0) {
        std::snprintf(text, sizeof text, "; waited %.0f us for the card's lock", r.serviceLockWaitUs);
        line += text;
        if (r.lockHolder != 0) {
            std::snprintf(text, sizeof text, ", last held by thread %llu (%s)",
                          static_cast<unsigned long long>(r.lockHolder), r.lockHolderName);
            line += text;
        }
    }
    if (r.callerThread != 0) {
        std::snprintf(text, sizeof text, "; call under way %.0f us on thread %llu (%c, processor %d), ran %.0f",
                      r.callUs, static_cast<unsigned long long>(r.callerThread), r.callerState, r.callerProcessor,
                      r.callCpuUs);
        line += text;
    }
    for (const OverrunRecord::Waiter& w : r.waiters) {
        if (w.thread == 0) continue;
        std::snprintf(
            text, sizeof text,
            "; waiter %llu over %.0f us: ran %.0f, queued %.0f; switches %llu/%llu, steal %llu so far, now %c "
            "on processor %d with %u of ours runnable there%s%s",
            static_cast<unsigned long long>(w.thread), r.waitersOverUs, w.runUs, w.queuedUs,
            static_cast<unsigned long long>(w.voluntarySwitches),
            static_cast<unsigned long long>(w.involuntarySwitches), static_cast<unsigned long long>(w.stealTicks),
            w.state, w.processor, w.oursRunnableThere, w.oursRunnableThere > 0 ? ", first " : "", w.oursRunnableName);
        line += text;
    }
    std::snprintf(text, sizeof text, "; at %llu us", static_cast<unsigned long long>(r.atMicroseconds));
    return line + text;
}

void Card::NoteHandOverLocked(int slot, Clock::duration lag) {
    HandOverNote& note = handOver_[slot];
    note.at = Clock::now();
    note.lag = lag;
    note.service = LineAccountLocked();
    note.unseen = deferWakes_;
    if (deferWakes_ && holdAfterHandOver_ > Clock::duration::zero()) {
        // The fault: the link thread stopped right after the hand-over,
        // before the pass raises the interrupt or lets go of the lock.
        const Clock::time_point until = note.at + holdAfterHandOver_;
        holdAfterHandOver_ = Clock::duration::zero();
        while (Clock::now() < until) plat::Sleep(1);
    }
}

void Card::ShowHandOversLocked() {
    for (HandOverNote& note : handOver_) {
        if (!note.unseen) continue;
        const Clock::time_point now = Clock::now();
        note.lag += now - note.at;
        note.at = now;
        note.service = LineAccountLocked();
        note.unseen = false;
    }
}

ServiceAccount Card::LineAccountLocked() const {
    ServiceAccount account = interruptLine_->Account();
    if (account.lockWaitUnderWay) {
        const Clock::duration link = modelHeld_.HeldUpTo(Clock::now()) - account.lockWaitLinkAt;
        if (link > Clock::duration::zero()) account.serviceLinkWait += link;
    }
    return account;
}

UniqueLock Card::AccessLock() const {
    UniqueLock lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) return lock;
    const uint64_t holder = HolderOf(mutex_);
    const bool linkHolds = holder != 0 && holder == linkThread_.load(std::memory_order_relaxed);
    const Clock::time_point since = Clock::now();
    interruptLine_->LockWaitBegins(since, holder, modelHeld_.HeldUpTo(since));
    // The link's holds last a few microseconds: a short spin spares the
    // caller a sleep on the lock and the wake after it, which on a busy host
    // cost far more than the hold.
    constexpr auto kSpin = std::chrono::microseconds(50);
    while (!lock.try_lock()) {
        if (Clock::now() - since >= kSpin) {
            lock.lock();
            break;
        }
    }
    const Clock::time_point now = Clock::now();
    interruptLine_->LockWaitEnds(now, modelHeld_.HeldUpTo(now));
    accessWaits_.Add(now - since, WallMicroseconds(now));
    if (linkHolds) accessWaitsBehindLink_.Add(now - since, WallMicroseconds(now));
    return lock;
}

void LockTimes::Add(std::chrono::nanoseconds d, uint64_t atUs) {
    int bucket = 0;
    for (int64_t us = d.count() / 1000; us > 0 && bucket < kBuckets - 1; us >>= 1) ++bucket;
    counts[bucket].fetch_add(1, std::memory_order_relaxed);
    int64_t longest = longestNs.load(std::memory_order_relaxed);
    while (d.count() > longest && !longestNs.compare_exchange_weak(longest, d.count(), std::memory_order_relaxed)) {
    }
    if (d.count() > longest) longestAtUs.store(atUs, std::memory_order_relaxed);
}

std::string LockTimes::Describe() const {
    uint64_t total = 0;
    uint64_t over100 = 0;
    std::string buckets;
    char text[64];
    for (int i = 0; i < kBuckets; ++i) {
        const uint64_t n = counts[i].load(std::memory_order_relaxed);
        total += n;
        if (i >= 8) over100 += n;  // from 128 us
        if (n == 0) continue;
        if (i < kBuckets - 1) {
            std::snprintf(text, sizeof text, " <%d:%llu", 1 << i, static_cast<unsigned long long>(n));
        } else {
            std::snprintf(text, sizeof text, " >=%d:%llu", 1 << (i - 1), static_cast<unsigned long long>(n));
        }
        buckets += text;
    }
    char head[160];
    std::snprintf(head, sizeof head,
                  "%llu, longest %.0f us at %llu, from 128 us %llu; us:", static_cast<unsigned long long>(total),
                  longestNs.load(std::memory_order_relaxed) / 1000.0,
                  static_cast<unsigned long long>(longestAtUs.load(std::memory_order_relaxed)),
                  static_cast<unsigned long long>(over100));
    return head + buckets;
}

void Card::NoteDispatchHeldLocked() {
    const Clock::time_point handOver = handOver_[fillTarget_].at;
    if (dispatchNote_.handOver == handOver) return;
    if (handOver_[fillTarget_].unseen) return;
    const ServiceAccount account = interruptLine_->Account();
    if (!account.waiting) return;  // (the service waits for this pass instead: no time to look now)
    dispatchNote_.handOver = handOver;
    dispatchNote_.at = Clock::now();
    // Cheap figures only: the card's lock is held, and the service may be
    // about to ask for it.
    for (int i = 0; i < 2; ++i) dispatchNote_.waiters[i] = plat::host::ThreadSchedulerView(account.waiters[i], false);
}

Card::Clock::time_point Card::LossDeadlineLocked(Clock::time_point arrival, bool* moving) const {
    const HandOverNote& note = handOver_[fillTarget_];
    if (note.unseen) {
        // The driver has seen nothing yet: the link still holds the lock.
        if (moving != nullptr) *moving = true;
        return arrival + note.lag + (Clock::now() - note.at);
    }
    const ServiceAccount account = LineAccountLocked();
    const Clock::duration dispatch = account.dispatchWait - note.service.dispatchWait;
    // The service's waits for the card's lock while the link held it are
    // the model's too; one under way moves on with the link's hold.
    const Clock::duration linkWait = account.serviceLinkWait - note.service.serviceLinkWait;
    if (moving != nullptr) *moving = (account.waiting && dispatch < kDispatchAllowance) || account.lockWaitUnderWay;
    return arrival + note.lag + std::min<Clock::duration>(dispatch, kDispatchAllowance) + linkWait;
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
    const ServiceAccount account = LineAccountLocked();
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
    const Clock::duration linkWait = std::min(service, account.serviceLinkWait - note.service.serviceLinkWait);
    // The service's time by who was late in it: the ended calls' shares,
    // and the call under way told by its caller's account at the scheduler.
    Clock::duration ran = cpu;
    Clock::duration blocked = account.serviceBlocked - note.service.serviceBlocked;
    Clock::duration preempted = account.servicePreempted - note.service.servicePreempted;
    Clock::duration held = account.serviceHeld - note.service.serviceHeld;
    bool timesKnown = account.threadTimesKnown;
    r.voluntarySwitches = account.voluntarySwitches - note.service.voluntarySwitches;
    r.involuntarySwitches = account.involuntarySwitches - note.service.involuntarySwitches;
    if (account.inCall) {
        const plat::host::SchedulerView caller = plat::host::ThreadSchedulerView(account.caller);
        const plat::host::ThreadTimes& began = account.callerAtCall;
        // The part of the call since the hand-over.
        const Clock::duration part = std::min(account.callSoFar, service);
        if (caller.known && began.known) {
            const Clock::duration callCpu = std::min<Clock::duration>(
                std::chrono::nanoseconds(Grown(caller.runNanoseconds, began.cpuNanoseconds)), account.callSoFar);
            const uint64_t voluntary = Grown(caller.voluntarySwitches, began.voluntarySwitches);
            const uint64_t involuntary = Grown(caller.involuntarySwitches, began.involuntarySwitches);
            r.callerThread = account.caller;
            r.callerState = caller.state;
            r.callerProcessor = caller.processor;
            r.callUs = Micros(account.callSoFar);
            r.callCpuUs = Micros(callCpu);
            r.voluntarySwitches += voluntary;
            r.involuntarySwitches += involuntary;
            // Shared out over the part since the hand-over in the call's
            // own proportions.
            const double share = account.callSoFar.count() > 0 ? static_cast<double>(part.count()) /
                                                                     static_cast<double>(account.callSoFar.count())
                                                               : 0.0;
            const auto scaled = [share](Clock::duration d) {
                return std::chrono::duration_cast<Clock::duration>(d * share);
            };
            const Clock::duration idle = account.callSoFar - callCpu;
            ran += scaled(callCpu);
            if (voluntary > 0 || caller.state == 'S' || caller.state == 'D') {
                blocked += scaled(idle);
            } else if (involuntary > 0) {
                preempted += scaled(idle);
            } else {
                held += scaled(idle);
            }
        } else {
            timesKnown = false;
        }
    }
    // The link thread's holds of the card's lock inside the callers' waits
    // for it: the model's, taken out of what the callers seemed to do
    // meanwhile (asleep on it, or spinning for it). The rest of a wait
    // stays the caller's: the lock was free, or another thread's.
    {
        Clock::duration left = linkWait;
        for (Clock::duration* share : {&blocked, &held, &preempted, &ran}) {
            const Clock::duration taken = std::min(left, *share);
            *share -= taken;
            left -= taken;
        }
    }
    r.serviceLinkWaitUs = Micros(linkWait);
    r.serviceLockWaitUs = Micros(std::min(service, account.serviceLockWait - note.service.serviceLockWait));
    r.lockHolder = account.lockHolder;
    if (r.lockHolder != 0) ThreadName(r.lockHolder, r.lockHolderName);
    r.serviceBlockedUs = Micros(blocked);
    r.servicePreemptedUs = Micros(preempted);
    r.serviceHeldUs = Micros(held);
    r.availableUs = Micros(available);
    r.linkLagUs = Micros(note.lag);
    r.dispatchUs = Micros(dispatch);
    r.dispatchExcusedUs = Micros(excused);
    r.serviceUs = Micros(service);
    r.serviceCpuUs = Micros(ran);
    r.longestCallUs = account.longestCall > note.service.longestCall ? Micros(account.longestCall) : 0;

    r.exclusionUs = Micros(exclusion);
    r.otherUs = Micros(other);
    const Clock::time_point due = LossDeadlineLocked(arrival);
    r.linkLateUs = now > due ? Micros(now - due) : 0;
    r.intStatus = intStatus_;
    r.interruptEnabled = (lineCtrl_ & card_bits::kLineInterruptEnable) != 0;
    r.inCall = account.inCall;

    // The largest share the driver is answerable for; the rest when none
    // is larger.
    // (The service's share leaves out its waits behind the link, excused
    // like the link's lateness: laid to the link only if the model's own
    // account went wrong.)
    Largest laid{other, OverrunCause::Driver};
    laid.Consider(dispatch - excused, OverrunCause::Dispatch);
    if (laid.Consider(service - linkWait, OverrunCause::Service) && timesKnown) {
        // Who was late within the calls: the largest of their shares.
        Largest within{ran, OverrunCause::Service};
        within.Consider(blocked, OverrunCause::Blocked);
        within.Consider(preempted, OverrunCause::Preempted);
        within.Consider(held, OverrunCause::Host);
        within.Consider(linkWait, OverrunCause::Link);
        laid.cause = within.cause;
    }
    laid.Consider(exclusion, OverrunCause::Exclusion);
    OverrunCause cause = laid.cause;
    if (dispatchNote_.handOver == note.at && dispatchNote_.at != Clock::time_point{}) {
        // Card Services' waiters over the wait: who held them.
        const Clock::duration over = now - dispatchNote_.at;
        r.waitersOverUs = Micros(over);
        bool queuedBehindOurs = false;
        bool queuedBehindOthers = false;
        for (int i = 0; i < 2; ++i) {
            const plat::host::SchedulerView& before = dispatchNote_.waiters[i];
            if (!before.known) continue;
            const uint64_t thread = account.waiters[i];
            const plat::host::SchedulerView after = plat::host::ThreadSchedulerView(thread);
            if (!after.known) continue;
            OverrunRecord::Waiter& w = r.waiters[i];
            w.thread = thread;
            w.state = after.state;
            w.processor = after.processor;
            w.runUs = static_cast<double>(Grown(after.runNanoseconds, before.runNanoseconds)) / 1000.0;
            w.queuedUs = static_cast<double>(Grown(after.queuedNanoseconds, before.queuedNanoseconds)) / 1000.0;
            w.voluntarySwitches = after.voluntarySwitches;
            w.involuntarySwitches = after.involuntarySwitches;
            w.stealTicks = after.processorStealTicks;
            if (after.state == 'R') w.oursRunnableThere = OursRunnableOn(after.processor, thread, w.oursRunnableName);
            const double half = Micros(over) / 2;
            if (w.queuedUs > half) (w.oursRunnableThere > 0 ? queuedBehindOurs : queuedBehindOthers) = true;
        }
        const bool delayedOnPurpose = account.delayedDispatches != note.service.delayedDispatches;
        if (cause == OverrunCause::Dispatch && !queuedBehindOurs && !delayedOnPurpose) {
            if (queuedBehindOthers) cause = OverrunCause::Kernel;
        }
    }
    r.cause = injected ? OverrunCause::Injected : cause;
    overruns_.push_back(r);
    if (overruns_.size() > kOverrunsKept) overruns_.pop_front();
}

std::vector<OverrunRecord> Card::Overruns() const {
    LockGuard guard(mutex_);
    return std::vector<OverrunRecord>(overruns_.begin(), overruns_.end());
}

bool Card::StopLevelSetLocked() const { return (aux_ & card_bits::kAuxRtsStopLevel) != 0 && !moduleIgnoresRts_; }

bool Card::StopLevelHoldsLocked() const {
    if (!StopLevelSetLocked()) return false;
    return rx_[fillTarget_].handedOver && fifo_.size() + card_bits::kStopLevelRoom >= fifoCapacity_;
}

}  // namespace sim
