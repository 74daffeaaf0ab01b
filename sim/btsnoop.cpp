#include "sim/btsnoop.h"

#include <chrono>
#include <vector>

namespace sim {

namespace {

void PutBe32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
}

void PutBe64(uint8_t* out, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    }
}

constexpr uint32_t kFlagReceived = 0x01;       // received by the host
constexpr uint32_t kFlagCommandOrEvent = 0x02;

}  // namespace

BtsnoopWriter::BtsnoopWriter(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
    if (file_ == nullptr) {
        return;
    }
    uint8_t header[16] = {'b', 't', 's', 'n', 'o', 'o', 'p', 0};
    PutBe32(header + 8, 1);  // version
    PutBe32(header + 12, kDatalinkH4);
    if (std::fwrite(header, sizeof(header), 1, file_) != 1 || std::fflush(file_) != 0) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

BtsnoopWriter::~BtsnoopWriter() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

bool BtsnoopWriter::IsOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_ != nullptr;
}

uint64_t BtsnoopWriter::NowMicros() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

void BtsnoopWriter::AddBytes(bool fromHost, const uint8_t* data, size_t length) {
    AddBytes(fromHost, data, length, NowMicros());
}

void BtsnoopWriter::AddBytes(bool fromHost, const uint8_t* data, size_t length,
                             uint64_t usecSinceUnixEpoch) {
    std::lock_guard<std::mutex> lock(mutex_);
    H4Reassembler& reassembler = fromHost ? fromHost_ : toHost_;
    reassembler.Feed(data, length, [&](const std::vector<uint8_t>& packet) {
        WriteRecord(fromHost, packet.data(), packet.size(), usecSinceUnixEpoch);
    });
}

void BtsnoopWriter::AddPacket(bool fromHost, const uint8_t* packet, size_t length,
                              uint64_t usecSinceUnixEpoch) {
    std::lock_guard<std::mutex> lock(mutex_);
    WriteRecord(fromHost, packet, length, usecSinceUnixEpoch);
}

void BtsnoopWriter::WriteRecord(bool fromHost, const uint8_t* packet, size_t length, uint64_t usec) {
    if (file_ == nullptr || length == 0) {
        return;
    }
    const H4PacketShape* shape = fromHost_.ShapeOf(packet[0]);
    uint32_t flags = fromHost ? 0 : kFlagReceived;
    if (shape != nullptr && shape->commandOrEvent) {
        flags |= kFlagCommandOrEvent;
    }
    uint8_t record[24];
    PutBe32(record + 0, static_cast<uint32_t>(length));  // original length
    PutBe32(record + 4, static_cast<uint32_t>(length));  // included length
    PutBe32(record + 8, flags);
    PutBe32(record + 12, 0);  // cumulative drops
    PutBe64(record + 16, usec + kEpochOffset);
    if (std::fwrite(record, sizeof(record), 1, file_) == 1 &&
        std::fwrite(packet, length, 1, file_) == 1) {
        ++packetsWritten_;
    }
    std::fflush(file_);
}

void BtsnoopWriter::Flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ != nullptr) {
        std::fflush(file_);
    }
}

uint64_t BtsnoopWriter::PacketsWritten() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packetsWritten_;
}

uint64_t BtsnoopWriter::GarbageBytes(bool fromHost) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return (fromHost ? fromHost_ : toHost_).GarbageBytes();
}

}  // namespace sim
