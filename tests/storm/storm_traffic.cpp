#include "tests/storm/storm_traffic.h"

#include <algorithm>

namespace storm {

namespace {

const Clock::time_point kStart = Clock::now();

uint8_t PatternByte(uint32_t seq, uint32_t index) { return static_cast<uint8_t>(seq * 31u + index * 7u + 0x5Au); }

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

uint32_t PacketLengthOf(uint32_t seq) { return 5u + PayloadLengthOf(seq); }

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

size_t StreamScanner::Matching(size_t start, uint32_t* seq, uint32_t* length) const {
    const uint8_t* p = pending_.data() + start;
    const size_t n = pending_.size() - start;
    *length = 0;
    if (n < 1 || p[0] != 0x02) return 0;
    const uint16_t handleAndFlags = static_cast<uint16_t>(handle_ | 0x2000);
    if (n < 2) return 1;
    if (p[1] != static_cast<uint8_t>(handleAndFlags)) return 1;
    if (n < 3) return 2;
    if (p[2] != static_cast<uint8_t>(handleAndFlags >> 8)) return 2;
    if (n < 9) return n;  // the length and the sequence number are checked together
    const uint32_t payload = static_cast<uint32_t>(p[3] | (p[4] << 8));
    uint32_t s = 0;
    for (int i = 0; i < 4; ++i) s |= static_cast<uint32_t>(p[5 + i]) << (8 * i);
    if (PayloadLengthOf(s) != payload) return 3;
    *seq = s;
    *length = 5 + payload;
    size_t i = 9;
    for (; i < n && i < *length; ++i) {
        if (p[i] != PatternByte(s, static_cast<uint32_t>(i - 5))) break;
    }
    return i;
}

void StreamScanner::Feed(const uint8_t* data, size_t n, std::vector<Found>* found) {
    pending_.insert(pending_.end(), data, data + n);
    size_t start = 0;
    while (start < pending_.size()) {
        uint32_t seq = 0, length = 0;
        const size_t available = pending_.size() - start;
        const size_t matching = Matching(start, &seq, &length);
        if (length != 0 && matching >= length) {
            found->push_back({seq, length});
            start += length;
            continue;
        }
        if (matching == available) break;  // a packet still coming
        ++skipped_;
        ++start;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start));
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
            return "Tervalo rate latch";
        case Cause::SwitchAfterCut:
            return "card reset after an Ericsson switch sent inside a cut packet";
        case Cause::FailedWrite:
            return "failed write";
        case Cause::CardOverrun:
            return "card overrun (counted by the driver)";
        case Cause::ModuleInReset:
            return "handed to the module while the card was in reset";
        case Cause::DriverReset:
            return "card reset by the driver (a receive buffer out of turn)";
        case Cause::BeforeFirstIndicator:
            return "before the first packet indicator after a reopen's reset";
        case Cause::EndOfRun:
            return "end of run";
        default:
            return "?";
    }
}

void PacketAccount::Sent(uint32_t seq) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seq + 1 > sent_) sent_ = seq + 1;
    if (arrived_.size() < sent_) arrived_.resize(sent_ + 4096, false);
}

PacketAccount::Arrival PacketAccount::Arrived(uint32_t seq) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seq >= sent_) return Arrival::NeverSent;
    if (arrived_[seq]) return Arrival::Again;
    arrived_[seq] = true;
    // An intact packet after a later one is out of order.
    if (static_cast<int64_t>(seq) < highest_) return Arrival::Again;
    highest_ = seq;
    return Arrival::First;
}

void PacketAccount::Cut(Cause cause, uint32_t first, uint32_t last) {
    if (first == kNoPacket || last == kNoPacket || last < first) return;
    std::lock_guard<std::mutex> lock(mutex_);
    spans_.push_back({cause, first, last});
}

size_t PacketAccount::Open(Cause cause, uint32_t first) {
    std::lock_guard<std::mutex> lock(mutex_);
    spans_.push_back({cause, first, kNoPacket});
    return spans_.size() - 1;
}

void PacketAccount::Close(size_t cut, uint32_t last) {
    std::lock_guard<std::mutex> lock(mutex_);
    spans_[cut].last = last;
    if (last == kNoPacket || last < spans_[cut].first) spans_[cut].last = spans_[cut].first - 1;
}

size_t PacketAccount::CutCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return spans_.size();
}

uint32_t PacketAccount::SentCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

uint32_t PacketAccount::Highest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return highest_ < 0 ? kNoPacket : static_cast<uint32_t>(highest_);
}

uint32_t PacketAccount::NextExpected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<uint32_t>(highest_ + 1);
}

