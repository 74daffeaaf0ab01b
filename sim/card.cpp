// The card's register window: what each byte load and store does on the
// card, the card's reset, its rate rules and its interrupt output. The link
// thread that moves the bytes is in sim/card_link.cpp.
#include "sim/card.h"

#include <algorithm>

#include "platform/host.h"

namespace sim {

namespace {

constexpr uint8_t kStatusSendA = 0x01;
constexpr uint8_t kStatusSendB = 0x02;
constexpr uint8_t kStatusReceiveA = 0x04;
constexpr uint8_t kStatusReceiveB = 0x08;
constexpr uint8_t kStatusOverrun = 0x10;
constexpr uint8_t kInterruptingStatus = 0x1F;

constexpr uint8_t kLineRateMask = 0x03;
constexpr uint8_t kLineRtsOff = 0x04;
constexpr uint8_t kLineLatch = 0x10;
constexpr uint8_t kLineInterruptEnable = 0x40;

constexpr uint8_t kAuxCtsIgnored = 0x01;
constexpr uint8_t kAuxLedOne = 0x08;
constexpr uint8_t kAuxLedTwo = 0x10;
constexpr uint8_t kAuxReset = 0x80;
constexpr uint8_t kLedThreeLit = 0x80;

constexpr uint8_t kReceiveCapacity = 31;
constexpr uint8_t kSendCapacity = 15;

}  // namespace

uint8_t GarbleByte(uint8_t byte) {
    const uint8_t x = static_cast<uint8_t>(byte ^ 0x5A);
    return static_cast<uint8_t>((x << 4) | (x >> 4));
}

Card::Card(const CardOptions& options, std::unique_ptr<Module> module, InterruptLine* interruptLine,
           ViolationLog* violations)
    : ioBase_(options.ioBase),
      fifoCapacity_(std::max<size_t>(1, options.receiveFifoSize)),
      holdModuleWhenFull_(options.holdModuleWhenFull),
      interruptLine_(interruptLine),
      violations_(violations),
      wallOffset_(std::chrono::system_clock::now().time_since_epoch() -
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                      Clock::now().time_since_epoch())),
      typeCode_(static_cast<uint8_t>(options.typeCode & 0x0F)),
      paced_(options.pacing != LinkPacing::Unpaced) {
    // The real-time link and interrupt threads share these with ordinary ones.
    plat::host::MakePriorityInheriting(controlMutex_);
    plat::host::MakePriorityInheriting(mutex_);
    module_ = std::move(module);
    if (module_) module_->SetWakeCallback([this] { ModuleWake(); });
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ResetCardStateLocked();
    }
    link_ = std::thread(&Card::LinkThread, this);
}

Card::~Card() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stop_ = true;
        linkWake_.notify_all();
    }
    link_.join();
    // The module's own threads may still wake the card until it is gone.
    std::unique_ptr<Module> module;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        module = std::move(module_);
    }
    if (module) module->SetWakeCallback(nullptr);
    module.reset();
}

void Card::ModuleWake() {
    std::lock_guard<std::mutex> guard(mutex_);
    moduleMayHaveBytes_ = true;
    wakeCount_ += 1;
    KickLinkLocked();
}

void Card::KickLinkLocked() {
    wakePending_ = true;
    linkWake_.notify_one();
}

// ---- Power, configuration, identity. ----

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
    ModuleActions ignored;
    UpdateRatesLocked(&ignored);
    const Clock::time_point now = Clock::now();
    txLineFree_ = rxLineFree_ = rtsOnSince_ = lastRxByte_ = now;
    signalLag_ = Clock::duration::zero();
    lastTakeFailed_ = true;
    generation_ += 1;
}

void Card::PowerModule(Module* module, bool on, bool tervalo, uint32_t latchedRate) {
    if (module == nullptr) return;
    module->SetReset(true);
    if (!on) return;
    if (tervalo) {
        module->LatchRate(latchedRate);
        std::lock_guard<std::mutex> guard(mutex_);
        latchInFlight_ = 0;
    }
    module->SetReset(false);
}

