#include "sim/h4_framer.h"

namespace sim {

namespace {

const H4PacketShape* ShapeFor(uint8_t indicator) {
    for (size_t i = 0; i < kHciPacketShapeCount; ++i) {
        if (kHciPacketShapes[i].indicator == indicator) return &kHciPacketShapes[i];
    }
    return nullptr;
}

}  // namespace

H4Framer::H4Framer() = default;

void H4Framer::Reset() {
    shape_ = nullptr;
    seen_ = 0;
    expected_ = 0;
}

size_t H4Framer::Missing() const {
    if (expected_ == 0) return 1;  // the header is not complete yet
    return expected_ - seen_;
}

void H4Framer::Feed(const uint8_t* data, size_t length) {
    Feed(data, length, [](Piece, const uint8_t*, size_t, bool) {});
}

void H4Framer::Feed(const uint8_t* data, size_t length, const PieceHandler& onPiece) {
    size_t at = 0;
    while (at < length) {
        if (shape_ == nullptr) {
            // A run of bytes that begin no packet is one garbage piece.
            size_t start = at;
            while (at < length && ShapeFor(data[at]) == nullptr) ++at;
            if (at > start) {
                garbageBytes_ += at - start;
                onPiece(Piece::Garbage, data + start, at - start, true);
                continue;
            }
            shape_ = ShapeFor(data[at]);
            seen_ = 0;
            expected_ = 0;
        }
        // Bytes of the packet under way: through its header one at a time,
        // then the payload in one run.
        size_t start = at;
        while (at < length && Missing() > 0) {
            if (expected_ == 0) {
                if (seen_ >= 1 && seen_ - 1 < sizeof header_) header_[seen_ - 1] = data[at];
                ++seen_;
                ++at;
                if (seen_ == 1u + shape_->headerLength) {
                    uint32_t payload = header_[shape_->lengthOffset];
                    if (shape_->lengthWidth == 2)
                        payload |= static_cast<uint32_t>(header_[shape_->lengthOffset + 1]) << 8;
                    payload &= shape_->lengthMask;
                    expected_ = seen_ + payload;
                }
            } else {
                size_t take = expected_ - seen_;
                if (take > length - at) take = length - at;
                seen_ += take;
                at += take;
            }
        }
        bool ends = expected_ != 0 && seen_ == expected_;
        onPiece(Piece::Packet, data + start, at - start, ends);
        if (ends) {
            ++packets_;
            Reset();
        }
    }
}

}  // namespace sim
