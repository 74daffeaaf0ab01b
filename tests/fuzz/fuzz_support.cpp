#include <cstdio>
#include <cstdlib>

#include "bench/standalone_device.h"
#include "device/device_context.h"
#include "engine/interrupt_exclusion.h"
#include "platform/host.h"
#include "support/ring_buffer.h"
#include "tests/fuzz/fuzz_input.h"

namespace fuzz {

void Violation(const char* what) {
    std::fprintf(stderr, "fuzz: driver invariant broken: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

void CheckRingsAndPendingWrite(DeviceContext* ctx, uint32_t receive, uint32_t send) {
    InterruptExclusionScope inside(ctx);
    if (ctx->receiveBuffer->count() + ctx->receiveBuffer->free_space() != receive) {
        Violation("receiveBuffer changed its size");
    }
    if (ctx->sendBuffer->count() + ctx->sendBuffer->free_space() != send) Violation("sendBuffer changed its size");
    if (ctx->pendingWriteLength != 0) Violation("a write is still pending after it returned");
}

void RestartWithoutTimerThread(bench::StandaloneDevice& device) {
    device.Restart();
    InterruptExclusionScope inside(device.Ctx());
    device.Ctx()->activityTimerArmed = 1;
}

void QuietDebugOutput() {
    plat::host::SetDebugSink([](const std::u16string&) {});
}

}  // namespace fuzz
