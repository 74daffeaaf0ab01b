#include "tests/fuzz/caller_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "btcard/stream_interface.h"
#include "platform/constants.h"
#include "platform/platform.h"
#include "tests/fuzz/fuzz_input.h"

// The originals, reached through the linker's --wrap (the names are the
// platform functions' mangled names; size_t mangles as m on 64-bit hosts).
#if defined(__LP64__)
#define BTCARD_COPY_FROM(prefix) prefix##_ZN4plat14CopyFromCallerEPvPKvm
#define BTCARD_COPY_TO(prefix) prefix##_ZN4plat12CopyToCallerEPvPKvm
#else
#define BTCARD_COPY_FROM(prefix) prefix##_ZN4plat14CopyFromCallerEPvPKvj
#define BTCARD_COPY_TO(prefix) prefix##_ZN4plat12CopyToCallerEPvPKvj
#endif

extern "C" plat::BOOL BTCARD_COPY_FROM(__real_)(void* destination, const void* callerSource, size_t n);
extern "C" plat::BOOL BTCARD_COPY_TO(__real_)(void* callerDestination, const void* source, size_t n);

namespace fuzz {

namespace {

size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// `bytes` rounded up to pages, followed by one inaccessible page.
uint8_t* MapWithGuard(size_t bytes) {
    const size_t page = PageSize();
    const size_t rounded = (bytes + page - 1) / page * page;
    void* base = mmap(nullptr, rounded + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) Violation("caller memory could not be mapped");
    auto* bytesStart = static_cast<uint8_t*>(base);
    if (mprotect(bytesStart + rounded, page, PROT_NONE) != 0) Violation("guard page could not be made");
    return bytesStart + rounded;  // the guard
}

uint8_t* MapPage(int protection) {
    void* page = mmap(nullptr, PageSize(), protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) Violation("caller memory could not be mapped");
    return static_cast<uint8_t*>(page);
}

struct Range {
    uintptr_t start = 0;
    size_t length = 0;
    bool Holds(const void* at, size_t n) const {
        const auto a = reinterpret_cast<uintptr_t>(at);
        return a >= start && n <= length && a - start <= length - n;
    }
};

struct Watched {
    std::atomic<bool> on{false};
    Range in, out, returned;
};

// One request at a time: the harnesses make their calls from one thread.
Watched& TheWatch() {
    static Watched watched;
    return watched;
}

// The real buffers and scratch pages of every CallerMemory (caller_memory.h).
constexpr size_t kMaxAccessible = 8;
Range accessible[kMaxAccessible];
std::atomic<size_t> accessibleCount{0};

void AddAccessible(const uint8_t* end, size_t length) {
    const size_t n = accessibleCount.load();
    if (n == kMaxAccessible) return;  // later ones take the platform's copy
    accessible[n] = Range{reinterpret_cast<uintptr_t>(end) - length, length};
    accessibleCount.store(n + 1);
}

bool AlwaysAccessible(const void* at, size_t n) {
    const size_t count = accessibleCount.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; ++i) {
        if (accessible[i].Holds(at, n)) return true;
    }
    return false;
}

}  // namespace

CallerMemory::CallerMemory()
    : input_(MapWithGuard(kMaxBuffer)),
      output_(MapWithGuard(kMaxBuffer)),
      readOnly_(MapPage(PROT_READ)),
      unmapped_(MapPage(PROT_NONE)),
      scratch_(MapWithGuard(kScratchSize) - kScratchSize) {
    AddAccessible(input_, kMaxBuffer);
    AddAccessible(output_, kMaxBuffer);
    AddAccessible(scratch_ + kScratchSize, kScratchSize);
}

uint8_t* CallerMemory::Input(size_t length) { return input_ - (length < kMaxBuffer ? length : kMaxBuffer); }
uint8_t* CallerMemory::Output(size_t length) { return output_ - (length < kMaxBuffer ? length : kMaxBuffer); }
uint8_t* CallerMemory::ReadOnly(size_t length) {
    const size_t page = PageSize();
    return readOnly_ + page - (length < page ? length : page);
}

