// H4 (HCI UART) packet reassembly driven by a table of packet shapes.
//
// Each packet type is one row: its indicator, the length of the header that
// follows the indicator, where the payload length sits in that header and
// how wide it is, and the largest payload the type allows. One loop
// reassembles any of them; a byte that begins no known packet is dropped
// and counted, and the search for an indicator goes on with the next byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

struct H4PacketShape {
    uint8_t indicator;
    uint8_t headerLength;  // bytes after the indicator, before the payload
    uint8_t lengthOffset;  // of the payload length within the header
    uint8_t lengthWidth;   // 1 or 2 bytes, little-endian
    uint16_t lengthMask;   // bits of the length field that carry the length
    uint32_t maxPayload;   // a larger length is refused
    bool commandOrEvent;   // for capture flags: command and event packets
};

// Command 1, ACL 2, SCO 3, event 4, ISO 5.
extern const H4PacketShape kHciPacketShapes[];
extern const size_t kHciPacketShapeCount;

class H4Reassembler {
public:
    // Whole packets, indicator byte first.
    using PacketHandler = std::function<void(const std::vector<uint8_t>& packet)>;

    H4Reassembler();  // the HCI shapes
    H4Reassembler(const H4PacketShape* shapes, size_t count);

    // Feeds bytes; onPacket runs for each packet completed by them, in order.
    void Feed(const uint8_t* data, size_t length, const PacketHandler& onPacket);
    void Feed(uint8_t byte, const PacketHandler& onPacket) { Feed(&byte, 1, onPacket); }

    // Forgets a partial packet (the counters stay).
    void Reset();

    // The shape of a complete packet's indicator, or nullptr.
    const H4PacketShape* ShapeOf(uint8_t indicator) const;

    bool MidPacket() const { return shape_ != nullptr; }
    uint64_t GarbageBytes() const { return garbageBytes_; }
    uint64_t OversizedPackets() const { return oversizedPackets_; }

private:
    // The steps of the loop.
    bool ReadIndicator(uint8_t byte);
    void ReadHeader(uint8_t byte, const PacketHandler& onPacket);
    void ReadPayload(uint8_t byte, const PacketHandler& onPacket);
    void ProcessPacket(const PacketHandler& onPacket);
    void RefuseOversized(const PacketHandler& onPacket);

    const H4PacketShape* shapes_;
    size_t shapeCount_;
    const H4PacketShape* shape_ = nullptr;  // the packet being reassembled
    std::vector<uint8_t> packet_;
    size_t expected_ = 0;  // total bytes of the packet once the header is in
    uint64_t garbageBytes_ = 0;
    uint64_t oversizedPackets_ = 0;
};

}  // namespace sim
