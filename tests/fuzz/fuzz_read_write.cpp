// Fuzz target: the byte stream entry points with hostile buffers and lengths.
// KVZ_Read and KVZ_Write on a device set up as open (both card types, no
// card model: the interrupt service never runs, so what the receive ring
// holds is what the input put there), with counts from 0 to 65535 and
// buffers that are real and end right before a guard page, shorter than the
// count, null, unmapped or read-only; in between, bytes put into the receive
// ring, purges and time-outs. Every copy the driver makes of the caller's
// buffer is checked against the count it was given (caller_memory.h).
//
// What a read returns must be the oldest bytes the ring held, in order (an
// oracle of the ring in the harness); a write returns its count or -1, never
// takes more than 4096 bytes, and leaves no write pending. The bytes put
// into the ring follow one running pattern (each the one before plus one,
// modulo 256) and only reads and purges take them out, so what the ring
// holds is always the last `held` bytes of that pattern: the oracle is that
// count, and the bytes are compared and made a block at a time (byte loops
// here, instrumented for coverage like the driver, took most of the time).
//
// Input: one setup byte (bit 0: card type), then operations:
//   0 read      buffer kind byte, 16-bit count
//   1 write     buffer kind byte, 16-bit field: below 0x8000 a count of 0 to
//               4095, else a long count from a table (4096 to 65535)
//   2 receive   16-bit count: that many bytes of a running pattern put into
//               the receive ring as the card would (if they fit)
//   3 purge     flags byte
//   4 time-outs read interval byte (0xFF: MAXDWORD, a read that returns at
//               once), read constant byte (10 to 500 ms), write constant
//               byte (ms; 0, no limit, is taken as 1)
// Buffer kinds: 0 real, 1 real but shorter than the count, 2 null, 3
// unmapped, 4 read-only. A read into a buffer it cannot fill returns the
// bytes it placed before the fault and leaves the rest queued; a write from
// one it cannot read is refused.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/standalone_device.h"
#include "btcard/stream_interface.h"
#include "device/device_context.h"
#include "engine/interrupt_exclusion.h"
#include "engine/register_map.h"
#include "platform/constants.h"
#include "platform/serial_records.h"
#include "support/ring_buffer.h"
#include "tests/fuzz/caller_memory.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/virtual_time.h"