void Card::PowerOn() {
    std::lock_guard<std::mutex> control(controlMutex_);
    Module* module;
    bool tervalo;
    uint32_t rate;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ResetCardStateLocked();
        present_ = true;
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
    std::lock_guard<std::mutex> control(controlMutex_);
    Module* module;
    {
        std::lock_guard<std::mutex> guard(mutex_);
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
    }
    PowerModule(module, false, false, 0);
}

void Card::SetConfigured(bool configured) {
    std::lock_guard<std::mutex> guard(mutex_);
    configured_ = configured && present_;
    UpdateInterruptLocked();
    Changed();
}

bool Card::Present() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return present_;
}

bool Card::Configured() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return configured_;
}

uint8_t Card::TypeCode() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return typeCode_;
}

void Card::SetTypeCode(uint8_t typeCode) {
    std::lock_guard<std::mutex> guard(mutex_);
    typeCode_ = static_cast<uint8_t>(typeCode & 0x0F);
    ModuleActions ignored;
    UpdateRatesLocked(&ignored);
    Changed();
}

uint32_t Card::IoBase() const { return ioBase_; }

bool Card::IsTervalo() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return IsTervaloLocked();
}

bool Card::IsTervaloLocked() const { return typeCode_ == kTervaloCardType; }

void Card::SetPacing(LinkPacing pacing) {
    std::lock_guard<std::mutex> guard(mutex_);
    paced_ = pacing != LinkPacing::Unpaced;
    const Clock::time_point now = Clock::now();
    txLineFree_ = std::max(txLineFree_, now);
    rxLineFree_ = std::max(rxLineFree_, now);
    KickLinkLocked();
}

bool Card::Paced() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return paced_;
}

void Card::AttachModule(std::unique_ptr<Module> module) {
    std::lock_guard<std::mutex> control(controlMutex_);
    if (module) module->SetWakeCallback([this] { ModuleWake(); });
    std::unique_ptr<Module> old;
    bool on;
    bool tervalo;
    uint32_t rate;
    Module* fresh = module.get();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        moduleIdle_.wait(lock, [this] { return moduleBusy_ == 0; });
        old = std::move(module_);
        module_ = std::move(module);
        generation_ += 1;
        rxWire_.clear();
        txWire_.clear();
        lastTakeFailed_ = true;
        moduleMayHaveBytes_ = true;
        on = present_ && !inReset_;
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
    std::lock_guard<std::mutex> guard(mutex_);
    return module_.get();
}

void Card::SetLinkTap(LinkTap tap) {
    std::shared_ptr<const LinkTap> shared;
    if (tap) shared = std::make_shared<const LinkTap>(std::move(tap));
    std::unique_lock<std::mutex> lock(mutex_);
    tap_ = std::move(shared);
    // The old tap may be running on the link thread: wait until it is done.
    if (std::this_thread::get_id() != link_.get_id()) {
        moduleIdle_.wait(lock, [this] { return moduleBusy_ == 0; });
    }
}

// ---- The register window. ----

uint8_t Card::ReadRegister(uint32_t offset) {
    offset &= reg::kWindowSize - 1;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!present_) return 0xFF;
    if (offset < reg::BUF_CTRL) {
        const ReceiveBuffer& b = rx_[offset >> 4];
        const uint32_t index = offset & 0x0F;
        if (!b.handedOver) {
            violations_->Add(ViolationKind::ReadOfBufferNotHandedOver, static_cast<uint8_t>(offset), 0xFF);
            return 0xFF;
        }
        if (page_ == 0) return index == 0 ? b.lengthByte : b.data[index - 1];
        return b.data[15 + index];
    }
    switch (offset) {
        case reg::INT_STATUS: {
            const uint8_t status = intStatus_;
            if (spurious_) {
                spurious_ = false;
                UpdateInterruptLocked();
            }
            return status;
        }
        case reg::AUX_CTRL:
            return typeCode_;
        default:
            return 0xFF;  // write-only or not decoded
    }
}

