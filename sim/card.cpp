// The card as a whole: power, configuration, identity, its module and tap,
// and what tests observe of it. The register window is decoded in
// sim/card_registers.cpp, the buffer protocol is in sim/card_buffers.cpp,
// the line control (rate latch, RTS, reset) in sim/card_line_control.cpp,
// the interrupt output in sim/card_interrupt.cpp and the link thread in
// sim/card_link.cpp.
#include "sim/card.h"

#include <algorithm>

#include "platform/host.h"
#include "sim/card_bits.h"

namespace sim {

using namespace card_bits;

Card::Card(const CardOptions& options, std::unique_ptr<Module> module, InterruptLine* interruptLine,
           ViolationLog* violations)
    : ioBase_(options.ioBase),
      fifoCapacity_(std::max<size_t>(1, options.receiveFifoSize)),
      moduleIgnoresRts_(options.moduleIgnoresRts),
      moveOnAccess_(options.moveOnAccess),
      interruptLine_(interruptLine),
      violations_(violations),
      wallOffset_(std::chrono::system_clock::now().time_since_epoch() -
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now().time_since_epoch())),
      typeCode_(static_cast<uint8_t>(options.typeCode & 0x0F)),
      paced_(options.pacing != LinkPacing::Unpaced) {
    // The real-time link and interrupt threads share these with ordinary ones.
    InheritPriority(controlMutex_);
    InheritPriority(mutex_);
    module_ = std::move(module);
    if (module_) module_->SetWakeCallback([this] { ModuleWake(); });
    {
        LockGuard guard(mutex_);
        ResetCardStateLocked();
    }
    link_ = Thread(&Card::LinkThread, this);
}

Card::~Card() {
    {
        LockGuard guard(mutex_);
        stop_ = true;
        linkWake_.notify_all();
    }
    link_.join();
    // The module's own threads may still wake the card until it is gone.
    std::unique_ptr<Module> module;
    {
        LockGuard guard(mutex_);
        module = std::move(module_);
    }
    if (module) module->SetWakeCallback(nullptr);
    module.reset();
}

void Card::ModuleWake() {
    // The module's thread is the model's too: a service that waits behind
    // this hold (its thread held off by the kernel while it holds the lock)
    // waits for the model, as behind a link pass.
    LockGuard guard(mutex_);
    modelHeld_.Begins(Clock::now());
    moduleMayHaveBytes_ = true;
    wakeCount_ += 1;
    KickLinkLocked();
    modelHeld_.Ends(Clock::now());
}

void Card::KickLinkLocked() {
    wakePending_ = true;
    if (quietKicks_ == 0) linkWake_.notify_one();
}

void Card::ResetCardStateLocked() {
    std::fill(std::begin(lastWritten_), std::end(lastWritten_), 0);
    intStatus_ = 0;
    lineCtrl_ = 0;
    aux_ = 0;
    page_ = 0;
    for (ReceiveBuffer& b : rx_) b = ReceiveBuffer{};
    for (SendBuffer& b : tx_) b = SendBuffer{};
    fillTarget_ = 0;
    fifo_.clear();
    sendQueue_.clear();
    txWire_.clear();
    rxWire_.clear();
    inReset_ = false;
    configured_ = false;
    spurious_ = false;
    loseNextByte_ = false;
    lengthOverride_ = -1;
    latchedRate_ = kTervaloPowerOnRate;
    // The power-on state is one that runs: the UART at its power-on rate,
    // the card initialised, the first receive page selected.
    uartRateValid_ = true;
    awaitingResetLatch_ = false;
    resetLatchFailed_ = false;
    latchThroughReset_ = false;
    moduleHeld_ = false;
    initialised_ = true;
    UpdateRatesLocked();
    const Clock::time_point now = Clock::now();
    txLineFree_ = rxLineFree_ = rtsOnSince_ = lastRxByte_ = now;
    resetAssertedAt_ = resetReleasedAt_ = latchCodeSince_ = now;
    // Both buffers stay with the host, as if handed over now.
    NoteHandOverLocked(0, Clock::duration::zero());
    NoteHandOverLocked(1, Clock::duration::zero());
    heldAtStopLevel_ = false;
    lastTakeFailed_ = true;
    answerFrom_ = Clock::time_point{};
    generation_ += 1;
}

void Card::PowerModule(Module* module, bool on, bool tervalo, uint32_t latchedRate) {
    if (module == nullptr) return;
    module->SetReset(true);
    if (!on) return;
    if (tervalo) {
        module->LatchRate(latchedRate);
        LockGuard guard(mutex_);
        latchInFlight_ = 0;
    }
    module->SetReset(false);
}

