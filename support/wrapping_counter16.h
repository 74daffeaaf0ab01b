// An unsigned 16-bit counter that wraps, shared between threads.
//
// The platform's interlocked operations are 32-bit only, so the count is
// kept in a 32-bit interlocked word and read back as its low 16 bits:
// callers see the counter's own width and its wrap from 0xFFFF to 0.
#pragma once

#include <cstdint>

#include "support/interlocked_word.h"

class WrappingCounter16 {
public:
    // Trivial, so that a zero-filled record holds a counter at 0.
    WrappingCounter16() = default;
    WrappingCounter16(const WrappingCounter16&) = delete;
    WrappingCounter16& operator=(const WrappingCounter16&) = delete;

    // Adds `n` and returns the value before.
    uint16_t fetch_add(uint16_t n) { return static_cast<uint16_t>(value_.fetch_add(n)); }
    uint16_t load() const { return static_cast<uint16_t>(value_.load()); }
    void store(uint16_t value) { value_.store(value); }

    WrappingCounter16& operator=(uint16_t value) {
        store(value);
        return *this;
    }
    operator uint16_t() const { return load(); }

private:
    InterlockedWord value_;
};