namespace {

constexpr size_t kMaxOperations = 128;
constexpr uint32_t kWriteFailed = 0xFFFFFFFFu;
constexpr uint32_t kMaxWrite = 4096;

// Two rounds of a pattern of period 256, so that a block of up to 256 bytes
// starting at any phase is one run of the table.
struct Cycle {
    uint8_t bytes[512];
    explicit Cycle(uint8_t step) {
        for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(i * step);
    }
};
const Cycle kRunning(1);  // the receive pattern
const Cycle kSevens(7);   // a caller's write bytes: i * 7

// `n` bytes of the cycle from phase `start`.
void FillFromCycle(const Cycle& cycle, uint8_t start, uint8_t* to, size_t n) {
    for (size_t done = 0; done < n; done += 256) {
        std::memcpy(to + done, cycle.bytes + static_cast<uint8_t>(start + done), std::min<size_t>(256, n - done));
    }
}

bool MatchesCycle(const Cycle& cycle, uint8_t start, const uint8_t* from, size_t n) {
    for (size_t done = 0; done < n; done += 256) {
        const size_t block = std::min<size_t>(256, n - done);
        if (std::memcmp(from + done, cycle.bytes + static_cast<uint8_t>(start + done), block) != 0) return false;
    }
    return true;
}

struct Bench {
    bench::PlainWindow window;
    std::unique_ptr<bench::StandaloneDevice> device;
    uint32_t receiveCapacity = 0;
    uint32_t sendCapacity = 0;
};

struct Harness {
    Bench benches[2];
    fuzz::CallerMemory memory;
};

Harness& TheHarness() {
    static Harness* harness = nullptr;
    if (harness != nullptr) return *harness;
    fuzz::QuietDebugOutput();
    fuzz::NothingArrivesWhileWaiting();
    harness = new Harness;  // lives for the process
    const uint32_t types[2] = {kEricssonCard, kTervaloCard};
    for (int i = 0; i < 2; ++i) {
        Bench& bench = harness->benches[i];
        bench::StandaloneDevice::Options options;
        options.timerThread = false;
        bench.device = std::make_unique<bench::StandaloneDevice>(bench.window.Base(), types[i], options);
        if (!bench.device->Valid()) fuzz::Violation("device context could not be created");
        DeviceContext* ctx = bench.device->Ctx();
        bench.receiveCapacity = ctx->receiveBuffer->count() + ctx->receiveBuffer->free_space();
        bench.sendCapacity = ctx->sendBuffer->count() + ctx->sendBuffer->free_space();
    }
    return *harness;
}

void SetTimeouts(uintptr_t open, const plat::COMMTIMEOUTS& timeouts) {
    TheHarness().memory.Control(open, plat::IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts);
}

enum class Kind { Real, Short, Null, Unmapped, ReadOnly };

// The buffer a kind byte names for `count` bytes; *real: how many of them
// the caller really has.
uint8_t* BufferFor(fuzz::CallerMemory& memory, uint8_t kindByte, uint32_t count, bool forRead, size_t* real) {
    const Kind kind = static_cast<Kind>(kindByte % 5);
    const size_t whole = count < fuzz::CallerMemory::kMaxBuffer ? count : fuzz::CallerMemory::kMaxBuffer;
    *real = 0;
    switch (kind) {
        case Kind::Real:
            *real = whole;
            return forRead ? memory.Output(whole) : memory.Input(whole);
        case Kind::Short:
            *real = whole / 2;
            return forRead ? memory.Output(*real) : memory.Input(*real);
        case Kind::Null:
            return nullptr;
        case Kind::Unmapped:
            return memory.Unmapped();
        case Kind::ReadOnly:
            // Readable: a write may take its bytes (a page of them), a read
            // must not fill it.
            if (!forRead) *real = whole < 4096 ? whole : 4096;
            return memory.ReadOnly(whole);
    }
    return nullptr;
}

uint32_t WriteCount(uint16_t field) {
    static const uint32_t kLongWrites[] = {4096, 4097, 8192, 0xFFFF};
    if ((field & 0x8000) == 0) return field % kMaxWrite;
    return kLongWrites[field % (sizeof kLongWrites / sizeof kLongWrites[0])];
}

void CheckInvariants(const Bench& bench, size_t held) {
    DeviceContext* ctx = bench.device->Ctx();
    fuzz::CheckRingsAndPendingWrite(ctx, bench.receiveCapacity, bench.sendCapacity);
    InterruptExclusionScope inside(ctx);
    if (ctx->receiveBuffer->count() != held) fuzz::Violation("receive ring lost or gained bytes");
    if (ctx->sendBuffer->count() > kMaxWrite) fuzz::Violation("send ring holds more than one write");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Harness& harness = TheHarness();
    fuzz::ByteSource in(data, size);
    const uint8_t setup = in.Byte();
    Bench& bench = harness.benches[setup & 1];
    bench::StandaloneDevice& device = *bench.device;
    DeviceContext* ctx = device.Ctx();
    const uintptr_t open = device.Handle();
    fuzz::RestartWithoutTimerThread(device);
    // A read returns at once with what is queued; a write that has to wait
    // gives up after 1 ms (of virtual time).
    SetTimeouts(open, {plat::MAXDWORD, plat::MAXDWORD, 0, 0, 1});

    // The receive ring holds the last `held` bytes of the pattern before
    // `pattern`, oldest first.
    size_t held = 0;
    uint8_t pattern = 0;
    std::vector<uint8_t> bytes;
    for (size_t op = 0; op < kMaxOperations && !in.Empty(); ++op) {
        switch (in.Byte() % 5) {
            case 0: {
                const uint8_t kind = in.Byte();
                const uint32_t count = in.Word();
                size_t real = 0;
                uint8_t* buffer = BufferFor(harness.memory, kind, count, true, &real);
                uint32_t got;
                {
                    fuzz::AccessWatch watch(nullptr, 0, buffer, count, nullptr);
                    got = KVZ_Read(open, buffer, count);
                }
                if (got > count) fuzz::Violation("read returned more than asked for");
                if (got > held) fuzz::Violation("read returned bytes the ring never held");
                if (got > real) fuzz::Violation("read claims bytes its buffer could not take");
                if (!MatchesCycle(kRunning, static_cast<uint8_t>(pattern - held), buffer, got)) {
                    fuzz::Violation("read returned bytes out of order");
                }
                held -= got;
                break;
            }
            case 1: {
                const uint8_t kind = in.Byte();
                const uint32_t count = WriteCount(in.Word());
                size_t real = 0;
                uint8_t* buffer = BufferFor(harness.memory, kind, count, false, &real);
                // The caller's own bytes, in a buffer of its own (the
                // read-only page keeps its zeros).
                const Kind chosen = static_cast<Kind>(kind % 5);
                if (chosen == Kind::Real || chosen == Kind::Short) FillFromCycle(kSevens, 0, buffer, real);
                uint32_t result;
                {
                    fuzz::AccessWatch watch(buffer, count, nullptr, 0, nullptr);
                    result = KVZ_Write(open, buffer, count);
                }
                if (result != count && result != kWriteFailed) fuzz::Violation("write result is neither count nor -1");
                if (count > kMaxWrite && result != kWriteFailed) fuzz::Violation("write above 4096 bytes accepted");
                if (result == count && count > real) fuzz::Violation("write took bytes its buffer does not have");
                break;
            }
            case 2: {
                const uint32_t count = in.Word() % 16384u;
                InterruptExclusionScope inside(ctx);
                if (ctx->receiveBuffer->free_space() >= count) {
                    bytes.resize(count);
                    FillFromCycle(kRunning, pattern, bytes.data(), count);
                    ctx->receiveBuffer->put(bytes.data(), count);
                    pattern = static_cast<uint8_t>(pattern + count);
                    held += count;
                }
                break;
            }
            case 3: {
                const uint32_t flags = in.Byte() & 0x0Fu;
                harness.memory.Control(open, plat::IOCTL_SERIAL_PURGE, &flags, sizeof flags);
                if (flags & plat::PURGE_RXCLEAR) held = 0;
                break;
            }
            case 4: {
                const uint32_t interval = in.Byte();
                // Never both read totals 0: with no card behind it nothing
                // arrives, and such a read rightly waits for ever.
                const uint32_t readConstant = (in.Byte() % 50u + 1u) * 10u;
                const uint32_t writeConstant = in.Byte();
                SetTimeouts(open, {interval == 0xFF ? plat::MAXDWORD : interval, interval == 0xFF ? plat::MAXDWORD : 0,
                                   readConstant, 0, writeConstant == 0 ? 1 : writeConstant});
                break;
            }
        }
        CheckInvariants(bench, held);
    }
    return 0;
}
