// What the storm sends and how it accounts for it.
//
// Both directions carry ACL packets (H4 indicator 2) whose payload starts
// with a 32-bit sequence number and goes on with bytes derived from it, so
// that the receiving end can tell an intact packet from a damaged one and
// name every packet that never came. Host to module: handle 2, written by the
// storm's writer and checked on the card's link as the module receives it.
// Module to host: handle 1, made by StormController at the line's pace,
// checked by the storm's reader.
//
// Accounting is by sequence number, not by time. Every disturbance the storm
// makes (a pull, a purge, a line-rate switch, a write that failed) records
// the packets it can really have cut, worked out from where the traffic stood
// when it struck: the packets on the wire or in the rings at a pull, the
// packets that held the bytes a purge removed. At the end every packet that
// did not arrive intact must lie in the cut of such a disturbance, and is
// counted under its cause; one lost outside fails the storm.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/bluetooth_module.h"
#include "sim/controller.h"

namespace storm {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Seconds since the storm began.
double Now();

constexpr uint16_t kModuleToHostHandle = 0x0001;
constexpr uint16_t kHostToModuleHandle = 0x0002;
constexpr uint32_t kNoPacket = 0xFFFFFFFFu;

// Payload bytes of packet `seq`: 8 to 1021; H4 bytes: payload and 5.
uint16_t PayloadLengthOf(uint32_t seq);
uint32_t PacketLengthOf(uint32_t seq);
Bytes BuildPacket(uint16_t handle, uint32_t seq);

// Finds the intact storm packets of one handle in a byte stream that may have
// gaps and garbage: a packet is taken only when every byte matches what its
// sequence number says; a byte that begins no intact packet is skipped, and
// the search goes on with the next one. So a cut loses only the packets it
// cut, never the ones after it.
class StreamScanner {
public:
    struct Found {
        uint32_t seq;
        uint32_t length;
    };
    explicit StreamScanner(uint16_t handle) : handle_(handle) {}
    // Appends the intact packets the bytes complete to *found, in order.
    void Feed(const uint8_t* data, size_t n, std::vector<Found>* found);
    // Forgets a partial packet.
    void Reset() { pending_.clear(); }
    // Bytes kept as the start of a packet not yet complete.
    size_t Pending() const { return pending_.size(); }
    uint64_t SkippedBytes() const { return skipped_; }

private:
    // How many bytes from `start` agree with a packet; *length is the
    // packet's length once its header is in, else 0.
    size_t Matching(size_t start, uint32_t* seq, uint32_t* length) const;

    const uint16_t handle_;
    std::vector<uint8_t> pending_;
    uint64_t skipped_ = 0;
};

enum class Cause {
    Removal,               // on the wire or in the rings when the card was pulled
    ReceivePurge,          // held bytes the receive purge removed
    TransmitPurge,         // in the send ring or the pending write when it was purged
    RateSwitch,            // on the wire while the Tervalo card latched its new rate
    SwitchAfterCut,        // in the rings when an Ericsson switch sent inside a cut packet ended in a card reset
    FailedWrite,           // the write returned less than its count
    CardOverrun,           // lost by the card, counted by the driver (--card-overruns)
    ModuleInReset,         // handed to the module while the card held it in reset
    DriverReset,           // on the way or in the rings when the driver reset the card on its own
    BeforeFirstIndicator,  // sent first after a reopen, before the first packet that came whole
    EndOfRun,              // still on the way when the storm stopped
    Count
};
const char* CauseName(Cause cause);

// The packets of one direction: how many were handed on, which arrived
// intact, and the cuts that excuse the others.
class PacketAccount {
public:
    // Packet `seq` handed on (sequence numbers come in order from 0).
    void Sent(uint32_t seq);
    enum class Arrival { First, Again, NeverSent };
    Arrival Arrived(uint32_t seq);
    // The packets from `first` to `last` (inclusive) may have been lost to
    // `cause`. An open cut (Open) ends where Close says.
    void Cut(Cause cause, uint32_t first, uint32_t last);
    size_t Open(Cause cause, uint32_t first);
    void Close(size_t cut, uint32_t last);
    uint32_t SentCount() const;
    // Cuts made so far.
    size_t CutCount() const;
    // The highest sequence number that arrived, kNoPacket before any.
    uint32_t Highest() const;
    // The first packet not known to have arrived: one after the highest.
    uint32_t NextExpected() const;

    struct Tally {
        uint64_t packets = 0, bytes = 0, arrived = 0, arrivedBytes = 0;
        uint64_t lostPackets[static_cast<int>(Cause::Count)] = {};
        uint64_t lostBytes[static_cast<int>(Cause::Count)] = {};
        uint64_t cuts[static_cast<int>(Cause::Count)] = {};
        uint64_t unaccountedPackets = 0, unaccountedBytes = 0;
        uint32_t firstUnaccounted = kNoPacket;
        std::string cutsAroundFirst;  // the cuts that end before it and begin after it
    };
    Tally Count() const;

private:
    // The nearest cuts below and above `seq`, for the report (mutex_ held).
    std::string CutsAround(uint32_t seq) const;

    struct Span {
        Cause cause;
        uint32_t first;
        uint32_t last;  // kNoPacket while open
    };
    mutable std::mutex mutex_;
    uint32_t sent_ = 0;
    std::vector<bool> arrived_;  // one bit a packet: the soak's memory stays flat
    int64_t highest_ = -1;
    std::vector<Span> spans_;
};

// The controller behind the storm's module: sends its own packets at the
// pace of the line and takes what the host sends (the storm checks that on
// the link, where the module receives it).
class StormController : public sim::Controller {
public:
    StormController(PacketAccount* toHost);
    ~StormController() override;

    void SetSink(Sink sink) override;
    void FromHost(const uint8_t* packet, size_t length) override;
    void Reset() override {}

    // Starts sending toward the host at about `bytesPerSecond`, never more
    // than a few packets ahead of what the card took from the module.
    void Start(sim::BluetoothModule* module);
    void SetPace(uint32_t bytesPerSecond) { pace_.store(bytesPerSecond); }
    // Holds its sending while any hold is on: a controller that was reset
    // has no connection until the host has opened the device anew, and the
    // Ericsson line-rate switch wants a quiet line. When Hold returns, no
    // packet is being handed on; it returns the last one handed on.
    uint32_t Hold();
    void Release() { holds_.fetch_sub(1); }
    void Stop();

    // The last packet handed on to the module, kNoPacket before any.
    uint32_t LastHanded() const;
    // The packet the module is sending now: the one holding the first byte
    // of those it still has queued (or the next one when none are); with
    // `ahead`, the one holding the byte that many bytes after that one
    // (counting on into packets not yet handed on).
    uint32_t PacketOnTheWire(uint64_t ahead = 0) const;
    // The packet that holds byte `offset` counted from the start of packet
    // `from`; kNoPacket when that lies beyond the last one handed on.
    uint32_t PacketAtOffset(uint32_t from, uint64_t offset) const;

    uint64_t PacketsFromHost() const { return fromHost_.load(); }
    uint64_t DroppedByModule() const { return droppedByModule_.load(); }

private:
    void Generate();

    PacketAccount* const toHost_;
    mutable std::mutex mutex_;  // the sink and the hand-over of a packet
    Sink sink_;
    std::atomic<uint64_t> fromHost_{0};
    std::atomic<uint64_t> droppedByModule_{0};
    std::atomic<uint32_t> pace_{0};
    std::atomic<int> holds_{0};
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> handed_{0};  // packets handed on so far
    sim::BluetoothModule* module_ = nullptr;
    std::thread generator_;
};

}  // namespace storm
