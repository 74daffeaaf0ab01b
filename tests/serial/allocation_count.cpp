// Replaces the global allocation functions of this test program (every form
// but the over-aligned ones, which keep the library's own pair) with malloc
// and free, counting on each thread that asked for a count. All of them are
// replaced together, so that a block never goes back through a deallocation
// function other than its own kind's, the sanitizers' included.
#include "tests/serial/allocation_count.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(_WIN32)
#include <windows.h>

#include <cstdio>
#define BTCARD_ALLOCATION_STACKS 1
#elif __has_include(<execinfo.h>)
#include <execinfo.h>
#include <unistd.h>
#define BTCARD_ALLOCATION_STACKS 1
#endif

namespace {

thread_local int countingScopes = 0;
thread_local size_t allocations = 0;

#ifdef BTCARD_ALLOCATION_STACKS
int CaptureStack(void** frames, int size) {
#if defined(_WIN32)
    return ::CaptureStackBackTrace(0, static_cast<DWORD>(size), frames, nullptr);
#else
    return backtrace(frames, size);
#endif
}

// The stacks of the first counted allocations of the thread, to say where a
// count came from.
constexpr int kStacks = 4;
constexpr int kFrames = 40;
struct Stack {
    void* frames[kFrames];
    int depth;
};
thread_local Stack stacks[kStacks];
thread_local size_t stacksFrom = 0;  // the count at the start of the scope
thread_local bool recording = false;

void RecordStack() {
    const size_t index = allocations - stacksFrom - 1;
    if (recording || index >= kStacks) return;
    recording = true;
    Stack& stack = stacks[index];
    stack.depth = CaptureStack(stack.frames, kFrames);
    recording = false;
}
#endif

void* Allocate(std::size_t size) {
    if (countingScopes > 0) {
        ++allocations;
#ifdef BTCARD_ALLOCATION_STACKS
        RecordStack();
#endif
    }
    return std::malloc(size == 0 ? 1 : size);
}

void* AllocateOrThrow(std::size_t size) {
    void* block = Allocate(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

namespace serial_test {

ThreadAllocationCount::ThreadAllocationCount() : start_(allocations) {
#ifdef BTCARD_ALLOCATION_STACKS
    // The unwinder loads itself on its first use: not inside the count.
    void* frame[1];
    (void)CaptureStack(frame, 1);
    stacksFrom = allocations;
#endif
    ++countingScopes;
}
ThreadAllocationCount::~ThreadAllocationCount() { --countingScopes; }
size_t ThreadAllocationCount::Count() const { return allocations - start_; }

void ThreadAllocationCount::PrintStacks() const {
#ifdef BTCARD_ALLOCATION_STACKS
    // What the printing allocates is not counted.
    const size_t counted = Count();
    --countingScopes;
    for (size_t i = 0; i < counted && i < kStacks; ++i) {
#if defined(_WIN32)
        // The program's own frames as offsets in its image, for addr2line
        // with the image base added.
        const auto image = reinterpret_cast<uintptr_t>(::GetModuleHandleW(nullptr));
        std::fprintf(stderr, "allocation stack (image at %p):\n", reinterpret_cast<void*>(image));
        for (int frame = 0; frame < stacks[i].depth; ++frame) {
            const auto address = reinterpret_cast<uintptr_t>(stacks[i].frames[frame]);
            std::fprintf(stderr, "  %p (image+0x%llx)\n", stacks[i].frames[frame],
                         static_cast<unsigned long long>(address - image));
        }
#else
        static const char kHeader[] = "allocation stack:\n";
        (void)!write(2, kHeader, sizeof kHeader - 1);
        backtrace_symbols_fd(stacks[i].frames, stacks[i].depth, 2);
#endif
    }
    ++countingScopes;
#endif
}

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
