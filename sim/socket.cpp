// A socket: its card, the decode of its windows, its records.
#include "sim/socket.h"

#include <chrono>

#include "platform/cardservices.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "sim/card_services_core.h"

namespace sim {

namespace {

uint64_t SteadyMicroseconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(ModelClock::now().time_since_epoch()).count());
}

}  // namespace

Socket::Socket(uint8_t number, CardServicesCore* cardServices) : number_(number), cardServices_(cardServices) {
    // Every register access takes it, the real-time interrupt thread's too.
    InheritPriority(mutex_);
}

Socket::~Socket() {
    if (removalNotice_.joinable()) removalNotice_.join();
}

Card& Socket::InsertCard(const CardOptions& options, std::unique_ptr<Module> module) {
    if (CardPresent()) RemoveCard();
    auto card = std::make_unique<Card>(options, std::move(module), &interrupt_, &violations_);
    Card* inserted = card.get();
    std::unique_ptr<Card> old;
    {
        LockGuard guard(mutex_);
        old = std::move(card_);
        card_ = std::move(card);
        cardIn_ = true;
        interrupt_.StopFloating();
        inserted->PowerOn();
    }
    old.reset();
    cardServices_->Deliver(plat::CE_CARD_INSERTION, number_, 0);
    return *inserted;
}

bool Socket::ReinsertCard() {
    {
        LockGuard guard(mutex_);
        if (!card_ || cardIn_) return false;
        cardIn_ = true;
        interrupt_.StopFloating();
        card_->PowerOn();
    }
    cardServices_->Deliver(plat::CE_CARD_INSERTION, number_, 0);
    return true;
}

bool Socket::RemoveCard() {
    {
        LockGuard guard(mutex_);
        if (!card_ || !cardIn_) return false;
        TakeOutLocked();
    }
    cardServices_->Deliver(plat::CE_CARD_REMOVAL, number_, 0);
    return true;
}

void Socket::TakeOutLocked() {
    cardIn_ = false;
    pullAtStatusRead_ = false;
    card_->PowerOff();
    if (floatOnRemoval_) interrupt_.Float();
}

void Socket::DeliverRemovalElsewhere() {
    if (removalNotice_.joinable()) removalNotice_.join();
    removalNotice_ = Thread([this] { cardServices_->Deliver(plat::CE_CARD_REMOVAL, number_, 0); });
}

void Socket::SetFloatingInterruptOnRemoval(bool floating) {
    LockGuard guard(mutex_);
    floatOnRemoval_ = floating;
}

void Socket::PullCardAtNextStatusRead() {
    LockGuard guard(mutex_);
    pullAtStatusRead_ = cardIn_;
}

bool Socket::CardPresent() const {
    LockGuard guard(mutex_);
    return cardIn_;
}

Card* Socket::GetCard() const {
    LockGuard guard(mutex_);
    return card_.get();
}

void Socket::SetConfigurationHeld(bool held) {
    LockGuard guard(mutex_);
    configurationHeld_ = held;
    if (card_ && cardIn_) card_->SetConfigured(held);
}

bool Socket::ConfigurationHeld() const {
    LockGuard guard(mutex_);
    return configurationHeld_;
}

// Under mutex_: whether this access reaches the card; records a violation
// when the driver should have known better.
bool Socket::Reaches(const WindowState& window, uint32_t offset, uint8_t value) {
    const auto off = static_cast<uint8_t>(offset);
    if (window.released.load(std::memory_order_acquire)) {
        violations_.Add(ViolationKind::AccessThroughReleasedWindow, off, value);
        return false;
    }
    if (!card_ || !cardIn_) return false;  // gone: the driver learns it by the removal event
    if (window.cardAddress.load(std::memory_order_acquire) != card_->IoBase()) {
        violations_.Add(ViolationKind::AccessOutsideCardWindow, off, value);
        return false;
    }
    if (!configurationHeld_) {
        violations_.Add(ViolationKind::AccessWithoutConfiguration, off, value);
        return false;
    }
    return card_->Configured();  // a card inserted again is not configured yet
}

void Socket::RecordLocked(const WindowState& window, uint32_t offset, uint8_t value, bool isWrite, bool reached) {
    trace_.Record(RegisterAccess{plat::GetTickCount(), SteadyMicroseconds(),
                                 window.cardAddress.load(std::memory_order_relaxed), static_cast<uint8_t>(offset),
                                 value, isWrite, reached});
}

uint8_t Socket::WindowRead(const WindowState& window, uint32_t offset) {
    bool pulled = false;
    uint8_t value;
    {
        LockGuard guard(mutex_);
        const bool reached = offset < reg::kWindowSize && Reaches(window, offset, 0xFF);
        value = reached ? card_->ReadRegister(offset) : 0xFF;
        if (trace_.Enabled()) RecordLocked(window, offset, value, false, reached);
        if (reached && offset == reg::INT_STATUS && pullAtStatusRead_) {
            TakeOutLocked();
            pulled = true;
        }
    }
    if (pulled) DeliverRemovalElsewhere();
    return value;
}

void Socket::WindowWrite(const WindowState& window, uint32_t offset, uint8_t value) {
    LockGuard guard(mutex_);
    const bool reached = offset < reg::kWindowSize && Reaches(window, offset, value);
    if (reached) card_->WriteRegister(offset, value);
    if (trace_.Enabled()) RecordLocked(window, offset, value, true, reached);
}

// Nothing the decode looks at changes while the socket's lock is held (a
// window's release lands before or after the whole run), so a run that
// reaches the card with its first byte reaches it with all of them; one
// that does not is refused byte by byte, each refusal recorded as before.
void Socket::WindowReadRun(const WindowState& window, uint32_t offset, uint8_t* values, uint32_t count) {
    if (count == 0) return;
    if (offset + count > reg::BUF_CTRL) {
        // The status and control registers: each access on its own.
        for (uint32_t i = 0; i < count; ++i) values[i] = WindowRead(window, offset + i);
        return;
    }
    LockGuard guard(mutex_);
    const bool reached = Reaches(window, offset, 0xFF);
    if (reached) {
        card_->ReadRegisterRun(offset, values, count);
    } else {
        values[0] = 0xFF;
        for (uint32_t i = 1; i < count; ++i) {
            Reaches(window, offset + i, 0xFF);
            values[i] = 0xFF;
        }
    }
    if (!trace_.Enabled()) return;
    for (uint32_t i = 0; i < count; ++i) RecordLocked(window, offset + i, values[i], false, reached);
}

void Socket::WindowWriteRun(const WindowState& window, uint32_t offset, const uint8_t* values, uint32_t count) {
    if (count == 0) return;
    if (offset + count > reg::BUF_CTRL) {
        for (uint32_t i = 0; i < count; ++i) WindowWrite(window, offset + i, values[i]);
        return;
    }
    LockGuard guard(mutex_);
    const bool reached = Reaches(window, offset, values[0]);
    if (reached) {
        card_->WriteRegisterRun(offset, values, count);
    } else {
        for (uint32_t i = 1; i < count; ++i) Reaches(window, offset + i, values[i]);
    }
    if (!trace_.Enabled()) return;
    for (uint32_t i = 0; i < count; ++i) RecordLocked(window, offset + i, values[i], true, reached);
}

}  // namespace sim
