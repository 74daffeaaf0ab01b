#include "sim/buffer_protocol_card.h"

#include <cstdio>
#include <cstdlib>

#include "platform/host.h"
#include "sim/card.h"
#include "sim/card_bits.h"

namespace sim {

using namespace card_bits;
using namespace reg;

BufferProtocolCard::BufferProtocolCard(bool guarded) : guarded_(guarded) {
    plat::host::RegisterRegion region;
    region.read = [this](uint32_t offset) { return Read(offset); };
    region.write = [this](uint32_t offset, uint8_t value) { Write(offset, value); };
    // A run (a receive page, a send buffer) under one hold of the lock.
    region.readRun = [this](uint32_t offset, uint8_t* values, uint32_t count) {
        Guard lock(*this);
        for (uint32_t i = 0; i < count; ++i) values[i] = ReadLocked(offset + i);
    };
    region.writeRun = [this](uint32_t offset, const uint8_t* values, uint32_t count) {
        Guard lock(*this);
        for (uint32_t i = 0; i < count; ++i) WriteLocked(offset + i, values[i]);
    };
    window_ = plat::host::MapRegisterRegion(64, region);
}

BufferProtocolCard::~BufferProtocolCard() {
    if (window_ != nullptr) plat::host::UnmapRegisterRegion(window_);
}

void BufferProtocolCard::Restart() {
    Guard lock(*this);
    receive_.Restart();
    status_ = 0;
    sendLength_[0] = sendLength_[1] = 0;
    bytesSent_ = 0;
}

uint64_t BufferProtocolCard::BytesSent() const {
    Guard lock(*this);
    return bytesSent_;
}

bool BufferProtocolCard::CanHandOver() const {
    Guard lock(*this);
    return receive_.NextFree();
}

void BufferProtocolCard::HandOver(const uint8_t* bytes, size_t count) {
    Guard lock(*this);
    if (!receive_.NextFree() || count > WindowReceiveBuffers::kCapacity) {
        std::fprintf(stderr, "BufferProtocolCard: hand-over into a busy buffer\n");
        std::fflush(stderr);
        std::abort();
    }
    const int target = receive_.HandOver(bytes, count);
    status_ |= target == 0 ? kStatusReceiveA : kStatusReceiveB;
}

int BufferProtocolCard::HandedOver() const {
    Guard lock(*this);
    return receive_.HandedOver();
}

uint8_t BufferProtocolCard::Read(uint32_t offset) {
    Guard lock(*this);
    return ReadLocked(offset);
}

void BufferProtocolCard::Write(uint32_t offset, uint8_t value) {
    Guard lock(*this);
    WriteLocked(offset, value);
}

uint8_t BufferProtocolCard::ReadLocked(uint32_t offset) const {
    if (offset == INT_STATUS) return status_;
    if (offset >= BUF_CTRL) return 0xFF;
    return receive_.Read(offset);
}

void BufferProtocolCard::WriteLocked(uint32_t offset, uint8_t value) {
    if (offset == BUF_A || offset == BUF_B) {
        sendLength_[offset / 16] = value;
    } else if (offset == INT_STATUS) {
        status_ = static_cast<uint8_t>(status_ & ~value);
    } else if (offset == BUF_CTRL) {
        if (value == kBufferSendA || value == kBufferSendB) {
            const int slot = value == kBufferSendA ? 0 : 1;
            bytesSent_ += sendLength_[slot] > kSendCapacity ? kSendCapacity : sendLength_[slot];
            status_ |= slot == 0 ? kStatusSendA : kStatusSendB;
            return;
        }
        receive_.Control(value);
    }
}

}  // namespace sim