// The scratch page: input record, output record, the harness's own
// bytes-returned count, then a fuzzed request's.
plat::BOOL CallerMemory::Control(uintptr_t open, uint32_t code, const void* in, uint32_t inLength, void* out,
                                 uint32_t outLength) const {
    if (inLength > kRecordSize || outLength > kRecordSize) Violation("harness record too long");
    uint8_t* const inRecord = scratch_;
    uint8_t* const outRecord = scratch_ + kRecordSize;
    auto* const returned = reinterpret_cast<uint32_t*>(scratch_ + 2 * kRecordSize);
    if (in != nullptr && inLength > 0) std::memcpy(inRecord, in, inLength);
    const plat::BOOL ok = KVZ_IOControl(open, code, in != nullptr ? inRecord : nullptr, inLength,
                                        out != nullptr ? outRecord : nullptr, outLength, returned);
    if (out != nullptr && outLength > 0) std::memcpy(out, outRecord, outLength);
    return ok;
}

uint32_t* CallerMemory::Returned() const {
    return reinterpret_cast<uint32_t*>(scratch_ + 2 * kRecordSize + sizeof(uint32_t));
}

const uint8_t* CallerMemory::CountingBytes() {
    static const uint8_t* const bytes = [] {
        auto* made = new uint8_t[kMaxBuffer];  // lives for the process
        for (size_t i = 0; i < kMaxBuffer; ++i) made[i] = static_cast<uint8_t>(i);
        return made;
    }();
    return bytes;
}

CallerMemory& ProcessCallerMemory() {
    static CallerMemory* memory = new CallerMemory;  // lives for the process
    return *memory;
}

AccessWatch::AccessWatch(const void* in, size_t inLength, const void* out, size_t outLength, const void* returned) {
    Watched& w = TheWatch();
    w.in = {reinterpret_cast<uintptr_t>(in), in != nullptr ? inLength : 0};
    w.out = {reinterpret_cast<uintptr_t>(out), out != nullptr ? outLength : 0};
    w.returned = {reinterpret_cast<uintptr_t>(returned), returned != nullptr ? sizeof(uint32_t) : 0};
    w.on.store(true);
}

AccessWatch::~AccessWatch() { TheWatch().on.store(false); }

}  // namespace fuzz

extern "C" plat::BOOL BTCARD_COPY_FROM(__wrap_)(void* destination, const void* callerSource, size_t n) {
    fuzz::Watched& w = fuzz::TheWatch();
    if (n != 0 && w.on.load() && !w.in.Holds(callerSource, n) && !w.out.Holds(callerSource, n) &&
        !w.returned.Holds(callerSource, n)) {
        fuzz::Violation("a request read caller memory outside the lengths it was given");
    }
    if (n != 0 && destination != nullptr && fuzz::AlwaysAccessible(callerSource, n)) {
        std::memcpy(destination, callerSource, n);
        return plat::kTrue;
    }
    return BTCARD_COPY_FROM(__real_)(destination, callerSource, n);
}

extern "C" plat::BOOL BTCARD_COPY_TO(__wrap_)(void* callerDestination, const void* source, size_t n) {
    fuzz::Watched& w = fuzz::TheWatch();
    if (n != 0 && w.on.load() && !w.out.Holds(callerDestination, n) && !w.returned.Holds(callerDestination, n)) {
        fuzz::Violation("a request wrote caller memory outside the lengths it was given");
    }
    if (n != 0 && source != nullptr && fuzz::AlwaysAccessible(callerDestination, n)) {
        std::memcpy(callerDestination, source, n);
        return plat::kTrue;
    }
    return BTCARD_COPY_TO(__real_)(callerDestination, source, n);
}
