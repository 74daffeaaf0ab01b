// Fuzz target: the control entry. KVZ_IOControl on an open device with any
// code, any lengths and null, real or unreadable buffers, in any order with
// reads and writes, on both card types of the card model (unpaced link).
//
// Every input starts from the same place: the card reset (vendor code), the
// queues purged, RTS given back, no wait mask, and time-outs that never
// block (a read returns what is queued, a write that has to wait gives up
// after 1 ms); these are set again after every request that may have changed
// them, so only a wait on
// mask can block, and the fuzz program's virtual time (virtual_time.h) ends
// such a wait after a short slice as a mask change would. Requests that
// switch the line rate or reset the card take the card model some
// milliseconds even in virtual time, so an input gets at most
// kSlowRequestsPerInput of them (and of waits on mask), and one write that
// has to wait behind queued bytes; later ones are skipped.
//
// Input: one setup byte (bit 0: card type, bit 1: the module holds CTS
// off), then operations:
//   0 control   code selector byte (below 0xF0: a known code from the table;
//               else a raw 32-bit code follows), flags byte (bits 0-1 input
//               buffer: null, real, unreadable; bits 2-3 output buffer the
//               same; bit 4: no bytes-returned pointer), 16-bit input length,
//               16-bit output length, then up to 80 input bytes (length byte
//               first)
//   1 read      16-bit count
//   2 write     16-bit count
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "btcard/stream_interface.h"
#include "btcard/vendor_codes.h"
#include "device/device_context.h"
#include "platform/constants.h"
#include "platform/serial_records.h"
#include "sim/bluetooth_module.h"
#include "sim/card.h"
#include "sim/module_factory.h"
#include "sim/world.h"
#include "support/ring_buffer.h"
#include "tests/fuzz/fuzz_input.h"
#include "tools/driver_module.h"

