// Replaces the two non-throwing forms of the global allocation functions for
// this test program. A call that is not made to fail forwards to the ordinary
// throwing form, so every block still comes from (and goes back to) the
// allocator in use, the sanitizers' included.
#include "tests/support/allocation_faults.h"

#include <atomic>
#include <new>

namespace {

std::atomic<int> countdown{-1};

bool FailThisOne() {
    int current = countdown.load();
    while (current >= 0) {
        if (countdown.compare_exchange_weak(current, current - 1)) {
            return current == 0;
        }
    }
    return false;
}

}  // namespace

namespace allocation_faults {

void FailNothrowNewAfter(int skip) { countdown.store(skip < 0 ? -1 : skip); }

}  // namespace allocation_faults

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (FailThisOne()) {
        return nullptr;
    }
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (FailThisOne()) {
        return nullptr;
    }
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

// The over-aligned forms: a record that embeds a critical section is aligned
// beyond the default new alignment on 32-bit targets (8 bytes on ARM), and
// goes through these there.
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    if (FailThisOne()) {
        return nullptr;
    }
    try {
        return ::operator new(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    if (FailThisOne()) {
        return nullptr;
    }
    try {
        return ::operator new[](size, alignment);
    } catch (...) {
        return nullptr;
    }
}