void Card::PowerOn() {
    LockGuard control(controlMutex_);
    Module* module;
    bool tervalo;
    uint32_t rate;
    {
        LockGuard guard(mutex_);
        ResetCardStateLocked();
        present_ = true;
        removedAt_.store(Clock::time_point::max().time_since_epoch().count());
        module = module_.get();
        tervalo = IsTervaloLocked();
        rate = latchedRate_;
        if (tervalo) latchInFlight_ = rate;
        UpdateInterruptLocked();
        KickLinkLocked();
        Changed();
    }
    PowerModule(module, true, tervalo, rate);
}

void Card::PowerOff() {
    // The card leaves the socket now, whoever holds the locks: a link pass
    // that wins them first stops its wire at this moment.
    removedAt_.store(Clock::now().time_since_epoch().count());
    LockGuard control(controlMutex_);
    Module* module;
    {
        UniqueLock guard(mutex_);
        present_ = false;
        configured_ = false;
        generation_ += 1;
        txWire_.clear();
        rxWire_.clear();
        sendQueue_.clear();
        for (SendBuffer& b : tx_) b.busy = false;
        module = module_.get();
        UpdateInterruptLocked();
        KickLinkLocked();
        Changed();
        // Bytes a link pass took off the wire before the removal may still be
        // on their way into the module: they land before the removal returns,
        // and nothing reaches the module after it.
        moduleIdle_.wait(guard, [this] { return moduleBusy_ == 0; });
    }
    PowerModule(module, false, false, 0);
}

void Card::SetConfigured(bool configured) {
    LockGuard guard(mutex_);
    configured_ = configured && present_;
    UpdateInterruptLocked();
    Changed();
}

bool Card::Present() const {
    LockGuard guard(mutex_);
    return present_;
}

bool Card::Configured() const {
    const UniqueLock guard = AccessLock();
    return configured_;
}

uint8_t Card::TypeCode() const {
    LockGuard guard(mutex_);
    return typeCode_;
}

void Card::SetTypeCode(uint8_t typeCode) {
    LockGuard guard(mutex_);
    typeCode_ = static_cast<uint8_t>(typeCode & 0x0F);
    UpdateRatesLocked();
    Changed();
}

uint32_t Card::IoBase() const { return ioBase_; }

bool Card::IsTervalo() const {
    LockGuard guard(mutex_);
    return IsTervaloLocked();
}

bool Card::IsTervaloLocked() const { return typeCode_ == kTervaloCardType; }

void Card::SetPacing(LinkPacing pacing) {
    LockGuard guard(mutex_);
    paced_ = pacing != LinkPacing::Unpaced;
    const Clock::time_point now = Clock::now();
    txLineFree_ = std::max(txLineFree_, now);
    rxLineFree_ = std::max(rxLineFree_, now);
    KickLinkLocked();
}

bool Card::Paced() const {
    LockGuard guard(mutex_);
    return paced_;
}

void Card::AttachModule(std::unique_ptr<Module> module) {
    LockGuard control(controlMutex_);
    if (module) module->SetWakeCallback([this] { ModuleWake(); });
    std::unique_ptr<Module> old;
    bool on;
    bool tervalo;
    uint32_t rate;
    Module* fresh = module.get();
    {
        UniqueLock lock(mutex_);
        moduleIdle_.wait(lock, [this] { return moduleBusy_ == 0; });
        old = std::move(module_);
        module_ = std::move(module);
        generation_ += 1;
        rxWire_.clear();
        txWire_.clear();
        lastTakeFailed_ = true;
        moduleMayHaveBytes_ = true;
        on = present_ && !inReset_ && !moduleHeld_;
        tervalo = IsTervaloLocked();
        rate = latchedRate_;
        if (on && tervalo) latchInFlight_ = rate;
        KickLinkLocked();
    }
    if (old) old->SetWakeCallback(nullptr);
    old.reset();
    PowerModule(fresh, on, tervalo, rate);
}

Module* Card::GetModule() const {
    LockGuard guard(mutex_);
    return module_.get();
}

void Card::SetLinkTap(LinkTap tap) {
    std::shared_ptr<const LinkTap> shared;
    if (tap) shared = std::make_shared<const LinkTap>(std::move(tap));
    UniqueLock lock(mutex_);
    tap_ = std::move(shared);
    // The old tap may be running on the link thread: wait until it is done.
    if (CurrentThreadId() != link_.get_id()) {
        moduleIdle_.wait(lock, [this] { return moduleBusy_ == 0; });
    }
}

