// What the storm sends and how it accounts for it.
//
// Both directions carry ACL packets (H4 indicator 2) whose payload starts
// with a 32-bit sequence number and goes on with bytes derived from it, so
// that the receiving end can tell an intact packet from a damaged one and
// name every packet that never came. Host to module: handle 2, written by the
// storm's writer, checked by StormController behind the module. Module to
// host: handle 1, made by StormController at the line's pace, checked by the
// storm's reader.
//
// Every disruption the storm causes (card pulled, purge, line-rate switch, a
// write that failed part-way) is recorded as a window of time. At the end a
// packet that did not arrive intact must lie within a window of a cause that
// may lose it (allowing for the bytes queued ahead of the loss point), and
// its bytes are counted under that cause; any other loss is unaccounted and
// fails the storm.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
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

// Payload bytes of packet `seq`: 8 to 1021.
uint16_t PayloadLengthOf(uint32_t seq);
Bytes BuildPacket(uint16_t handle, uint32_t seq);
// True when `packet` (indicator first) is an intact storm packet of
// `handle`; its sequence number in *seq.
bool CheckPacket(const uint8_t* packet, size_t length, uint16_t handle, uint32_t* seq);

enum class Cause { Removal, ReceivePurge, TransmitPurge, RateSwitch, FailedWrite, CardOverrun, EndOfRun, Count };
const char* CauseName(Cause cause);

class Timeline {
public:
    // Returns the window's index; Close sets its end.
    size_t Open(Cause cause);
    void Close(size_t index);
    void Add(Cause cause, double start, double end);
    // The first cause (in the order of the enum) with a window that
    // [start - before, end + after] of its own meets, out of `allowed`.
    bool Attribute(double at, double before, double after, const std::vector<Cause>& allowed, Cause* cause) const;
    size_t CountOf(Cause cause) const;

private:
    struct Window {
        Cause cause;
        double start;
        double end;  // negative while open
    };
    mutable std::mutex mutex_;
    std::vector<Window> windows_;
};

// One direction's packets by sequence number.
class PacketLog {
public:
    struct Entry {
        uint32_t bytes = 0;  // H4 bytes of the packet
        double sent = -1;    // when it was handed on (written, or queued in the module)
        bool writeFailed = false;
        uint32_t arrivals = 0;
    };
    void Sent(uint32_t seq, uint32_t bytes, double at, bool writeFailed = false);
    // The write of a packet recorded by Sent returned -1 (at `at`).
    void MarkFailed(uint32_t seq, double at);
    enum class Arrival { First, Duplicate, OutOfOrder, NeverSent };
    Arrival Arrived(uint32_t seq);
    std::vector<Entry> Entries() const;
    uint32_t HighestArrived() const;

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    int64_t highestArrived_ = -1;
};

// The controller behind the storm's module: checks what the host sends and
// sends its own packets at the pace of the line.
class StormController : public sim::Controller {
public:
    StormController(PacketLog* fromHost, PacketLog* toHost);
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
    // Ericsson line-rate switch wants a quiet line.
    void Hold() { holds_.fetch_add(1); }
    void Release() { holds_.fetch_sub(1); }
    void Stop();

    uint64_t DamagedFromHost() const { return damaged_.load(); }
    // Intact packets that came twice or after a later one.
    uint64_t MisorderedFromHost() const { return misordered_.load(); }
    uint64_t OtherFromHost() const { return other_.load(); }
    std::vector<double> DamageTimes() const;

private:
    void Generate();

    PacketLog* const fromHost_;
    PacketLog* const toHost_;
    mutable std::mutex mutex_;
    Sink sink_;
    std::vector<double> damageTimes_;
    std::atomic<uint64_t> damaged_{0};
    std::atomic<uint64_t> other_{0};
    std::atomic<uint64_t> misordered_{0};
    std::atomic<uint32_t> pace_{0};
    std::atomic<int> holds_{0};
    std::atomic<bool> stop_{false};
    sim::BluetoothModule* module_ = nullptr;
    std::thread generator_;
};

}  // namespace storm
