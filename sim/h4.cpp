#include "sim/h4.h"

#include "sim/hci.h"

namespace sim {

namespace {
// Payload limit of data packets: the ACL length the built-in controller
// announces (Read_Buffer_Size); a longer header is line noise, not data.
constexpr uint32_t kMaxDataPayload = 1021;
}  // namespace

const H4PacketShape kHciPacketShapes[] = {
    // indicator         header  offset  width  mask     max payload      cmd/evt
    {hci::kCommandPacket, 3, 2, 1, 0x00FF, 255, true},
    {hci::kAclPacket, 4, 2, 2, 0xFFFF, kMaxDataPayload, false},
    {hci::kScoPacket, 3, 2, 1, 0x00FF, 255, false},
    {hci::kEventPacket, 2, 1, 1, 0x00FF, 255, true},
    {hci::kIsoPacket, 4, 2, 2, 0x3FFF, kMaxDataPayload, false},
};
const size_t kHciPacketShapeCount = sizeof(kHciPacketShapes) / sizeof(kHciPacketShapes[0]);

H4Reassembler::H4Reassembler() : H4Reassembler(kHciPacketShapes, kHciPacketShapeCount) {}

H4Reassembler::H4Reassembler(const H4PacketShape* shapes, size_t count) : shapes_(shapes), shapeCount_(count) {}

const H4PacketShape* H4Reassembler::ShapeOf(uint8_t indicator) const {
    for (size_t i = 0; i < shapeCount_; ++i) {
        if (shapes_[i].indicator == indicator) {
            return &shapes_[i];
        }
    }
    return nullptr;
}

void H4Reassembler::Reset() {
    shape_ = nullptr;
    packet_.clear();
    expected_ = 0;
}

void H4Reassembler::Feed(const uint8_t* data, size_t length, const PacketHandler& onPacket) {
    for (size_t i = 0; i < length; ++i) {
        const uint8_t byte = data[i];
        if (shape_ == nullptr) {
            if (!ReadIndicator(byte)) {
                ++garbageBytes_;
            }
        } else if (packet_.size() < 1u + shape_->headerLength) {
            ReadHeader(byte, onPacket);
        } else {
            ReadPayload(byte, onPacket);
        }
    }
}

bool H4Reassembler::ReadIndicator(uint8_t byte) {
    shape_ = ShapeOf(byte);
    if (shape_ == nullptr) {
        return false;
    }
    packet_.assign(1, byte);
    expected_ = 0;
    return true;
}

void H4Reassembler::ReadHeader(uint8_t byte, const PacketHandler& onPacket) {
    packet_.push_back(byte);
    if (packet_.size() < 1u + shape_->headerLength) {
        return;
    }
    const size_t at = 1u + shape_->lengthOffset;
    uint32_t payload = packet_[at];
    if (shape_->lengthWidth == 2) {
        payload |= static_cast<uint32_t>(packet_[at + 1]) << 8;
    }
    payload &= shape_->lengthMask;
    if (payload > shape_->maxPayload) {
        RefuseOversized(onPacket);
        return;
    }
    expected_ = packet_.size() + payload;
    if (payload == 0) {
        ProcessPacket(onPacket);
    }
}

void H4Reassembler::ReadPayload(uint8_t byte, const PacketHandler& onPacket) {
    packet_.push_back(byte);
    if (packet_.size() == expected_) {
        ProcessPacket(onPacket);
    }
}

void H4Reassembler::ProcessPacket(const PacketHandler& onPacket) {
    std::vector<uint8_t> done;
    done.swap(packet_);
    Reset();
    if (onPacket) {
        onPacket(done);
    }
}

// A header announcing more than the type allows began no packet: its
// indicator is noise, and the search for the next indicator starts again
// with the header's bytes.
void H4Reassembler::RefuseOversized(const PacketHandler& onPacket) {
    ++oversizedPackets_;
    ++garbageBytes_;
    std::vector<uint8_t> rest(packet_.begin() + 1, packet_.end());
    Reset();
    Feed(rest.data(), rest.size(), onPacket);
}

}  // namespace sim
