#include "sim/window_receive_buffers.h"

#include "sim/card_bits.h"

namespace sim {

using namespace card_bits;

void WindowReceiveBuffers::Restart() {
    buffers_[0] = Buffer{};
    buffers_[1] = Buffer{};
    next_ = 0;
    page_ = 0;
}

void WindowReceiveBuffers::HoldBoth() {
    for (Buffer& buffer : buffers_) {
        buffer.handedOver = true;
        buffer.count = 0;
    }
    next_ = 0;
    page_ = 0;
}

int WindowReceiveBuffers::HandedOver() const {
    return (buffers_[0].handedOver ? 1 : 0) + (buffers_[1].handedOver ? 1 : 0);
}

int WindowReceiveBuffers::HandOver(const uint8_t* bytes, size_t count) {
    const int target = next_;
    next_ ^= 1;
    Fill(target, bytes, count);
    return target;
}

int WindowReceiveBuffers::HandOverOutOfTurn(const uint8_t* bytes, size_t count) {
    const int target = next_ ^ 1;
    Fill(target, bytes, count);
    return target;
}

void WindowReceiveBuffers::Fill(int target, const uint8_t* bytes, size_t count) {
    Buffer& buffer = buffers_[target];
    const size_t kept = count < kCapacity ? count : kCapacity;
    for (size_t i = 0; i < kept; ++i) buffer.data[i] = bytes[i];
    buffer.count = static_cast<uint8_t>(kept);
    buffer.handedOver = true;
}

uint8_t WindowReceiveBuffers::Read(uint32_t offset) const {
    const Buffer& buffer = buffers_[offset / 16];
    const uint32_t index = offset % 16;
    if (!buffer.handedOver) return 0xFF;
    if (page_ == 0) return index == 0 ? buffer.count : buffer.data[index - 1];
    return buffer.data[15 + index];
}

void WindowReceiveBuffers::Control(uint8_t value) {
    if (value == kBufferFirstPage) page_ = 0;
    if (value == kBufferSecondPage) page_ = 1;
    if ((value & kBufferReleaseA) != 0) buffers_[0].handedOver = false;
    if ((value & kBufferReleaseB) != 0) buffers_[1].handedOver = false;
    if ((value & (kBufferReleaseA | kBufferReleaseB)) != 0) page_ = 0;
}

}  // namespace sim
