// The receive side of the card's buffer protocol as the register window
// shows it, for the small cards that play the card on a window of their own
// (sim/buffer_protocol_card.h, the exploration's card): buffers A and B,
// each up to 31 bytes, read at 0x00 and 0x10 as a length byte and 15 data
// bytes on the first page and data bytes 16 to 31 on the second; a buffer
// that is not handed over reads 0xFF. BUF_CTRL selects the page and
// releases buffers (a release leaves the first page selected).
//
// No lock: the card that holds it keeps it under its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

class WindowReceiveBuffers {
public:
    static constexpr size_t kCapacity = 31;

    // Both buffers free and empty, buffer A filled next, the first page.
    void Restart();
    // Both buffers held by the host, empty, until it releases them (a card
    // in reset); buffer A filled next, the first page.
    void HoldBoth();

    bool NextFree() const { return !buffers_[next_].handedOver; }
    bool OtherFree() const { return !buffers_[next_ ^ 1].handedOver; }
    // Buffers handed over and not yet released.
    int HandedOver() const;

    // Fills the next buffer with `count` bytes (at most kCapacity are kept)
    // and hands it over; the other buffer is next. Returns the buffer filled
    // (0 A, 1 B).
    int HandOver(const uint8_t* bytes, size_t count);
    // Fills the buffer that is not next and hands it over, out of turn.
    int HandOverOutOfTurn(const uint8_t* bytes, size_t count);

    // A read of the window's buffer offsets (below 0x20).
    uint8_t Read(uint32_t offset) const;
    // A BUF_CTRL write that is not a send command.
    void Control(uint8_t value);

private:
    struct Buffer {
        uint8_t data[kCapacity] = {};
        uint8_t count = 0;
        bool handedOver = false;
    };
    void Fill(int target, const uint8_t* bytes, size_t count);

    Buffer buffers_[2];
    int next_ = 0;
    int page_ = 0;
};

}  // namespace sim
