// Counts what the calling thread allocates through the global operator new
// while a ThreadAllocationCount of its own lives (allocation_count.cpp
// replaces the allocation functions of this test program; the over-aligned
// forms are not counted).
#pragma once

#include <cstddef>

namespace serial_test {

class ThreadAllocationCount {
public:
    ThreadAllocationCount();
    ~ThreadAllocationCount();
    ThreadAllocationCount(const ThreadAllocationCount&) = delete;
    ThreadAllocationCount& operator=(const ThreadAllocationCount&) = delete;

    // The allocations since this count started.
    size_t Count() const;
    // Writes the stacks of the first few of them to standard error (where
    // the platform's library can take a stack: glibc's backtrace, Windows).
    void PrintStacks() const;

private:
    size_t start_;
};

}  // namespace serial_test
