// Reading a fuzz input as a sequence of small fields. Every read past the
// end gives zeros (and Empty() turns true), so any input parses.
#pragma once

#include <cstddef>
#include <cstdint>

struct DeviceContext;

namespace bench {
class StandaloneDevice;
}

namespace fuzz {

class ByteSource {
public:
    ByteSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return position_ >= size_; }
    size_t Remaining() const { return Empty() ? 0 : size_ - position_; }

    uint8_t Byte() { return Empty() ? 0 : data_[position_++]; }
    uint16_t Word() {
        const uint16_t low = Byte();
        return static_cast<uint16_t>(low | (Byte() << 8));
    }
    uint32_t Dword() {
        const uint32_t low = Word();
        return low | (static_cast<uint32_t>(Word()) << 16);
    }
    // Up to `n` bytes in place; *taken says how many there were.
    const uint8_t* Take(size_t n, size_t* taken) {
        const size_t available = Remaining();
        *taken = n < available ? n : available;
        const uint8_t* at = data_ + position_;
        position_ += *taken;
        return at;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// Stops the process the way a sanitizer report does, so that libFuzzer keeps
// the input: the harness found a broken invariant of the driver.
[[noreturn]] void Violation(const char* what);

// The device's rings keep the sizes they were made with (`receive`,
// `send`) and no write is left pending after its writer returned; taken
// inside the interrupt exclusion.
void CheckRingsAndPendingWrite(DeviceContext* ctx, uint32_t receive, uint32_t send);

// The device back to its open state for the next input, with its
// activity LED counted as armed: without a timer thread an armed timer
// never fires, and the open state disarms the LED, so every input would add
// one more timer to a list that only grows (and slows every later one).
void RestartWithoutTimerThread(bench::StandaloneDevice& device);

// The driver's diagnostic text is still formatted (debugMask stays as it
// is, so those paths are fuzzed too) but goes nowhere.
void QuietDebugOutput();

}  // namespace fuzz
