#include "tools/btcard/traffic_log.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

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
    // -w writes what btmon's -w does: btmon's own format.
    for (const Wanted& wanted : {Wanted{captures.writePath, sim::CaptureFormat::Monitor},
                                 Wanted{captures.capturePath, captures.captureFormat}}) {
        if (wanted.path.empty()) continue;
        auto writer = std::make_unique<sim::BtsnoopWriter>(wanted.path, wanted.format);
        if (!writer->IsOpen()) {
            *error = "cannot write " + wanted.path + ": " + writer->OpenError();
            return nullptr;
        }
        log->captures_.push_back(std::move(writer));
    }
    if (captures.monitorPty) {
        log->monitor_ = MonitorPty::Open(error);
        if (!log->monitor_) return nullptr;
        log->captures_.push_back(std::make_unique<sim::BtsnoopWriter>(log->monitor_, sim::CaptureFormat::Monitor));
    }
    return log;
}

void TrafficLog::Line(const std::string& text) const {
    if (!verbose_) {
        std::fprintf(stderr, "btcard: %s\n", text.c_str());
        return;
    }
    timeval now{};
    ::gettimeofday(&now, nullptr);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    std::fprintf(stderr, "btcard: %s.%06ld %s\n", stamp, static_cast<long>(now.tv_usec), text.c_str());
}

void TrafficLog::AddBytes(bool fromHost, const uint8_t* data, size_t length) {
    Direction& direction = fromHost ? fromHost_ : toHost_;
    std::lock_guard<std::mutex> lock(direction.mutex);
    for (auto& capture : captures_) capture->AddBytes(fromHost, data, length);
    if (!verbose_) return;
    direction.framer.Feed(data, length, [&](sim::H4Framer::Piece piece, const uint8_t* bytes, size_t n, bool ends) {
        if (piece == sim::H4Framer::Piece::Garbage) {
            Line(DescribePacket(fromHost, bytes, n));
            return;
        }
        size_t keep = direction.packet.size() < kDescribedBytes ? kDescribedBytes - direction.packet.size() : 0;
        direction.packet.insert(direction.packet.end(), bytes, bytes + (n < keep ? n : keep));
        direction.packetLength += n;
        if (ends) {
            Line(DescribePacket(fromHost, direction.packet.data(), direction.packet.size(), direction.packetLength));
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
    if (verbose_) Line("= " + text);
}

void TrafficLog::Say(const std::string& text) {
    for (auto& capture : captures_) capture->AddNote(text);
    Line(text);
}

}  // namespace btcard