namespace {

constexpr size_t kMaxOperations = 64;
constexpr int kSlowRequestsPerInput = 1;
constexpr uint32_t kBufferSize = 4096;

const uint32_t kKnownCodes[] = {
    plat::IOCTL_SERIAL_SET_BREAK_ON,    plat::IOCTL_SERIAL_SET_BREAK_OFF,    plat::IOCTL_SERIAL_SET_DTR,
    plat::IOCTL_SERIAL_CLR_DTR,         plat::IOCTL_SERIAL_SET_RTS,          plat::IOCTL_SERIAL_CLR_RTS,
    plat::IOCTL_SERIAL_SET_XOFF,        plat::IOCTL_SERIAL_SET_XON,          plat::IOCTL_SERIAL_GET_WAIT_MASK,
    plat::IOCTL_SERIAL_SET_WAIT_MASK,   plat::IOCTL_SERIAL_WAIT_ON_MASK,     plat::IOCTL_SERIAL_GET_COMMSTATUS,
    plat::IOCTL_SERIAL_GET_MODEMSTATUS, plat::IOCTL_SERIAL_GET_PROPERTIES,   plat::IOCTL_SERIAL_SET_TIMEOUTS,
    plat::IOCTL_SERIAL_GET_TIMEOUTS,    plat::IOCTL_SERIAL_PURGE,            plat::IOCTL_SERIAL_SET_QUEUE_SIZE,
    plat::IOCTL_SERIAL_IMMEDIATE_CHAR,  plat::IOCTL_SERIAL_GET_DCB,          plat::IOCTL_SERIAL_SET_DCB,
    plat::IOCTL_SERIAL_ENABLE_IR,       plat::IOCTL_SERIAL_DISABLE_IR,       IOCTL_OSKRA_SET_BAUDRATE,
    IOCTL_OSKRA_SET_RTS,                IOCTL_OSKRA_RESET,                   IOCTL_OSKRA_NOP,
    IOCTL_OSKRA_GET_STATISTICS,         IOCTL_OSKRA_GET_VERSION,             IOCTL_OSKRA_SET_CTS_FLOW_CTRL,
    IOCTL_OSKRA_SET_RTS_STOP_LEVEL,     IOCTL_OSKRA_LED_CONTROL,             IOCTL_OSKRA_READ_REGISTERS,
    IOCTL_OSKRA_WRITE_REGISTERS,
};
constexpr size_t kKnownCodeCount = sizeof kKnownCodes / sizeof kKnownCodes[0];

bool IsSlow(uint32_t code) {
    return code == IOCTL_OSKRA_RESET || code == IOCTL_OSKRA_SET_BAUDRATE || code == plat::IOCTL_SERIAL_SET_DCB ||
           code == plat::IOCTL_SERIAL_WAIT_ON_MASK || code == IOCTL_OSKRA_WRITE_REGISTERS;
}

struct Port {
    sim::Card* card = nullptr;
    sim::BluetoothModule* module = nullptr;
    sim::Device* device = nullptr;
    uintptr_t open = 0;
    uint32_t receiveCapacity = 0;
    uint32_t sendCapacity = 0;
};

struct Harness {
    std::unique_ptr<sim::World> world;
    Port ports[2];
    uint8_t* unreadable = nullptr;  // a page that can be neither read nor written
};

Harness& TheHarness() {
    static Harness* harness = nullptr;
    if (harness != nullptr) return *harness;
    harness = new Harness;  // lives for the process
    fuzz::QuietDebugOutput();
    tools::RegisterDriverModule();
    sim::WorldOptions worldOptions;
    worldOptions.paced = false;
    harness->world = std::make_unique<sim::World>(worldOptions);
    const uint8_t types[2] = {sim::kEricssonCardType, sim::kTervaloCardType};
    for (uint8_t i = 0; i < 2; ++i) {
        sim::ModuleOptions moduleOptions;
        moduleOptions.knobs.vendorAnswer.delayMs = 0;
        sim::CardOptions cardOptions;
        cardOptions.typeCode = types[i];
        Port& port = harness->ports[i];
        auto module = sim::MakeModule(types[i], moduleOptions);
        port.module = module.get();
        port.card = &harness->world->InsertCard(i, std::move(module), cardOptions);
        sim::DeviceKeys keys;
        keys.socket = i;
        std::string error;
        port.device = harness->world->Devices().ActivateDevice(keys, &error);
        if (port.device == nullptr) fuzz::Violation("device could not be activated");
        port.open = port.device->Open();
        if (port.open == 0) fuzz::Violation("device could not be opened");
        auto* ctx = reinterpret_cast<DeviceContext*>(port.open);
        port.receiveCapacity = ctx->receiveBuffer->count() + ctx->receiveBuffer->free_space();
        port.sendCapacity = ctx->sendBuffer->count() + ctx->sendBuffer->free_space();
    }
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    harness->unreadable = page == MAP_FAILED ? nullptr : static_cast<uint8_t*>(page);
    return *harness;
}

plat::BOOL Control(const Port& port, uint32_t code, const void* in, uint32_t inLength, void* out = nullptr,
                   uint32_t outLength = 0) {
    uint32_t returned = 0;
    return port.device->IOControl(port.open, code, in, inLength, out, outLength, &returned);
}

void NonBlockingTimeouts(const Port& port) {
    const plat::COMMTIMEOUTS timeouts{plat::MAXDWORD, plat::MAXDWORD, 0, 0, 1};
    Control(port, plat::IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts);
}

void StartingPoint(const Port& port) {
    Control(port, IOCTL_OSKRA_RESET, nullptr, 0);
    const uint32_t all = plat::PURGE_TXABORT | plat::PURGE_RXABORT | plat::PURGE_TXCLEAR | plat::PURGE_RXCLEAR;
    Control(port, plat::IOCTL_SERIAL_PURGE, &all, sizeof all);
    const uint32_t none = 0;
    Control(port, plat::IOCTL_SERIAL_SET_WAIT_MASK, &none, sizeof none);
    Control(port, plat::IOCTL_SERIAL_SET_RTS, nullptr, 0);
    const uint16_t maySend = 1;
    Control(port, IOCTL_OSKRA_SET_RTS, &maySend, sizeof maySend);
    NonBlockingTimeouts(port);
}

uint32_t OutQueue(const Port& port) {
    plat::SERIAL_DEV_STATUS status{};
    Control(port, plat::IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status);
    return status.ComStat.cbOutQue;
}

void CheckInvariants(const Port& port) {
    auto* ctx = reinterpret_cast<DeviceContext*>(port.open);
    plat::SERIAL_DEV_STATUS status{};
    Control(port, plat::IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status);
    if (status.ComStat.cbInQue > port.receiveCapacity) fuzz::Violation("input queue above its size");
    if (status.ComStat.cbOutQue > port.sendCapacity) fuzz::Violation("output queue above its size");
    if (ctx->pendingWriteLength != 0) fuzz::Violation("a write is still pending after it returned");
}

// The buffer a flags field names: null, one of ours, or the unreadable page.
uint8_t* BufferFor(uint32_t choice, uint8_t* real, uint8_t* unreadable) {
    switch (choice % 3) {
        case 1:
            return real;
        case 2:
            return unreadable;
        default:
            return nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Harness& harness = TheHarness();
    fuzz::ByteSource in(data, size);
    const uint8_t setup = in.Byte();
    const Port& port = harness.ports[setup & 1];
    // With the module's CTS held the card sends nothing: writes stay queued
    // and no traffic costs time; without it bytes flow and line-rate
    // switches can succeed.
    port.module->SetClearToSendHeld((setup & 2) != 0);
    StartingPoint(port);

    std::vector<uint8_t> input(kBufferSize);
    std::vector<uint8_t> output(kBufferSize);
    int slowLeft = kSlowRequestsPerInput;
    int waitingWritesLeft = 1;
    bool restoreTimeouts = false;
    for (size_t op = 0; op < kMaxOperations && !in.Empty(); ++op) {
        switch (in.Byte() % 3) {
            case 0: {
                const uint8_t selector = in.Byte();
                const uint32_t code = selector < 0xF0 ? kKnownCodes[selector % kKnownCodeCount] : in.Dword();
                const uint8_t flags = in.Byte();
                uint32_t inLength = in.Word();
                uint32_t outLength = in.Word();
                size_t taken = 0;
                const uint8_t* bytes = in.Take(in.Byte() % 81, &taken);
                std::memset(input.data(), 0, 80);
                std::memcpy(input.data(), bytes, taken);
                uint8_t* inBuffer = BufferFor(flags & 3, input.data(), harness.unreadable);
                uint8_t* outBuffer = BufferFor((flags >> 2) & 3, output.data(), harness.unreadable);
                // A real buffer is never shorter than the length given with it.
                if (inBuffer == input.data() && inLength > kBufferSize) inLength = kBufferSize;
                if (outBuffer == output.data() && outLength > kBufferSize) outLength = kBufferSize;
                if (IsSlow(code) && slowLeft-- <= 0) break;
                restoreTimeouts = restoreTimeouts || code == plat::IOCTL_SERIAL_SET_TIMEOUTS || selector >= 0xF0;
                uint32_t returned = 0xDEADBEEF;
                uint32_t* returnedPointer = (flags & 0x10) != 0 ? nullptr : &returned;
                const plat::BOOL ok =
                    KVZ_IOControl(port.open, code, inBuffer, inLength, outBuffer, outLength, returnedPointer);
                if (ok != plat::kTrue && ok != plat::kFalse) fuzz::Violation("control result neither TRUE nor FALSE");
                if (returnedPointer != nullptr && returned > outLength && returned != 0) {
                    fuzz::Violation("bytes returned above the output length");
                }
                break;
            }
            case 1: {
                const uint32_t count = in.Word() % 8192u;
                const uint32_t got = port.device->Read(port.open, output.data(), count);
                if (got > count) fuzz::Violation("read returned more than asked for");
                break;
            }
            case 2: {
                const uint32_t count = in.Word() % 4200u;
                // A write behind queued bytes waits (1 ms) for the card to
                // take them: one such write per input.
                if (OutQueue(port) != 0 && waitingWritesLeft-- <= 0) break;
                for (uint32_t i = 0; i < count && i < kBufferSize; ++i) input[i] = static_cast<uint8_t>(i);
                const uint32_t result = port.device->Write(port.open, input.data(), count);
                if (result != count && result != 0xFFFFFFFFu) {
                    // A purge may end a waiting write with the bytes it had queued.
                    if (result > count) fuzz::Violation("write result above its count");
                }
                if (count > 4096 && result != 0xFFFFFFFFu) fuzz::Violation("write above 4096 bytes accepted");
                break;
            }
        }
        if (restoreTimeouts) NonBlockingTimeouts(port);
        restoreTimeouts = false;
    }
    CheckInvariants(port);
    return 0;
}