void Card::WriteRegister(uint32_t offset, uint8_t value) {
    offset &= reg::kWindowSize - 1;
    if (offset == reg::LINE_CTRL || offset == reg::AUX_CTRL) {
        // These may reset the module or pass it a rate: done in order, after
        // the card's own state has changed, without the card's lock.
        std::lock_guard<std::mutex> control(controlMutex_);
        ModuleActions actions;
        Module* module;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!present_) return;
            lastWritten_[offset] = value;
            if (offset == reg::LINE_CTRL) {
                WriteLineControlLocked(value, &actions);
            } else {
                WriteAuxControlLocked(value, &actions);
            }
            module = module_.get();
            UpdateInterruptLocked();
            Changed();
        }
        if (module != nullptr) {
            if (actions.latchRate != 0) {
                module->LatchRate(actions.latchRate);
                std::lock_guard<std::mutex> guard(mutex_);
                latchInFlight_ = 0;
            }
            if (actions.reset == 1) module->SetReset(true);
            if (actions.reset == 0) module->SetReset(false);
        }
        return;
    }

    std::lock_guard<std::mutex> guard(mutex_);
    if (!present_) return;
    lastWritten_[offset] = value;
    if (offset < reg::BUF_CTRL) {
        SendBuffer& b = tx_[offset >> 4];
        const uint32_t index = offset & 0x0F;
        // The card reads a sending buffer's bytes as they go out: a store
        // into it changes what is still to be sent.
        if (b.busy) violations_->Add(ViolationKind::WriteToBusySendBuffer, static_cast<uint8_t>(offset), value);
        if (index == 0) {
            b.length = value;
            if (value > kSendCapacity) {
                violations_->Add(ViolationKind::SendLengthAbove15, static_cast<uint8_t>(offset), value);
            }
        } else {
            b.data[index - 1] = value;
        }
        return;
    }
    switch (offset) {
        case reg::BUF_CTRL:
            CommandLocked(value);
            break;
        case reg::INT_STATUS:
            intStatus_ = static_cast<uint8_t>(intStatus_ & ~value);
            break;
        default:
            break;  // INIT_CFG, LED3_CTRL and the rest are stored only
    }
    UpdateInterruptLocked();
    Changed();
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

void Card::UpdateInterruptLocked() {
    const bool level = present_ && configured_ && (lineCtrl_ & kLineInterruptEnable) != 0 &&
                       ((intStatus_ & kInterruptingStatus) != 0 || spurious_);
    if (level == lastLevel_) return;
    lastLevel_ = level;
    interruptLine_->Set(level);
}

void Card::CommandLocked(uint8_t value) {
    if (inReset_) {
        violations_->Add(ViolationKind::BufferCommandInReset, reg::BUF_CTRL, value);
        return;
    }
    switch (value) {
        case 0:
            page_ = 0;
            return;
        case 16:
            page_ = 1;
            return;
        case 1:
            SendCommandLocked(0);
            break;
        case 2:
            SendCommandLocked(1);
            break;
        case 4:
            page_ = 0;
            ReleaseLocked(0, true);
            break;
        case 8:
            page_ = 0;
            ReleaseLocked(1, true);
            break;
        case 12:
            page_ = 0;
            ReleaseLocked(0, false);
            ReleaseLocked(1, false);
            break;
        default:
            violations_->Add(ViolationKind::UnknownBufferCommand, reg::BUF_CTRL, value);
            return;
    }
}

