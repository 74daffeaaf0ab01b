// Fuzz target: the byte stream. Any bytes from the module, cut into receive
// buffers of any length by a card that keeps its buffer protocol, go through
// the receive engine (resynchronisation on a packet indicator after a reset,
// the Ericsson line-rate answer swallowed while a switch waits for it) and
// out through KVZ_Read; what comes out must be exactly what those rules
// leave of what went in.
//
// Input: one setup byte (bit 0: card type, bit 1: awaiting sync as after a
// reset), then chunks: a header byte (bits 0-4: length 0 to 31, bit 5: the
// line-rate switch waits for its answer while this chunk arrives, bit 6:
// hand the next chunk over too before the interrupt) and its bytes.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/standalone_device.h"
#include "btcard/stream_interface.h"
#include "device/device_context.h"
#include "engine/interrupt_exclusion.h"
#include "engine/interrupt_service.h"
#include "engine/line_rate.h"
#include "engine/register_map.h"
#include "platform/constants.h"
#include "platform/platform.h"
#include "platform/serial_records.h"
#include "sim/buffer_protocol_card.h"
#include "support/ring_buffer.h"
#include "tests/fuzz/caller_memory.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/virtual_time.h"

namespace {

constexpr size_t kMaxServiceCalls = 8;

struct Bench {
    // One thread touches the window (no card model, no timer thread):
    // the card's state needs no lock.
    sim::BufferProtocolCard card{false};
    std::unique_ptr<bench::StandaloneDevice> device;
};

Bench& DeviceFor(uint32_t cardType) {
    static Bench* benches[2] = {nullptr, nullptr};
    Bench*& slot = benches[cardType == kTervaloCard ? 1 : 0];
    if (slot == nullptr) {
        fuzz::QuietDebugOutput();
        fuzz::NothingArrivesWhileWaiting();  // no card model, no timer thread
        slot = new Bench;                    // lives for the process
        bench::StandaloneDevice::Options options;
        options.timerThread = false;
        slot->device = std::make_unique<bench::StandaloneDevice>(slot->card.Window(), cardType, options);
        if (!slot->device->Valid()) fuzz::Violation("device context could not be created");
    }
    return *slot;
}

// What the receive engine must leave of one received buffer.
struct ExpectedStream {
    bool awaitingSync;
    std::vector<uint8_t> bytes;
    size_t answersSwallowed = 0;

    void Receive(const uint8_t* data, size_t count, bool switchWaits) {
        size_t first = 0;
        if (awaitingSync) {
            while (first < count && (data[first] == 0 || data[first] > 4)) ++first;
            if (first == count) return;
            awaitingSync = false;
        }
        const size_t kept = count - first;
        const uint8_t* at = data + first;
        static const uint8_t kAnswer[7] = {0x04, 0x0E, 0x04, 0x00, 0x09, 0xFC, 0x00};
        if (switchWaits && kept == 7) {
            bool match = true;
            for (size_t i = 0; i < 7; ++i) {
                if (i != 3 && at[i] != kAnswer[i]) match = false;
            }
            if (match) {
                ++answersSwallowed;
                return;
            }
        }
        bytes.insert(bytes.end(), at, at + kept);
    }
};

void ReadAll(uintptr_t open, std::vector<uint8_t>* out) {
    constexpr uint32_t kChunk = 512;
    uint8_t* chunk = fuzz::ProcessCallerMemory().Output(kChunk);
    for (;;) {
        const uint32_t got = KVZ_Read(open, chunk, kChunk);
        out->insert(out->end(), chunk, chunk + got);
        if (got < kChunk) return;
    }
}

[[noreturn]] void Mismatch(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& got) {
    size_t at = 0;
    while (at < expected.size() && at < got.size() && expected[at] == got[at]) ++at;
    std::fprintf(stderr, "fuzz: expected %zu bytes, read %zu; first difference at %zu\n", expected.size(), got.size(),
                 at);
    fuzz::Violation("KVZ_Read does not give what the receive rules leave of the module's bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ByteSource in(data, size);
    const uint8_t setup = in.Byte();
    Bench& bench = DeviceFor((setup & 1) != 0 ? kTervaloCard : kEricssonCard);
    DeviceContext* ctx = bench.device->Ctx();
    const uintptr_t open = bench.device->Handle();
    bench.card.Restart();
    fuzz::RestartWithoutTimerThread(*bench.device);
    ctx->awaitingSync = (setup >> 1) & 1;
    const plat::COMMTIMEOUTS timeouts{plat::MAXDWORD, plat::MAXDWORD, 0, 0, 1};
    fuzz::ProcessCallerMemory().Control(open, plat::IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts);

    ExpectedStream expected{ctx->awaitingSync != 0, {}};
    std::vector<uint8_t> got;
    while (!in.Empty()) {
        // One or two buffers handed over, then the interrupt until the card
        // has nothing more to show. A batch shares the phase of its first
        // chunk.
        const size_t answersBefore = expected.answersSwallowed;
        bool first = true;
        bool switchWaits = false;
        bool another = true;
        while (another && !in.Empty() && bench.card.CanHandOver()) {
            const uint8_t header = in.Byte();
            if (first) {
                switchWaits = (header & 0x20) != 0;
                InterruptExclusionScope inside(ctx);
                ctx->baudSwitchPhase = switchWaits ? kRateAnswerAwaited : kNoRateSwitch;
            }
            first = false;
            another = (header & 0x40) != 0;
            size_t count = 0;
            const uint8_t* bytes = in.Take(header & 0x1F, &count);
            bench.card.HandOver(bytes, count);
            expected.Receive(bytes, count, switchWaits);
        }
        for (size_t call = 0; bench.card.HandedOver() != 0; ++call) {
            if (call == kMaxServiceCalls) fuzz::Violation("the service does not take a buffer the card handed over");
            CardInterruptService(open);
        }
        const bool signalled = plat::WaitForSingleObject(ctx->baudSwitchEvent, 0) == plat::WAIT_OBJECT_0;
        plat::ResetEvent(ctx->baudSwitchEvent);
        if (signalled != (expected.answersSwallowed != answersBefore)) {
            fuzz::Violation(signalled ? "baudSwitchEvent set without the answer"
                                      : "answer swallowed but not signalled");
        }
        ReadAll(open, &got);
    }
    if (got != expected.bytes) Mismatch(expected.bytes, got);
    return 0;
}
