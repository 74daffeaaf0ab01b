// A 32-bit word shared between threads, reached only through the platform's
// interlocked operations (the device's compilers have no atomics of their
// own). It reads like the std::atomic<uint32_t> it stands for: every
// operation is indivisible and a full barrier. A load is an exchange that
// changes nothing, since the platform has no interlocked load.
#pragma once

#include <cstdint>

#include "platform/platform.h"

class InterlockedWord {
public:
    // Trivial, so that a zero-filled record holds a word of 0.
    InterlockedWord() = default;
    constexpr explicit InterlockedWord(uint32_t value) : word_(static_cast<int32_t>(value)) {}
    InterlockedWord(const InterlockedWord&) = delete;
    InterlockedWord& operator=(const InterlockedWord&) = delete;

    uint32_t load() const { return Unsigned(plat::InterlockedCompareExchange(&word_, 0, 0)); }
    void store(uint32_t value) { plat::InterlockedExchange(&word_, Signed(value)); }
    // Each returns the value before.
    uint32_t exchange(uint32_t value) { return Unsigned(plat::InterlockedExchange(&word_, Signed(value))); }
    uint32_t fetch_add(uint32_t n) { return Unsigned(plat::InterlockedExchangeAdd(&word_, Signed(n))); }
    uint32_t fetch_sub(uint32_t n) { return Unsigned(plat::InterlockedExchangeAdd(&word_, Signed(0u - n))); }
    // Each returns the value after.
    uint32_t increment() { return Unsigned(plat::InterlockedIncrement(&word_)); }
    uint32_t decrement() { return Unsigned(plat::InterlockedDecrement(&word_)); }
    // Stores `desired` when the word holds `expected`; otherwise puts the
    // value found into `expected`. True when it stored.
    bool compare_exchange(uint32_t& expected, uint32_t desired) {
        const uint32_t found = Unsigned(plat::InterlockedCompareExchange(&word_, Signed(desired), Signed(expected)));
        if (found == expected) return true;
        expected = found;
        return false;
    }

    InterlockedWord& operator=(uint32_t value) {
        store(value);
        return *this;
    }
    operator uint32_t() const { return load(); }

private:
    static constexpr int32_t Signed(uint32_t value) { return static_cast<int32_t>(value); }
    static constexpr uint32_t Unsigned(int32_t value) { return static_cast<uint32_t>(value); }

    // Changed by a load too (an exchange of a value with itself).
    mutable int32_t word_;
};
