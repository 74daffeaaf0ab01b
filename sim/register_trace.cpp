// The socket's register trace and violation log.
#include "sim/register_trace.h"

#include <algorithm>
#include <cstdio>

#include "platform/host.h"
#include "platform/platform.h"

namespace sim {

// Both logs are taken on every register access, the real-time interrupt
// thread's included.
// The ring holds room for all its entries from the start, so that a record
// never moves it: a copy of the whole trace (and the first touch of a larger
// block) inside a register access once cost the interrupt service 300 to
// 650 us, longer than the card's buffers last at 921600.
RegisterTrace::RegisterTrace(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
    InheritPriority(mutex_);
    ring_.reserve(capacity_);
}

void RegisterTrace::SetEnabled(bool enabled) { enabled_.store(enabled); }

void RegisterTrace::SetCapacity(size_t capacity) {
    // The new ring is made and the old one freed outside the lock, which
    // the register accesses of the interrupt service wait for.
    std::vector<RegisterAccess> fresh;
    fresh.reserve(capacity == 0 ? 1 : capacity);
    {
        LockGuard guard(mutex_);
        capacity_ = capacity == 0 ? 1 : capacity;
        ring_.swap(fresh);
        next_ = 0;
        total_ = 0;
    }
}

void RegisterTrace::Record(const RegisterAccess& access) {
    LockGuard guard(mutex_);
    if (!enabled_.load(std::memory_order_relaxed)) return;
    total_ += 1;
    if (ring_.size() < capacity_) {
        ring_.push_back(access);
        return;
    }
    ring_[next_] = access;
    next_ = (next_ + 1) % capacity_;
}

std::vector<RegisterAccess> RegisterTrace::Entries() const {
    // The copy's pages are touched before the lock is taken (again if the
    // trace outgrew them meanwhile); under it the entries are two block
    // copies.
    std::vector<RegisterAccess> out;
    size_t held = 0;
    for (;;) {
        size_t capacity;
        {
            LockGuard guard(mutex_);
            held = ring_.size();
            capacity = capacity_;
            if (held <= out.size()) {
                const size_t first = held < capacity ? 0 : next_;
                const auto split = ring_.begin() + static_cast<std::ptrdiff_t>(first);
                std::copy(ring_.begin(), split, std::copy(split, ring_.end(), out.begin()));
                break;
            }
        }
        out.resize(std::min(capacity, held + held / 8 + 64));
    }
    out.resize(held);
    return out;
}

std::vector<uint8_t> RegisterTrace::WritesTo(uint8_t offset) const {
    std::vector<uint8_t> out;
    for (const RegisterAccess& a : Entries()) {
        if (a.write && a.offset == offset) out.push_back(a.value);
    }
    return out;
}

std::vector<uint8_t> RegisterTrace::ReadsFrom(uint8_t offset) const {
    std::vector<uint8_t> out;
    for (const RegisterAccess& a : Entries()) {
        if (!a.write && a.offset == offset) out.push_back(a.value);
    }
    return out;
}

uint64_t RegisterTrace::TotalRecorded() const {
    LockGuard guard(mutex_);
    return total_;
}

void RegisterTrace::Clear() {
    LockGuard guard(mutex_);
    ring_.clear();
    next_ = 0;
    total_ = 0;
}

const char* ViolationName(ViolationKind kind) {
    switch (kind) {
        case ViolationKind::WriteToBusySendBuffer:
            return "write to a send buffer still sending";
        case ViolationKind::SendLengthAbove15:
            return "send length above 15";
        case ViolationKind::SendCommandWhileBusy:
            return "send command for a buffer still sending";
        case ViolationKind::ReadOfBufferNotHandedOver:
            return "read of a receive buffer not handed over";
        case ViolationKind::ReleaseOfBufferNotHandedOver:
            return "release of a receive buffer not handed over";
        case ViolationKind::UnknownBufferCommand:
            return "unknown BUF_CTRL command";
        case ViolationKind::BufferCommandInReset:
            return "BUF_CTRL command while the card is in reset";
        case ViolationKind::AccessThroughReleasedWindow:
            return "access through a released window";
        case ViolationKind::AccessWithoutConfiguration:
            return "access while no configuration is held";
        case ViolationKind::AccessOutsideCardWindow:
            return "access at an address the card does not decode";
        case ViolationKind::ResetPulseTooShort:
            return "card reset released before its minimum time";
        case ViolationKind::RateLatchReleasedEarly:
            return "rate latch released before its hold time";
        case ViolationKind::RateLatchNotHeldThroughReset:
            return "rate latch not held through the reset";
        case ViolationKind::UnsupportedRate:
            return "rate code the card's link does not run at";
    }
    return "unknown violation";
}

ViolationLog::ViolationLog(size_t capacity) : capacity_(capacity) { InheritPriority(mutex_); }

void ViolationLog::Add(ViolationKind kind, uint8_t offset, uint8_t value) {
    LockGuard guard(mutex_);
    total_ += 1;
    counts_[static_cast<size_t>(kind)] += 1;
    if (entries_.size() < capacity_) entries_.push_back(Violation{kind, offset, value, plat::GetTickCount()});
}

std::vector<Violation> ViolationLog::Entries() const {
    LockGuard guard(mutex_);
    return entries_;
}

uint64_t ViolationLog::Count() const {
    LockGuard guard(mutex_);
    return total_;
}

uint64_t ViolationLog::Count(ViolationKind kind) const {
    LockGuard guard(mutex_);
    return counts_[static_cast<size_t>(kind)];
}

std::string ViolationLog::Describe() const {
    std::string out;
    for (const Violation& v : Entries()) {
        char line[160];
        std::snprintf(line, sizeof line, "%s (offset 0x%02X, value 0x%02X)\n", ViolationName(v.kind), v.offset,
                      v.value);
        out += line;
    }
    return out;
}

void ViolationLog::Clear() {
    LockGuard guard(mutex_);
    entries_.clear();
    for (uint64_t& c : counts_) c = 0;
    total_ = 0;
}

}  // namespace sim