void Card::SendCommandLocked(int slot) {
    SendBuffer& b = tx_[slot];
    if (b.busy) {
        violations_->Add(ViolationKind::SendCommandWhileBusy, reg::BUF_CTRL, static_cast<uint8_t>(slot + 1));
        return;
    }
    b.busy = true;
    b.sendLength = std::min<uint8_t>(b.length, kSendCapacity);
    b.sent = 0;
    b.commanded = Clock::now();
    // A line already sending looks at the queue when its buffer leaves.
    if (sendQueue_.empty() || !paced_) KickLinkLocked();
    sendQueue_.push_back(slot);
    // An empty buffer leaves at once when nothing is ahead of it.
    if (b.sendLength == 0 && sendQueue_.size() == 1) {
        sendQueue_.pop_front();
        CompleteSendLocked(slot);
    }
}

void Card::CompleteSendLocked(int slot) {
    tx_[slot].busy = false;
    intStatus_ |= slot == 0 ? kStatusSendA : kStatusSendB;
    counters_.buffersSent += 1;
}

void Card::ReleaseLocked(int slot, bool strict) {
    ReceiveBuffer& b = rx_[slot];
    if (!b.handedOver) {
        if (strict) {
            violations_->Add(ViolationKind::ReleaseOfBufferNotHandedOver, reg::BUF_CTRL,
                             static_cast<uint8_t>(slot == 0 ? 4 : 8));
        }
        return;
    }
    const bool wasFull = DestinationFullLocked();
    const bool hadFifo = !fifo_.empty();
    const bool awaited = slot == fillTarget_;
    b.handedOver = false;
    b.count = 0;
    if (awaited) DrainFifoLocked();
    // The link looks again when bytes waited for this room or the buffer
    // is the one to fill next; releasing the other buffer while this one
    // fills changes nothing on the line.
    if (!paced_ || wasFull || awaited || (hadFifo && rxWire_.empty())) KickLinkLocked();
}

// ---- Receiving. ----

void Card::ArriveLocked(uint8_t byte, Clock::time_point at) {
    lastRxByte_ = at;
    if (tap_) {
        if (tapToCard_.empty()) tapToCardTime_ = at;
        tapToCard_.push_back(byte);
    }
    PlaceLocked(byte, at);
}

void Card::PlaceLocked(uint8_t byte, Clock::time_point at) {
    if (loseNextByte_) {
        loseNextByte_ = false;
        counters_.bytesLost += 1;
        intStatus_ |= kStatusOverrun;
        return;
    }
    DrainFifoLocked();
    ReceiveBuffer& target = rx_[fillTarget_];
    if (!target.handedOver) {
        target.data[target.count++] = byte;
        if (target.count == kReceiveCapacity) HandOverLocked(fillTarget_, at);
        return;
    }
    if (fifo_.size() < fifoCapacity_) {
        fifo_.push_back(WireByte{byte, at});
        return;
    }
    counters_.bytesLost += 1;
    intStatus_ |= kStatusOverrun;
}

void Card::DrainFifoLocked() {
    while (!fifo_.empty()) {
        ReceiveBuffer& target = rx_[fillTarget_];
        if (target.handedOver) return;
        target.data[target.count++] = fifo_.front().byte;
        fifo_.pop_front();
        if (target.count == kReceiveCapacity) HandOverLocked(fillTarget_, Clock::now());
    }
}

void Card::HandOverLocked(int slot, Clock::time_point modelTime) {
    ReceiveBuffer& b = rx_[slot];
    b.handedOver = true;
    b.lengthByte = lengthOverride_ >= 0 ? static_cast<uint8_t>(lengthOverride_) : b.count;
    lengthOverride_ = -1;
    intStatus_ |= slot == 0 ? kStatusReceiveA : kStatusReceiveB;
    if (slot == fillTarget_) fillTarget_ ^= 1;
    counters_.handOvers += 1;
    const Clock::time_point now = Clock::now();
    signalLag_ = now > modelTime ? now - modelTime : Clock::duration::zero();
}

