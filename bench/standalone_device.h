// A device context set up the way an open leaves it, without Card Services
// and without the card model: the benchmarks of the engine's hot paths, the
// callgrind counts and the card-side fuzzer drive the engine directly
// against a register window of their own.
//
//   PlainWindow window;                       // 64 bytes of plain memory
//   StandaloneDevice device(window.Base(), kEricssonCard);
//   ReceiveHardwareBuffer(device.Ctx());
//
// The window is either plain memory (the driver's loads and stores go
// straight to it, so a benchmark measures the driver alone) or a region of
// the host's register hooks (host::MapRegisterRegion), whose handlers play
// the card.
#pragma once

#include <cstdint>

struct DeviceContext;

namespace bench {

// Sixty-four bytes that the platform's register calls reach as plain memory.
class PlainWindow {
public:
    PlainWindow();
    volatile uint8_t* Base() { return bytes_; }
    uint8_t& operator[](uint32_t offset) { return const_cast<uint8_t&>(bytes_[offset]); }

private:
    alignas(64) volatile uint8_t bytes_[64];
};

class StandaloneDevice {
public:
    struct Options {
        // Start the activity LED's timer thread (the send-empty path arms it).
        bool timerThread = true;
    };
    // An open device on `registers` (not owned) for card type 2 or 3: rings
    // empty, engine state as a reset leaves it (without its sleeps), the
    // open-period defaults, settled, the card interrupt enabled.
    StandaloneDevice(volatile uint8_t* registers, uint32_t cardType);
    StandaloneDevice(volatile uint8_t* registers, uint32_t cardType, const Options& options);
    ~StandaloneDevice();
    StandaloneDevice(const StandaloneDevice&) = delete;
    StandaloneDevice& operator=(const StandaloneDevice&) = delete;

    DeviceContext* Ctx() const { return ctx_; }
    uintptr_t Handle() const { return reinterpret_cast<uintptr_t>(ctx_); }
    bool Valid() const { return ctx_ != nullptr; }

    // Back to the state the constructor made (rings, slots, pending write,
    // comm events, time-outs and DCB, counters), for the next fuzz input.
    void Restart();

private:
    DeviceContext* ctx_ = nullptr;
    volatile uint8_t* registers_;
    uint32_t cardType_;
};

}  // namespace bench
