// Caller buffers for control-code tables: given (with room to spare and a
// known fill), missing, or unmapped.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "platform/serial_records.h"
#include "tests/serial/serial_port_world.h"

namespace serial_test {

enum class BufferKind { Given, Null, Unmapped };

constexpr uint8_t kUntouched = 0xCC;

template <typename Record>
Bytes RecordBytes(const Record& record) {
    Bytes bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

inline Bytes Word(uint32_t value) { return RecordBytes(value); }

inline Bytes Words(std::initializer_list<uint32_t> words) {
    Bytes bytes;
    for (uint32_t w : words) {
        const Bytes b = Word(w);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    return bytes;
}

inline plat::DCB DcbWith(uint32_t baudRate, uint32_t flags) {
    plat::DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = baudRate;
    dcb.flags = flags;
    dcb.ByteSize = 8;
    return dcb;
}

// The buffers of one request, kept alive for the call.
class RequestBuffers {
public:
    RequestBuffers(BufferKind inKind, const Bytes& input, uint32_t inLength, BufferKind outKind, uint32_t outLength)
        : in_(input), out_(outLength + 16, kUntouched), inKind_(inKind), outKind_(outKind) {
        if (in_.size() < inLength) in_.resize(inLength, 0);
    }
    const uint8_t* In() const { return Pick(inKind_, in_.data()); }
    uint8_t* Out() { return const_cast<uint8_t*>(Pick(outKind_, out_.data())); }
    const Bytes& OutBytes() const { return out_; }

private:
    const uint8_t* Pick(BufferKind kind, const uint8_t* given) const {
        switch (kind) {
            case BufferKind::Given:
                return given;
            case BufferKind::Null:
                return nullptr;
            case BufferKind::Unmapped:
                return unmapped_.Address();
        }
        return nullptr;
    }
    Bytes in_;
    Bytes out_;
    BufferKind inKind_;
    BufferKind outKind_;
    UnmappedPage unmapped_;
};

constexpr uint32_t kLastErrorSentinel = 0x0000BEEF;
constexpr uint32_t kBytesReturnedSentinel = 0xDEADBEEF;

}  // namespace serial_test
