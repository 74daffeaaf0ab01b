// A register window that keeps the card's buffer protocol: bytes from the
// module are handed over in receive buffers A and B in strict alternation,
// each up to 31 bytes (15 on the first page after the length byte, 16 on the
// second), and a buffer stays handed over, its INT_STATUS bit set, until the
// driver acknowledges and releases it. A send buffer the driver commands
// leaves at once: its bytes are counted and its send-empty bit is set. The
// byte-stream fuzzer drives it, and so do the engine-path counts of the
// benchmarks; it plays a card that behaves, so that what comes out of
// KVZ_Read can be checked against what the module sent. It needs no Card
// Services: the caller hands its window to the driver's engine itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "sim/window_receive_buffers.h"

namespace sim {

class BufferProtocolCard {
public:
    // `guarded` false: no lock around the card's state, for a single thread
    // that counts instructions (the lock's cost is not the driver's).
    explicit BufferProtocolCard(bool guarded = true);
    ~BufferProtocolCard();
    BufferProtocolCard(const BufferProtocolCard&) = delete;
    BufferProtocolCard& operator=(const BufferProtocolCard&) = delete;

    volatile uint8_t* Window() const { return window_; }

    // Power-on: both buffers free, buffer A filled next, nothing pending.
    void Restart();
    // Whether the buffer the card fills next is free.
    bool CanHandOver() const;
    // Fills the next buffer with `count` (at most 31) bytes and hands it
    // over; a hand-over into a busy buffer, or of more, stops the program.
    void HandOver(const uint8_t* bytes, size_t count);
    // Buffers handed over and not yet released.
    int HandedOver() const;
    // Bytes that left in commanded send buffers since the restart.
    uint64_t BytesSent() const;

private:
    uint8_t Read(uint32_t offset);
    void Write(uint32_t offset, uint8_t value);
    uint8_t ReadLocked(uint32_t offset) const;
    void WriteLocked(uint32_t offset, uint8_t value);

    uint8_t sendLength_[2] = {};
    uint64_t bytesSent_ = 0;

    class Guard {
    public:
        Guard(const BufferProtocolCard& card) : mutex_(card.guarded_ ? &card.mutex_ : nullptr) {
            if (mutex_ != nullptr) mutex_->lock();
        }
        ~Guard() {
            if (mutex_ != nullptr) mutex_->unlock();
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        std::mutex* mutex_;
    };

    const bool guarded_;
    mutable std::mutex mutex_;
    WindowReceiveBuffers receive_;
    uint8_t status_ = 0;
    volatile uint8_t* window_ = nullptr;
};

}  // namespace sim
