// The card's buffer protocol: the two send buffers going out in the order
// commanded, the two receive buffers filling in strict alternation with the
// FIFO behind them, their hand-over and release.
#include <algorithm>

#include "sim/card.h"
#include "sim/card_bits.h"

namespace sim {

using namespace card_bits;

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
            page_ = -1;
            ReleaseLocked(0, true);
            break;
        case 8:
            page_ = -1;
            ReleaseLocked(1, true);
            break;
        case 12:
            page_ = -1;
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
        RecordLossLocked(at, true);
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
    RecordLossLocked(at, false);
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
    NoteHandOverLocked(slot, now > modelTime ? now - modelTime : Clock::duration::zero());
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

void Card::InjectReceiveBuffer(Buffer buffer, const std::vector<uint8_t>& bytes, int lengthByte) {
    LockGuard guard(mutex_);
    const int slot = static_cast<int>(buffer);
    ReceiveBuffer& b = rx_[slot];
    const size_t n = std::min<size_t>(bytes.size(), kReceiveCapacity);
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), b.data);
    b.count = static_cast<uint8_t>(n);
    b.handedOver = true;
    b.lengthByte = lengthByte >= 0 ? static_cast<uint8_t>(lengthByte) : static_cast<uint8_t>(n);
    intStatus_ |= slot == 0 ? kStatusReceiveA : kStatusReceiveB;
    if (slot == fillTarget_) fillTarget_ ^= 1;
    NoteHandOverLocked(slot, Clock::duration::zero());
    UpdateInterruptLocked();
    KickLinkLocked();
    Changed();
}

void Card::OverrideNextLengthByte(uint8_t lengthByte) {
    LockGuard guard(mutex_);
    lengthOverride_ = lengthByte;
}

}  // namespace sim