bool Card::RatesDifferLocked() const {
    if (module_ == nullptr) return false;
    // While the card is passing its latched rate on, the module follows it.
    const uint32_t moduleRate = latchInFlight_ != 0 ? latchInFlight_ : module_->Rate();
    return cardRate_ != moduleRate;
}

size_t Card::RoomLocked() const {
    const ReceiveBuffer& target = rx_[fillTarget_];
    const ReceiveBuffer& other = rx_[fillTarget_ ^ 1];
    size_t room = fifoCapacity_ - std::min(fifoCapacity_, fifo_.size());
    if (!target.handedOver) {
        room += kReceiveCapacity - target.count;
        if (!other.handedOver) room += kReceiveCapacity - other.count;
    }
    return room > rxWire_.size() ? room - rxWire_.size() : 0;
}

bool Card::DestinationFullLocked() const {
    return rx_[fillTarget_].handedOver && fifo_.size() >= fifoCapacity_ && !loseNextByte_;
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

void Card::Changed() {
    if (waiters_ > 0) changed_.notify_all();
}

// ---- Observation. ----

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
    s.led1 = (aux_ & kAuxLedOne) != 0;
    s.led2 = (aux_ & kAuxLedTwo) != 0;
    s.led3 = (lastWritten_[reg::LED3_CTRL] & kLedThreeLit) != 0;
    s.ctsIgnored = (aux_ & kAuxCtsIgnored) != 0;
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
    std::lock_guard<std::mutex> guard(mutex_);
    return StateLocked();
}

uint8_t Card::LastWritten(uint32_t offset) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lastWritten_[offset & (reg::kWindowSize - 1)];
}

LinkCounters Card::Counters() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return counters_;
}

bool Card::WaitFor(const std::function<bool(const CardState&)>& predicate, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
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
    std::unique_lock<std::mutex> lock(mutex_);
    waiters_ += 1;
    const bool met = changed_.wait_for(lock, timeout, [&] { return LinkIdleLocked(); });
    waiters_ -= 1;
    return met;
}

// ---- Faults. ----

void Card::InjectReceiveBuffer(Buffer buffer, const std::vector<uint8_t>& bytes, int lengthByte) {
    std::lock_guard<std::mutex> guard(mutex_);
    const int slot = static_cast<int>(buffer);
    ReceiveBuffer& b = rx_[slot];
    const size_t n = std::min<size_t>(bytes.size(), kReceiveCapacity);
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), b.data);
    b.count = static_cast<uint8_t>(n);
    b.handedOver = true;
    b.lengthByte = lengthByte >= 0 ? static_cast<uint8_t>(lengthByte) : static_cast<uint8_t>(n);
    intStatus_ |= slot == 0 ? kStatusReceiveA : kStatusReceiveB;
    if (slot == fillTarget_) fillTarget_ ^= 1;
    UpdateInterruptLocked();
    KickLinkLocked();
    Changed();
}

void Card::OverrideNextLengthByte(uint8_t lengthByte) {
    std::lock_guard<std::mutex> guard(mutex_);
    lengthOverride_ = lengthByte;
}

void Card::InjectStatusBits(uint8_t bits) {
    std::lock_guard<std::mutex> guard(mutex_);
    intStatus_ |= bits;
    UpdateInterruptLocked();
    Changed();
}

void Card::RaiseSpuriousInterrupt() {
    std::lock_guard<std::mutex> guard(mutex_);
    spurious_ = true;
    UpdateInterruptLocked();
    Changed();
}

void Card::InjectOverrun() {
    std::lock_guard<std::mutex> guard(mutex_);
    intStatus_ |= kStatusOverrun;
    loseNextByte_ = true;
    UpdateInterruptLocked();
    Changed();
}

void Card::SetModuleSilenced(bool silenced) {
    std::lock_guard<std::mutex> guard(mutex_);
    silenced_ = silenced;
    if (!silenced) lastTakeFailed_ = true;
    KickLinkLocked();
    Changed();
}

}  // namespace sim
