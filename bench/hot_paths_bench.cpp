// Microbenchmarks of the driver's hot paths: the ring operations, one
// receive buffer through ReceiveHardwareBuffer, one FillSendBuffers, one
// interrupt exclusion enter and leave, and one whole receive interrupt.
//
// The register window is plain memory, so each figure is the driver's own
// code (and the platform's critical sections it takes), not the card model.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/standalone_device.h"
#include "device/device_context.h"
#include "engine/interrupt_exclusion.h"
#include "engine/interrupt_service.h"
#include "engine/receive_engine.h"
#include "engine/register_map.h"
#include "engine/transmit_engine.h"
#include "support/ring_buffer.h"

namespace {

std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
}

// put of one hardware buffer's worth into the receive ring; the ring is
// emptied (clear, two stores) whenever it would have to grow.
void BM_RingPut(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    RingBuffer ring(16384);
    const std::vector<uint8_t> bytes = Pattern(n);
    for (auto _ : state) {
        if (ring.free_space() < n) ring.clear();
        benchmark::DoNotOptimize(ring.put(bytes.data(), n));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_RingPut)->Arg(15)->Arg(31)->Arg(256);

// get as a reader takes it; the ring is refilled in one put when it runs low.
void BM_RingGet(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    RingBuffer ring(16384);
    const std::vector<uint8_t> fill = Pattern(16000);
    std::vector<uint8_t> out(n);
    for (auto _ : state) {
        if (ring.count() < n) ring.put(fill.data(), static_cast<uint32_t>(fill.size()));
        benchmark::DoNotOptimize(ring.get(out.data(), n));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_RingGet)->Arg(31)->Arg(256)->Arg(4096);

void BM_RingSkip(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    RingBuffer ring(4096);
    const std::vector<uint8_t> fill = Pattern(4000);
    for (auto _ : state) {
        if (ring.count() < n) ring.put(fill.data(), static_cast<uint32_t>(fill.size()));
        ring.skip(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_RingSkip)->Arg(15)->Arg(30);

// c_ptr on queued bytes that are already contiguous.
void BM_RingCPtrContiguous(benchmark::State& state) {
    RingBuffer ring(4096);
    const std::vector<uint8_t> fill = Pattern(1000);
    ring.put(fill.data(), 1000);
    for (auto _ : state) benchmark::DoNotOptimize(ring.c_ptr(0, 1000));
}
BENCHMARK(BM_RingCPtrContiguous);

// The transmit engine's pattern on the send ring: a writer's put, then the
// drain's c_ptr over everything queued and its skip of 30. The queue wraps
// round the storage now and then, and c_ptr then moves it to the start.
void BM_RingSendCycle(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    RingBuffer ring(4096);
    const std::vector<uint8_t> bytes = Pattern(n);
    for (auto _ : state) {
        ring.put(bytes.data(), n);
        benchmark::DoNotOptimize(ring.c_ptr(0, ring.count()));
        ring.skip(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_RingSendCycle)->Arg(30)->Arg(1021);

// A receive window whose two buffers are always full with `length` bytes.
struct FullReceiveWindow {
    explicit FullReceiveWindow(uint8_t length) : length_(length) { Refill(); }
    void Refill() {
        window[BUF_A] = length_;
        window[BUF_B] = length_;
        window[INT_STATUS] = INT_RECEIVE_A_FULL | INT_RECEIVE_B_FULL;
    }
    bench::PlainWindow window;
    uint8_t length_;
};

// One hardware receive buffer (length byte, both pages, acknowledgement,
// the flow test, put into receiveBuffer). The reader's side is a skip.
void BM_ReceiveHardwareBuffer(benchmark::State& state) {
    const auto length = static_cast<uint8_t>(state.range(0));
    FullReceiveWindow card(length);
    for (uint32_t i = 1; i < 0x20; ++i) card.window[i] = static_cast<uint8_t>(0x02 + i);
    card.window[BUF_A + 1] = 0x02;
    bench::StandaloneDevice device(card.window.Base(), kEricssonCard, {false});
    DeviceContext* ctx = device.Ctx();
    for (auto _ : state) {
        card.Refill();
        ReceiveHardwareBuffer(ctx);
        ctx->receiveBuffer->skip(length);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}
BENCHMARK(BM_ReceiveHardwareBuffer)->Arg(15)->Arg(31);

// One whole receive interrupt: the service's entry and exit, the status
// read, one buffer through the receive engine.
void BM_CardInterruptServiceReceive(benchmark::State& state) {
    FullReceiveWindow card(31);
    card.window[BUF_A + 1] = 0x02;
    bench::StandaloneDevice device(card.window.Base(), kEricssonCard, {false});
    DeviceContext* ctx = device.Ctx();
    for (auto _ : state) {
        card.Refill();
        CardInterruptService(device.Handle());
        ctx->receiveBuffer->skip(31);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 31);
}
BENCHMARK(BM_CardInterruptServiceReceive);

// One FillSendBuffers of `length` bytes with both hardware send buffers free
// (so 30 bytes move for a length of 30 or more).
void BM_FillSendBuffers(benchmark::State& state) {
    const auto length = static_cast<uint32_t>(state.range(0));
    bench::PlainWindow window;
    bench::StandaloneDevice device(window.Base(), kEricssonCard, {false});
    DeviceContext* ctx = device.Ctx();
    const std::vector<uint8_t> bytes = Pattern(length == 0 ? 1 : length);
    InterruptExclusionScope inside(ctx);
    for (auto _ : state) {
        ctx->txSlotBusy[0] = 0;
        ctx->txSlotBusy[1] = 0;
        benchmark::DoNotOptimize(FillSendBuffers(ctx, bytes.data(), length));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (length < 30 ? length : 30));
}
BENCHMARK(BM_FillSendBuffers)->Arg(0)->Arg(15)->Arg(30);

void BM_InterruptExclusionEnterLeave(benchmark::State& state) {
    bench::PlainWindow window;
    bench::StandaloneDevice device(window.Base(), kEricssonCard, {false});
    DeviceContext* ctx = device.Ctx();
    for (auto _ : state) {
        EnterInterruptExclusion(ctx);
        LeaveInterruptExclusion(ctx);
    }
}
BENCHMARK(BM_InterruptExclusionEnterLeave);

// The service's side of the exclusion, for comparison.
void BM_InterruptServiceBeginEnd(benchmark::State& state) {
    bench::PlainWindow window;
    bench::StandaloneDevice device(window.Base(), kEricssonCard, {false});
    DeviceContext* ctx = device.Ctx();
    for (auto _ : state) {
        if (BeginInterruptService(ctx)) EndInterruptService(ctx);
    }
}
BENCHMARK(BM_InterruptServiceBeginEnd);

}  // namespace

BENCHMARK_MAIN();
