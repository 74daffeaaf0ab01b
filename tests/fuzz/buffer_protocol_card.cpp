#include "tests/fuzz/buffer_protocol_card.h"

#include "engine/register_map.h"
#include "platform/host.h"
#include "tests/fuzz/fuzz_input.h"

namespace fuzz {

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
    buffers_[0] = Buffer{};
    buffers_[1] = Buffer{};
    fillTarget_ = 0;
    page_ = 0;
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
    return !buffers_[fillTarget_].handedOver;
}

void BufferProtocolCard::HandOver(const uint8_t* bytes, size_t count) {
    Guard lock(*this);
    Buffer& buffer = buffers_[fillTarget_];
    if (buffer.handedOver || count > 31) Violation("harness: hand-over into a busy buffer");
    for (size_t i = 0; i < count; ++i) buffer.data[i] = bytes[i];
    buffer.count = static_cast<uint8_t>(count);
    buffer.handedOver = true;
    status_ |= fillTarget_ == 0 ? INT_RECEIVE_A_FULL : INT_RECEIVE_B_FULL;
    fillTarget_ ^= 1;
}

int BufferProtocolCard::HandedOver() const {
    Guard lock(*this);
    return (buffers_[0].handedOver ? 1 : 0) + (buffers_[1].handedOver ? 1 : 0);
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
    if (offset >= 0x20) return 0xFF;
    const Buffer& buffer = buffers_[offset / 16];
    const uint32_t index = offset % 16;
    if (!buffer.handedOver) return 0xFF;
    if (page_ == 0) return index == 0 ? buffer.count : buffer.data[index - 1];
    return buffer.data[15 + index];
}

void BufferProtocolCard::WriteLocked(uint32_t offset, uint8_t value) {
    if (offset == BUF_A || offset == BUF_B) {
        sendLength_[offset / 16] = value;
    } else if (offset == INT_STATUS) {
        status_ = static_cast<uint8_t>(status_ & ~value);
    } else if (offset == BUF_CTRL) {
        if (value == BUF_CTRL_SEND_A || value == BUF_CTRL_SEND_B) {
            const int slot = value == BUF_CTRL_SEND_A ? 0 : 1;
            bytesSent_ += sendLength_[slot] > 15 ? 15 : sendLength_[slot];
            status_ |= slot == 0 ? INT_SEND_A_EMPTY : INT_SEND_B_EMPTY;
            return;
        }
        if (value == BUF_CTRL_FIRST_PAGE) page_ = 0;
        if (value == BUF_CTRL_SECOND_PAGE) page_ = 1;
        if (value & BUF_CTRL_RELEASE_A) buffers_[0].handedOver = false;
        if (value & BUF_CTRL_RELEASE_B) buffers_[1].handedOver = false;
        if (value & (BUF_CTRL_RELEASE_A | BUF_CTRL_RELEASE_B)) page_ = 0;
    }
}

}  // namespace fuzz
