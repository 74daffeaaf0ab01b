#include "tests/storm/storm_traffic.h"

#include <algorithm>

namespace storm {

namespace {

const Clock::time_point kStart = Clock::now();

uint8_t PatternByte(uint32_t seq, uint32_t index) {
    return static_cast<uint8_t>(seq * 31u + index * 7u + 0x5Au);
}

// Packets the generator may have queued in the module beyond what the card
// took: enough to keep the line busy, few enough that the queue says little
// about when a packet was made.
constexpr size_t kModuleQueueLimit = 2048;

}  // namespace

double Now() { return std::chrono::duration<double>(Clock::now() - kStart).count(); }

uint16_t PayloadLengthOf(uint32_t seq) {
    const uint32_t mixed = (seq * 2654435761u) >> 16;
    return static_cast<uint16_t>(8 + mixed % 1014u);
}

Bytes BuildPacket(uint16_t handle, uint32_t seq) {
    const uint16_t length = PayloadLengthOf(seq);
    Bytes packet(5 + length);
    packet[0] = 0x02;
    const uint16_t handleAndFlags = static_cast<uint16_t>(handle | 0x2000);
    packet[1] = static_cast<uint8_t>(handleAndFlags);
    packet[2] = static_cast<uint8_t>(handleAndFlags >> 8);
    packet[3] = static_cast<uint8_t>(length);
    packet[4] = static_cast<uint8_t>(length >> 8);
    for (int i = 0; i < 4; ++i) packet[5 + i] = static_cast<uint8_t>(seq >> (8 * i));
    for (uint32_t i = 4; i < length; ++i) packet[5 + i] = PatternByte(seq, i);
    return packet;
}

bool CheckPacket(const uint8_t* packet, size_t length, uint16_t handle, uint32_t* seq) {
    if (length < 9 || packet[0] != 0x02) return false;
    const uint16_t handleAndFlags = static_cast<uint16_t>(packet[1] | (packet[2] << 8));
    if (handleAndFlags != (handle | 0x2000)) return false;
    const uint32_t payload = static_cast<uint32_t>(packet[3] | (packet[4] << 8));
    if (payload + 5 != length) return false;
    uint32_t s = 0;
    for (int i = 0; i < 4; ++i) s |= static_cast<uint32_t>(packet[5 + i]) << (8 * i);
    if (PayloadLengthOf(s) != payload) return false;
    for (uint32_t i = 4; i < payload; ++i) {
        if (packet[5 + i] != PatternByte(s, i)) return false;
    }
    *seq = s;
    return true;
}

const char* CauseName(Cause cause) {
    switch (cause) {
        case Cause::Removal:
            return "card pulled";
        case Cause::ReceivePurge:
            return "receive purge";
        case Cause::TransmitPurge:
            return "transmit purge";
        case Cause::RateSwitch:
            return "line-rate switch";
        case Cause::FailedWrite:
            return "failed write";
        case Cause::CardOverrun:
            return "card overrun (counted by the driver)";
        case Cause::EndOfRun:
            return "end of run";
        default:
            return "?";
    }
}

size_t Timeline::Open(Cause cause) {
    std::lock_guard<std::mutex> lock(mutex_);
    windows_.push_back({cause, Now(), -1});
    return windows_.size() - 1;
}

void Timeline::Close(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    windows_[index].end = Now();
}

void Timeline::Add(Cause cause, double start, double end) {
    std::lock_guard<std::mutex> lock(mutex_);
    windows_.push_back({cause, start, end});
}

bool Timeline::Attribute(double at, double before, double after, const std::vector<Cause>& allowed,
                         Cause* cause) const {
    std::lock_guard<std::mutex> lock(mutex_);
    bool found = false;
    for (const Window& w : windows_) {
        if (std::find(allowed.begin(), allowed.end(), w.cause) == allowed.end()) continue;
        const double end = w.end < 0 ? 1e18 : w.end;
        if (at >= w.start - before && at <= end + after) {
            if (!found || static_cast<int>(w.cause) < static_cast<int>(*cause)) *cause = w.cause;
            found = true;
        }
    }
    return found;
}

size_t Timeline::CountOf(Cause cause) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(
        std::count_if(windows_.begin(), windows_.end(), [&](const Window& w) { return w.cause == cause; }));
}

void PacketLog::Sent(uint32_t seq, uint32_t bytes, double at, bool writeFailed) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() <= seq) entries_.resize(seq + 1);
    Entry& e = entries_[seq];
    e.bytes = bytes;
    e.sent = at;
    e.writeFailed = writeFailed;
}

void PacketLog::MarkFailed(uint32_t seq, double at) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seq >= entries_.size()) return;
    entries_[seq].writeFailed = true;
    entries_[seq].sent = at;
}

PacketLog::Arrival PacketLog::Arrived(uint32_t seq) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seq >= entries_.size() || entries_[seq].sent < 0) return Arrival::NeverSent;
    Entry& e = entries_[seq];
    ++e.arrivals;
    if (e.arrivals > 1) return Arrival::Duplicate;
    if (static_cast<int64_t>(seq) <= highestArrived_) return Arrival::OutOfOrder;
    highestArrived_ = seq;
    return Arrival::First;
}

std::vector<PacketLog::Entry> PacketLog::Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

uint32_t PacketLog::HighestArrived() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return highestArrived_ < 0 ? 0 : static_cast<uint32_t>(highestArrived_);
}

StormController::StormController(PacketLog* fromHost, PacketLog* toHost) : fromHost_(fromHost), toHost_(toHost) {}

StormController::~StormController() { Stop(); }

void StormController::SetSink(Sink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
}

void StormController::FromHost(const uint8_t* packet, size_t length) {
    uint32_t seq = 0;
    if (CheckPacket(packet, length, kHostToModuleHandle, &seq)) {
        const PacketLog::Arrival arrival = fromHost_->Arrived(seq);
        if (arrival == PacketLog::Arrival::First) return;
        if (arrival != PacketLog::Arrival::NeverSent) {
            ++misordered_;
            return;
        }
    } else if (length == 0 || packet[0] != 0x02) {
        ++other_;
        return;
    }
    ++damaged_;
    std::lock_guard<std::mutex> lock(mutex_);
    damageTimes_.push_back(Now());
}

std::vector<double> StormController::DamageTimes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return damageTimes_;
}

void StormController::Start(sim::BluetoothModule* module) {
    module_ = module;
    generator_ = std::thread([this] { Generate(); });
}

void StormController::Stop() {
    stop_.store(true);
    if (generator_.joinable()) generator_.join();
}

void StormController::Generate() {
    // A byte budget that grows at the pace of the line: the far side keeps
    // sending whether the card takes its bytes or not (then they are lost).
    double budget = 0;
    double last = Now();
    uint32_t seq = 0;
    while (!stop_.load()) {
        const double now = Now();
        budget = std::min(budget + (now - last) * pace_.load(), 4096.0);
        last = now;
        Sink sink;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sink = sink_;
        }
        const Bytes packet = BuildPacket(kModuleToHostHandle, seq);
        if (!sink || holds_.load() != 0 || budget < packet.size() || module_->BytesQueuedForCard() > kModuleQueueLimit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        budget -= static_cast<double>(packet.size());
        toHost_->Sent(seq, static_cast<uint32_t>(packet.size()), Now());
        sink(packet);
        ++seq;
    }
}

}  // namespace storm
