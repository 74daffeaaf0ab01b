// Replaces the global allocation functions of this test program (every form
// but the over-aligned ones, which keep the library's own pair) with malloc
// and free, counting on each thread that asked for a count. All of them are
// replaced together, so that a block never goes back through a deallocation
// function other than its own kind's, the sanitizers' included.
#include "tests/serial/allocation_count.h"

#include <cstdlib>
#include <new>

namespace {

thread_local int countingScopes = 0;
thread_local size_t allocations = 0;

void* Allocate(std::size_t size) {
    if (countingScopes > 0) ++allocations;
    return std::malloc(size == 0 ? 1 : size);
}

void* AllocateOrThrow(std::size_t size) {
    void* block = Allocate(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

namespace serial_test {

ThreadAllocationCount::ThreadAllocationCount() : start_(allocations) { ++countingScopes; }
ThreadAllocationCount::~ThreadAllocationCount() { --countingScopes; }
size_t ThreadAllocationCount::Count() const { return allocations - start_; }

}  // namespace serial_test

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
