// Follows the packet boundaries of an H4 byte stream without keeping the
// packets: which bytes begin a packet, which belong to one and where it
// ends, and which bytes begin none (garbage: line noise, a byte lost to an
// overrun, a text such as the driver's removal notice). Any length a header
// carries is taken as it is: a framer only observes a stream, it has no
// buffers to protect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "sim/h4.h"

namespace sim {

class H4Framer {
public:
    enum class Piece {
        Packet,   // bytes of one packet, from where the last piece ended
        Garbage,  // bytes that begin no packet
    };
    // One run of bytes of the same piece; ends is true when the run closes
    // a packet (always true for garbage: each garbage run stands alone).
    using PieceHandler = std::function<void(Piece piece, const uint8_t* bytes, size_t length, bool ends)>;

    H4Framer();  // the HCI shapes, command 1 to ISO 5

    // Walks the bytes; onPiece covers every one of them, in order.
    void Feed(const uint8_t* data, size_t length, const PieceHandler& onPiece);
    // Walks the bytes for their boundaries only.
    void Feed(const uint8_t* data, size_t length);

    // Between packets (no packet begun and not finished).
    bool AtBoundary() const { return shape_ == nullptr; }
    // Forgets a packet begun: the next byte is taken as an indicator.
    void Reset();

    uint64_t Packets() const { return packets_; }
    uint64_t GarbageBytes() const { return garbageBytes_; }

private:
    // The bytes a packet still needs: 0 when it is complete.
    size_t Missing() const;

    const H4PacketShape* shape_ = nullptr;  // of the packet under way
    uint8_t header_[4] = {};
    size_t seen_ = 0;      // bytes of the packet so far, indicator included
    size_t expected_ = 0;  // total once the header is in; 0 before
    uint64_t packets_ = 0;
    uint64_t garbageBytes_ = 0;
};

}  // namespace sim