void Card::Changed() {
    if (waiters_ == 0) return;
    if (deferWakes_) {
        changedOwed_ = true;  // given as the link pass lets go of the lock
    } else {
        changed_.notify_all();
    }
}

CardState Card::StateLocked() const {
    CardState s;
    s.present = present_;
    s.configured = configured_;
    s.inReset = inReset_;
    s.interruptAsserted = lastLevel_;
    s.typeCode = typeCode_;
    s.lineCtrl = lastWritten_[reg::LINE_CTRL];
    s.auxCtrl = lastWritten_[reg::AUX_CTRL];
    s.initCfg = lastWritten_[reg::INIT_CFG];
    s.led3Ctrl = lastWritten_[reg::LED3_CTRL];
    s.bufCtrl = lastWritten_[reg::BUF_CTRL];
    s.intStatus = intStatus_;
    s.cardRate = cardRate_;
    s.moduleRate = module_ ? module_->Rate() : 0;
    s.uartRateValid = uartRateValid_;
    s.initialised = initialised_;
    s.moduleHeldInReset = moduleHeld_;
    s.led1 = (aux_ & kAuxLedOne) != 0;
    s.led2 = (aux_ & kAuxLedTwo) != 0;
    s.led3 = (lastWritten_[reg::LED3_CTRL] & kLedThreeLit) != 0;
    s.ctsIgnored = (aux_ & kAuxCtsIgnored) != 0;
    s.rtsStopLevel = (aux_ & kAuxRtsStopLevel) != 0;
    s.heldAtStopLevel = StopLevelHoldsLocked();
    s.rtsOff = (lineCtrl_ & kLineRtsOff) != 0;
    s.moduleSilenced = silenced_;
    for (int i = 0; i < 2; ++i) {
        s.receive[i].handedOver = rx_[i].handedOver;
        s.receive[i].count = rx_[i].count;
        s.receive[i].lengthByte = rx_[i].lengthByte;
        s.send[i].busy = tx_[i].busy;
        s.send[i].length = tx_[i].length;
    }
    s.fillTarget = fillTarget_;
    s.page = page_;
    s.fifoCount = fifo_.size();
    s.bytesInFlight = txWire_.size() + rxWire_.size();
    s.counters = counters_;
    return s;
}

CardState Card::State() const {
    LockGuard guard(mutex_);
    return StateLocked();
}

uint8_t Card::LastWritten(uint32_t offset) const {
    LockGuard guard(mutex_);
    return lastWritten_[offset & (reg::kWindowSize - 1)];
}

LinkCounters Card::Counters() const {
    LockGuard guard(mutex_);
    return counters_;
}

bool Card::WaitFor(const std::function<bool(const CardState&)>& predicate, std::chrono::milliseconds timeout) const {
    UniqueLock lock(mutex_);
    waiters_ += 1;
    const bool met = changed_.wait_for(lock, timeout, [&] { return predicate(StateLocked()); });
    waiters_ -= 1;
    return met;
}

bool Card::LinkIdleLocked() const {
    const ReceiveBuffer& target = rx_[fillTarget_];
    const bool receiveIdle = !ReceiveAllowedLocked() || !moduleMayHaveBytes_ ||
                             (target.handedOver && fifo_.size() >= fifoCapacity_);
    // moduleBusy_: bytes taken off the card may be on their way into the module.
    return moduleBusy_ == 0 && txWire_.empty() && rxWire_.empty() && (sendQueue_.empty() || !SendAllowedLocked()) &&
           receiveIdle && (target.handedOver || target.count == 0);
}

bool Card::WaitForLinkIdle(std::chrono::milliseconds timeout) const {
    UniqueLock lock(mutex_);
    waiters_ += 1;
    const bool met = changed_.wait_for(lock, timeout, [&] { return LinkIdleLocked(); });
    waiters_ -= 1;
    return met;
}

void Card::StallLink(std::chrono::milliseconds stall) {
    LockGuard guard(mutex_);
    linkStalledUntil_ = Clock::now() + stall;
}

void Card::HoldLinkPassAfterNextHandOver(std::chrono::milliseconds hold) {
    LockGuard guard(mutex_);
    holdAfterHandOver_ = hold;
}

void Card::SetModuleSilenced(bool silenced) {
    LockGuard guard(mutex_);
    silenced_ = silenced;
    if (!silenced) lastTakeFailed_ = true;
    KickLinkLocked();
    Changed();
}

}  // namespace sim
