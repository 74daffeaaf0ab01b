// Fuzz target: the card's side. Whatever the card shows the interrupt
// service (status bits, length bytes, buffer contents, buffers out of turn,
// interrupts with nothing pending, a card that reads 0xFF) comes from the
// input, and CardInterruptService runs against it on a device set up as
// open, between reads, writes, purges and comm-event masks of a client.
//
// Input: one setup byte (bit 0: card type, bit 1: awaiting sync), then
// operations, each an opcode byte and its fields:
//   0 interrupt  n, then n bytes: the answers to the service's register reads
//   1 read       16-bit count
//   2 write      16-bit count (only while the transmit engine is idle, so that
//                the write never waits)
//   3 rate phase 0 idle, 1 command queued, 2 waiting for the card's answer
//   4 events     wait mask byte, event character byte
//   5 purge      flags byte
//   6 status     GET_COMMSTATUS
//   7 crowd      16-bit count of filler bytes put into receiveBuffer (if they fit)
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/standalone_device.h"
#include "btcard/stream_interface.h"
#include "device/device_context.h"
#include "engine/interrupt_exclusion.h"
#include "engine/interrupt_service.h"
#include "engine/register_map.h"
#include "platform/constants.h"
#include "platform/serial_records.h"
#include "support/ring_buffer.h"
#include "tests/fuzz/caller_memory.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/scripted_card.h"
#include "tests/fuzz/virtual_time.h"

namespace {

constexpr size_t kMaxOperations = 256;
constexpr uint32_t kWriteFailed = 0xFFFFFFFFu;

struct Bench {
    fuzz::ScriptedCard card;
    std::unique_ptr<bench::StandaloneDevice> device;
    uint32_t receiveCapacity = 0;
    uint32_t sendCapacity = 0;
};

Bench& DeviceFor(uint32_t cardType) {
    static Bench* benches[2] = {nullptr, nullptr};
    Bench*& slot = benches[cardType == kTervaloCard ? 1 : 0];
    if (slot == nullptr) {
        fuzz::QuietDebugOutput();
        fuzz::NothingArrivesWhileWaiting();  // no card model, no timer thread
        slot = new Bench;                    // lives for the process: the fuzzer never returns
        bench::StandaloneDevice::Options options;
        options.timerThread = false;
        slot->device = std::make_unique<bench::StandaloneDevice>(slot->card.Window(), cardType, options);
        if (!slot->device->Valid()) fuzz::Violation("device context could not be created");
        DeviceContext* ctx = slot->device->Ctx();
        slot->receiveCapacity = ctx->receiveBuffer->count() + ctx->receiveBuffer->free_space();
        slot->sendCapacity = ctx->sendBuffer->count() + ctx->sendBuffer->free_space();
    }
    return *slot;
}

void SetNonBlockingTimeouts(uintptr_t open) {
    // A read returns at once with what is queued; a write that has to wait
    // gives up after 1 ms.
    const plat::COMMTIMEOUTS timeouts{plat::MAXDWORD, plat::MAXDWORD, 0, 0, 1};
    fuzz::ProcessCallerMemory().Control(open, plat::IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts);
}

void CheckInvariants(const Bench& bench) {
    DeviceContext* ctx = bench.device->Ctx();
    fuzz::CheckRingsAndPendingWrite(ctx, bench.receiveCapacity, bench.sendCapacity);
    InterruptExclusionScope inside(ctx);
    if (ctx->nextRxSlot > 1 || ctx->nextTxSlot > 1) fuzz::Violation("slot index out of range");
}

bool TransmitIdle(DeviceContext* ctx) {
    InterruptExclusionScope inside(ctx);
    return ctx->sendBuffer->count() == 0 && ctx->pendingWriteLength == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ByteSource in(data, size);
    const uint8_t setup = in.Byte();
    Bench& bench = DeviceFor((setup & 1) != 0 ? kTervaloCard : kEricssonCard);
    bench::StandaloneDevice& device = *bench.device;
    DeviceContext* ctx = device.Ctx();
    const uintptr_t open = device.Handle();
    fuzz::RestartWithoutTimerThread(device);
    ctx->awaitingSync = (setup >> 1) & 1;
    SetNonBlockingTimeouts(open);

    fuzz::CallerMemory& memory = fuzz::ProcessCallerMemory();
    for (size_t op = 0; op < kMaxOperations && !in.Empty(); ++op) {
        switch (in.Byte() % 8) {
            case 0: {
                size_t taken = 0;
                const uint8_t* answers = in.Take(in.Byte(), &taken);
                bench.card.Script(answers, taken);
                CardInterruptService(open);
                bench.card.ClearScript();
                break;
            }
            case 1: {
                const uint32_t count = in.Word() % 20000u;
                const uint32_t got = KVZ_Read(open, memory.Output(count), count);
                if (got > count) fuzz::Violation("read returned more than asked for");
                break;
            }
            case 2: {
                const uint32_t count = in.Word() % 4200u;
                if (!TransmitIdle(ctx)) break;
                uint8_t* bytes = memory.Input(count);
                std::memcpy(bytes, fuzz::CallerMemory::CountingBytes(), count);
                const uint32_t result = KVZ_Write(open, bytes, count);
                if (result != count && result != kWriteFailed) fuzz::Violation("write result is neither count nor -1");
                if (count > 4096 && result != kWriteFailed) fuzz::Violation("write above 4096 bytes accepted");
                break;
            }
            case 3: {
                const uint32_t phase = in.Byte() % 3u;
                InterruptExclusionScope inside(ctx);
                ctx->baudSwitchPhase = phase;
                break;
            }
            case 4: {
                const uint32_t mask = in.Byte();
                const uint8_t eventChar = in.Byte();
                memory.Control(open, plat::IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask);
                InterruptExclusionScope inside(ctx);
                ctx->dcb.EvtChar = static_cast<char>(eventChar);
                break;
            }
            case 5: {
                const uint32_t flags = in.Byte() & 0x0Fu;
                memory.Control(open, plat::IOCTL_SERIAL_PURGE, &flags, sizeof flags);
                break;
            }
            case 6: {
                plat::SERIAL_DEV_STATUS status{};
                memory.Control(open, plat::IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status);
                if (status.ComStat.cbInQue > bench.receiveCapacity) fuzz::Violation("input queue above its size");
                break;
            }
            case 7: {
                const uint32_t count = in.Word() % 16384u;
                InterruptExclusionScope inside(ctx);
                if (ctx->receiveBuffer->free_space() >= count) {
                    static const std::vector<uint8_t> filler(16384, 0x02);
                    ctx->receiveBuffer->put(filler.data(), count);
                }
                break;
            }
        }
        CheckInvariants(bench);
    }
    return 0;
}