std::string PacketAccount::CutsAround(uint32_t seq) const {
    const Span* below = nullptr;
    const Span* above = nullptr;
    for (const Span& span : spans_) {
        if (span.last != kNoPacket && span.last < seq && (below == nullptr || span.last > below->last)) below = &span;
        if (span.first > seq && (above == nullptr || span.first < above->first)) above = &span;
    }
    auto describe = [](const Span* span) {
        if (span == nullptr) return std::string("none");
        return std::string(CauseName(span->cause)) + " " + std::to_string(span->first) + " to " +
               std::to_string(span->last);
    };
    return describe(below) + "; " + describe(above);
}

PacketAccount::Tally PacketAccount::Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Tally t;
    for (const Span& span : spans_) {
        if (span.last != kNoPacket && span.last >= span.first) ++t.cuts[static_cast<int>(span.cause)];
    }
    for (uint32_t seq = 0; seq < sent_; ++seq) {
        const uint32_t bytes = PacketLengthOf(seq);
        ++t.packets;
        t.bytes += bytes;
        if (arrived_[seq]) {
            ++t.arrived;
            t.arrivedBytes += bytes;
            continue;
        }
        int cause = -1;
        for (const Span& span : spans_) {
            const uint32_t last = span.last == kNoPacket ? sent_ : span.last;
            if (seq < span.first || seq > last) continue;
            if (cause < 0 || static_cast<int>(span.cause) < cause) cause = static_cast<int>(span.cause);
        }
        if (cause >= 0) {
            ++t.lostPackets[cause];
            t.lostBytes[cause] += bytes;
        } else {
            ++t.unaccountedPackets;
            t.unaccountedBytes += bytes;
            if (t.firstUnaccounted == kNoPacket) {
                t.firstUnaccounted = seq;
                t.cutsAroundFirst = CutsAround(seq);
            }
        }
    }
    return t;
}

StormController::StormController(PacketAccount* toHost) : toHost_(toHost) {}

StormController::~StormController() { Stop(); }

void StormController::SetSink(Sink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
}

void StormController::FromHost(const uint8_t*, size_t) { fromHost_.fetch_add(1, std::memory_order_relaxed); }

uint32_t StormController::Hold() {
    holds_.fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex_);
    return handed_.load() == 0 ? kNoPacket : handed_.load() - 1;
}

uint32_t StormController::LastHanded() const {
    const uint32_t handed = handed_.load();
    return handed == 0 ? kNoPacket : handed - 1;
}

uint32_t StormController::PacketOnTheWire(uint64_t ahead) const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t seq = handed_.load();
    uint64_t queued = module_->BytesQueuedForCard();
    if (queued <= ahead) {
        // That byte is not handed on yet: it lies in the packets to come.
        for (uint64_t beyond = ahead - queued; beyond >= PacketLengthOf(seq); ++seq) beyond -= PacketLengthOf(seq);
        return seq;
    }
    queued -= ahead;
    while (seq > 0 && queued > 0) {
        --seq;
        const uint32_t length = PacketLengthOf(seq);
        if (queued <= length) break;
        queued -= length;
    }
    return seq;
}

uint32_t StormController::PacketAtOffset(uint32_t from, uint64_t offset) const {
    const uint32_t handed = handed_.load();
    uint32_t seq = from;
    for (; seq < handed; ++seq) {
        const uint32_t length = PacketLengthOf(seq);
        if (offset < length) return seq;
        offset -= length;
    }
    return handed == 0 ? kNoPacket : handed - 1;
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
    // sending whether the card takes its bytes or not.
    double budget = 0;
    double last = Now();
    while (!stop_.load()) {
        const double now = Now();
        budget = std::min(budget + (now - last) * pace_.load(), 4096.0);
        last = now;
        const uint32_t seq = handed_.load();
        const Bytes packet = BuildPacket(kModuleToHostHandle, seq);
        bool handed = false;
        if (budget >= packet.size() && module_->BytesQueuedForCard() <= kModuleQueueLimit) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (sink_ && holds_.load() == 0) {
                toHost_->Sent(seq);
                const uint64_t droppedBefore = module_->Counters().packetsDropped;
                sink_(packet);
                // A module in reset drops what it is given: the driver reset
                // the card on its own (a receive buffer out of turn).
                if (module_->Counters().packetsDropped != droppedBefore) {
                    droppedByModule_.fetch_add(1);
                    toHost_->Cut(Cause::ModuleInReset, seq, seq);
                }
                handed_.store(seq + 1);
                handed = true;
            }
        }
        if (!handed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        budget -= static_cast<double>(packet.size());
    }
}

}  // namespace storm
