#include "tools/btcard/traffic_log.h"

#include <cstdio>

#include "tools/btcard/hci_names.h"

namespace btcard {

namespace {
// Enough of a packet to name it; the rest is only counted.
constexpr size_t kDescribedBytes = 8;
}  // namespace

std::unique_ptr<TrafficLog> TrafficLog::Open(const CaptureOptions& captures, bool verbose, std::string* error) {
    std::unique_ptr<TrafficLog> log(new TrafficLog());
    log->verbose_ = verbose;
    struct Wanted {
        const std::string& path;
        sim::CaptureFormat format;
    };
    for (const Wanted& wanted : {Wanted{captures.btsnoopPath, sim::CaptureFormat::Btsnoop},
                                 Wanted{captures.capturePath, captures.captureFormat}}) {
        if (wanted.path.empty()) continue;
        auto writer = std::make_unique<sim::BtsnoopWriter>(wanted.path, wanted.format);
        if (!writer->IsOpen()) {
            *error = "cannot write " + wanted.path + ": " + writer->OpenError();
            return nullptr;
        }
        log->captures_.push_back(std::move(writer));
    }
    return log;
}

void TrafficLog::AddBytes(bool fromHost, const uint8_t* data, size_t length) {
    Direction& direction = fromHost ? fromHost_ : toHost_;
    std::lock_guard<std::mutex> lock(direction.mutex);
    for (auto& capture : captures_) capture->AddBytes(fromHost, data, length);
    if (!verbose_) return;
    direction.framer.Feed(data, length, [&](sim::H4Framer::Piece piece, const uint8_t* bytes, size_t n, bool ends) {
        if (piece == sim::H4Framer::Piece::Garbage) {
            std::fprintf(stderr, "btcard: %s\n", DescribePacket(fromHost, bytes, n).c_str());
            return;
        }
        size_t keep = direction.packet.size() < kDescribedBytes ? kDescribedBytes - direction.packet.size() : 0;
        direction.packet.insert(direction.packet.end(), bytes, bytes + (n < keep ? n : keep));
        direction.packetLength += n;
        if (ends) {
            std::fprintf(stderr, "btcard: %s\n",
                         DescribePacket(fromHost, direction.packet.data(), direction.packet.size(),
                                        direction.packetLength)
                             .c_str());
            direction.packet.clear();
            direction.packetLength = 0;
        }
    });
}

void TrafficLog::RestartStream(bool fromHost) {
    Direction& direction = fromHost ? fromHost_ : toHost_;
    std::lock_guard<std::mutex> lock(direction.mutex);
    for (auto& capture : captures_) capture->CutStream(fromHost);
    direction.framer.Reset();
    direction.packet.clear();
    direction.packetLength = 0;
}

void TrafficLog::AddNote(const std::string& text) {
    for (auto& capture : captures_) capture->AddNote(text);
    if (verbose_) std::fprintf(stderr, "btcard: = %s\n", text.c_str());
}

}  // namespace btcard
