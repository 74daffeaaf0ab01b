// What a socket records about the bytes that cross its register windows: a
// bounded trace of every access and the list of protocol violations, the
// things the driver did that the real card would not take.
//
// Both are owned by the socket (sim/socket.h), so they survive a removal and
// also show accesses that reached no card (a window mapped at an address
// the card does not decode, a released window, a card that is gone).
// Threads: any thread records or reads; each object has its own lock, a
// leaf in every lock order of the model.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim_threads.h"

namespace sim {

// One byte load or store through a register window.
struct RegisterAccess {
    uint32_t tick = 0;           // GetTickCount() at the access
    uint64_t microseconds = 0;   // steady clock, for ordering finer than a tick
    uint32_t windowAddress = 0;  // card address the window was mapped at
    uint8_t offset = 0;          // 0..63
    uint8_t value = 0;           // byte read or written
    bool write = false;
    bool reachedCard = false;  // false: no card decoded it (read gave 0xFF)
};

// A bounded record of register accesses: the oldest entries go first when
// it is full, so a long run does not grow without limit.
class RegisterTrace {
public:
    explicit RegisterTrace(size_t capacity = 65536);

    void SetEnabled(bool enabled);
    // Lock-free, for the access path to skip the work of a disabled trace.
    bool Enabled() const { return enabled_.load(std::memory_order_relaxed); }
    // Keeps the newest `capacity` entries; clears the trace.
    void SetCapacity(size_t capacity);

    void Record(const RegisterAccess& access);

    // The entries held now, oldest first.
    std::vector<RegisterAccess> Entries() const;
    // Only the writes (or reads) to one offset, oldest first.
    std::vector<uint8_t> WritesTo(uint8_t offset) const;
    std::vector<uint8_t> ReadsFrom(uint8_t offset) const;
    // Accesses recorded since the last Clear (including those no longer held).
    uint64_t TotalRecorded() const;
    void Clear();

private:
    mutable Mutex mutex_;
    std::atomic<bool> enabled_{true};
    size_t capacity_;
    std::vector<RegisterAccess> ring_;
    size_t next_ = 0;  // where the next entry goes once the ring is full
    uint64_t total_ = 0;
};

// Things the driver did on the register window that the card does not take.
enum class ViolationKind {
    WriteToBusySendBuffer,         // a send buffer written while its bytes are still going out
    SendLengthAbove15,             // a send length byte above 15 (the card sends 15)
    SendCommandWhileBusy,          // BUF_CTRL 1/2 for a buffer still sending (ignored)
    ReadOfBufferNotHandedOver,     // a receive buffer read that the card had not handed over (0xFF)
    ReleaseOfBufferNotHandedOver,  // BUF_CTRL 4/8 for a buffer not handed over (ignored)
    UnknownBufferCommand,          // a BUF_CTRL value the card does not know (ignored)
    BufferCommandInReset,          // BUF_CTRL written while the card is held in reset (ignored)
    AccessThroughReleasedWindow,   // a window used after CardReleaseWindow
    AccessWithoutConfiguration,    // the card reached while no configuration is held
    AccessOutsideCardWindow,       // a window mapped at an address the card does not decode
    ResetPulseTooShort,            // AUX_CTRL bit 7 released before its minimum time (the module stays in reset)
    RateLatchReleasedEarly,        // LINE_CTRL bit 4 cleared before its hold time (no rate latched)
    RateLatchNotHeldThroughReset,  // the latch was not set across the reset (no rate latched)
    UnsupportedRate,               // a rate code the card's link cannot run at (the link garbles)
};

const char* ViolationName(ViolationKind kind);

struct Violation {
    ViolationKind kind;
    uint8_t offset = 0;
    uint8_t value = 0;
    uint32_t tick = 0;
};

// A bounded list of violations with a count per kind that never drops.
class ViolationLog {
public:
    explicit ViolationLog(size_t capacity = 4096);

    void Add(ViolationKind kind, uint8_t offset, uint8_t value);

    std::vector<Violation> Entries() const;
    uint64_t Count() const;
    uint64_t Count(ViolationKind kind) const;
    // One line per violation held, for test failure messages.
    std::string Describe() const;
    void Clear();

private:
    static constexpr size_t kKinds = 14;
    mutable Mutex mutex_;
    size_t capacity_;
    std::vector<Violation> entries_;
    uint64_t counts_[kKinds] = {};
    uint64_t total_ = 0;
};

}  // namespace sim
