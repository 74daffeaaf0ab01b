// Fuzz target: the control entry. KVZ_IOControl on an open device with any
// code, any lengths and null, real or unreadable buffers, in any order with
// reads and writes, on both card types of the card model (unpaced link).
//
// Every input starts from the same place: the card reset (vendor code, which
// empties both rings), RTS given back, no wait mask, and time-outs that never
// block (a read returns what is queued, a write that has to wait gives up
// after 1 ms); the last three are put back only when the input before
// touched them, and the time-outs also after every request that may have
// changed them, so only a wait on mask can block, and the fuzz program's
// virtual time (virtual_time.h) ends such a wait after a short slice as a
// mask change would. Requests that switch the line rate or reset the card
// take the card model some milliseconds even in virtual time, so an input
// gets at most kSlowRequestsPerInput of them (and of waits on mask); later
// ones are skipped. Writes are mostly short: every byte written crosses the
// card model's link.
//
// The card model runs on this thread wherever it can: the bytes a register
// write makes due cross the unpaced link before the write returns
// (sim::CardOptions::moveOnAccess), and this thread calls the interrupt
// service whenever the driver holds no lock (serving_thread.h). Only what
// the module sends unasked is moved by the link thread, and the interrupt
// thread serves only while this thread blocks or waits holding a lock: no
// thread hand-off per buffer, and what an input does depends far less on
// how busy the machine is.
//
// Input: one setup byte (bit 0: card type, bit 1: the module holds CTS
// off), then operations:
//   0 control   code selector byte (below 0xF0: a known code from the table;
//               else a raw 32-bit code follows), flags byte (bits 0-1 input
//               buffer: null, real, unreadable, real but shorter than its
//               stated length; bits 2-3 output buffer: null, real,
//               unreadable, read-only; bits 4-5 bytes-returned pointer:
//               real, null, read-only, unmapped), 16-bit input length, 16-bit
//               output length, then up to 80 input bytes (length byte
//               first)
//   1 read      16-bit count
//   2 write     16-bit field: with its top four bits set a long count
//               from a table (4095 to 65535), else a count of 0 to 63 bytes
//
// Every real buffer ends right before a guard page, and every copy the
// driver makes of caller memory during a request is checked against the
// lengths the request was given (caller_memory.h): a request that reads or
// writes past them stops the fuzzer.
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
#include "tests/fuzz/caller_memory.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/serving_thread.h"
#include "tools/driver_module.h"

namespace {

constexpr size_t kMaxOperations = 64;
constexpr int kSlowRequestsPerInput = 1;
constexpr uint32_t kBufferSize = 4096;
constexpr uint32_t kWriteFailed = 0xFFFFFFFFu;

const uint32_t kKnownCodes[] = {
    plat::IOCTL_SERIAL_SET_BREAK_ON,
    plat::IOCTL_SERIAL_SET_BREAK_OFF,
    plat::IOCTL_SERIAL_SET_DTR,
    plat::IOCTL_SERIAL_CLR_DTR,
    plat::IOCTL_SERIAL_SET_RTS,
    plat::IOCTL_SERIAL_CLR_RTS,
    plat::IOCTL_SERIAL_SET_XOFF,
    plat::IOCTL_SERIAL_SET_XON,
    plat::IOCTL_SERIAL_GET_WAIT_MASK,
    plat::IOCTL_SERIAL_SET_WAIT_MASK,
    plat::IOCTL_SERIAL_WAIT_ON_MASK,
    plat::IOCTL_SERIAL_GET_COMMSTATUS,
    plat::IOCTL_SERIAL_GET_MODEMSTATUS,
    plat::IOCTL_SERIAL_GET_PROPERTIES,
    plat::IOCTL_SERIAL_SET_TIMEOUTS,
    plat::IOCTL_SERIAL_GET_TIMEOUTS,
    plat::IOCTL_SERIAL_PURGE,
    plat::IOCTL_SERIAL_SET_QUEUE_SIZE,
    plat::IOCTL_SERIAL_IMMEDIATE_CHAR,
    plat::IOCTL_SERIAL_GET_DCB,
    plat::IOCTL_SERIAL_SET_DCB,
    plat::IOCTL_SERIAL_ENABLE_IR,
    plat::IOCTL_SERIAL_DISABLE_IR,
    IOCTL_OSKRA_SET_BAUDRATE,
    IOCTL_OSKRA_SET_RTS,
    IOCTL_OSKRA_RESET,
    IOCTL_OSKRA_NOP,
    IOCTL_OSKRA_GET_STATISTICS,
    IOCTL_OSKRA_GET_VERSION,
    IOCTL_OSKRA_SET_CTS_FLOW_CTRL,
    IOCTL_OSKRA_SET_RTS_STOP_LEVEL,
    IOCTL_OSKRA_LED_CONTROL,
    IOCTL_OSKRA_READ_REGISTERS,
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
    fuzz::CallerMemory memory;
};

Harness& TheHarness() {
    static Harness* harness = nullptr;
    if (harness != nullptr) return *harness;
    harness = new Harness;  // lives for the process
    fuzz::QuietDebugOutput();
    tools::RegisterDriverModule();
    sim::WorldOptions worldOptions;
    worldOptions.paced = false;
    // This thread calls the interrupt service wherever the driver lets it
    // (serving_thread.h): no hand-off per buffer sent or received.
    worldOptions.cardServices.deferredInterruptService = true;
    harness->world = std::make_unique<sim::World>(worldOptions);
    fuzz::ServeInterruptsHere(&harness->world->Services());
    const uint8_t types[2] = {sim::kEricssonCardType, sim::kTervaloCardType};
    for (uint8_t i = 0; i < 2; ++i) {
        sim::ModuleOptions moduleOptions;
        moduleOptions.knobs.vendorAnswer.delayMs = 0;
        sim::CardOptions cardOptions;
        cardOptions.typeCode = types[i];
        // Bytes move on the driver's register write that makes them due:
        // no hand-off to the link thread per buffer.
        cardOptions.moveOnAccess = true;
        Port& port = harness->ports[i];
        auto module = sim::MakeModule(types[i], moduleOptions);
        port.module = module.get();
        port.card = &harness->world->InsertCard(i, std::move(module), cardOptions);
        // Nothing here reads the register trace: its clock reads per access
        // would be a tenth of the time.
        harness->world->GetSocket(i).Trace().SetEnabled(false);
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
    return *harness;
}

// A request the harness makes for itself, through the scratch page.
plat::BOOL Control(const Port& port, uint32_t code, const void* in, uint32_t inLength, void* out = nullptr,
                   uint32_t outLength = 0) {
    return TheHarness().memory.Control(port.open, code, in, inLength, out, outLength);
}

void NonBlockingTimeouts(const Port& port) {
    const plat::COMMTIMEOUTS timeouts{plat::MAXDWORD, plat::MAXDWORD, 0, 0, 1};
    Control(port, plat::IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts);
}

// What an input changed that the card reset does not put back: the next
// input starts by putting back only that, so that every input starts from
// the same place at the least cost.
struct Touched {
    bool waitMask = true;
    bool rts = true;
    bool timeouts = true;
};

void NoteTouched(Touched* touched, uint32_t code, bool raw) {
    touched->waitMask |= raw || code == plat::IOCTL_SERIAL_SET_WAIT_MASK || code == plat::IOCTL_SERIAL_WAIT_ON_MASK;
    touched->rts |= raw || code == plat::IOCTL_SERIAL_SET_RTS || code == plat::IOCTL_SERIAL_CLR_RTS ||
                    code == IOCTL_OSKRA_SET_RTS || code == plat::IOCTL_SERIAL_SET_DCB;
    touched->timeouts |= raw || code == plat::IOCTL_SERIAL_SET_TIMEOUTS;
}

// The card reset (which also empties both rings, and no reader or writer is
// waiting between inputs), then whatever the last input touched.
void StartingPoint(const Port& port, Touched* touched) {
    Control(port, IOCTL_OSKRA_RESET, nullptr, 0);
    if (touched->waitMask) {
        const uint32_t none = 0;
        Control(port, plat::IOCTL_SERIAL_SET_WAIT_MASK, &none, sizeof none);
    }
    if (touched->rts) {
        Control(port, plat::IOCTL_SERIAL_SET_RTS, nullptr, 0);
        const uint16_t maySend = 1;
        Control(port, IOCTL_OSKRA_SET_RTS, &maySend, sizeof maySend);
    }
    if (touched->timeouts) NonBlockingTimeouts(port);
    *touched = Touched{false, false, false};
}

void CheckInvariants(const Port& port) {
    auto* ctx = reinterpret_cast<DeviceContext*>(port.open);
    plat::SERIAL_DEV_STATUS status{};
    Control(port, plat::IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status);
    if (status.ComStat.cbInQue > port.receiveCapacity) fuzz::Violation("input queue above its size");
    if (status.ComStat.cbOutQue > port.sendCapacity) fuzz::Violation("output queue above its size");
    if (ctx->pendingWriteLength != 0) fuzz::Violation("a write is still pending after it returned");
}

// Mostly short writes: every byte written crosses the card model's link
// and costs it an interrupt pass per 15 bytes, so kilobytes an input would
// cost more than all the rest of it. The long ones are the lengths where
// the rules change, one write in sixteen of random fields: with one in two
// they took a quarter of all the fuzzer's time, and with one in eight the
// long writes taken still moved three times the bytes of all the short ones.
uint32_t WriteCount(uint16_t field) {
    static const uint32_t kLongWrites[] = {4095, 4096, 4097, 4200, 0xFFFF};
    if ((field & 0xF000) != 0xF000) return field % 64u;
    return kLongWrites[field % (sizeof kLongWrites / sizeof kLongWrites[0])];
}

// A control request's caller buffers as its flags byte chooses them.
struct CallerBuffers {
    uint8_t* in = nullptr;
    uint8_t* out = nullptr;
    uint32_t* returned = nullptr;
};

CallerBuffers ChooseBuffers(fuzz::CallerMemory& memory, uint8_t flags, uint32_t inLength, uint32_t outLength,
                            const uint8_t* bytes, size_t taken) {
    CallerBuffers b;
    switch (flags & 3) {
        case 1:
        case 3: {
            // The bytes the caller really has: all it states, or (3) fewer.
            size_t real = inLength < kBufferSize ? inLength : kBufferSize;
            if ((flags & 3) == 3 && real > 0) real = taken < real ? taken : real - 1;
            b.in = memory.Input(real);
            std::memset(b.in, 0, real);
            std::memcpy(b.in, bytes, taken < real ? taken : real);
            break;
        }
        case 2:
            b.in = memory.Unmapped();
            break;
        default:
            break;
    }
    switch ((flags >> 2) & 3) {
        case 1:
            b.out = memory.Output(outLength < kBufferSize ? outLength : kBufferSize);
            break;
        case 2:
            b.out = memory.Unmapped();
            break;
        case 3:
            b.out = memory.ReadOnly(outLength);
            break;
        default:
            break;
    }
    switch ((flags >> 4) & 3) {
        case 0:
            b.returned = memory.Returned();
            *b.returned = 0xDEADBEEF;
            break;
        case 2:
            b.returned = reinterpret_cast<uint32_t*>(memory.ReadOnly(sizeof(uint32_t)));
            break;
        case 3:
            b.returned = reinterpret_cast<uint32_t*>(memory.Unmapped());
            break;
        default:
            break;
    }
    return b;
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
    static Touched touched[2];
    StartingPoint(port, &touched[setup & 1]);

    int slowLeft = kSlowRequestsPerInput;
    for (size_t op = 0; op < kMaxOperations && !in.Empty(); ++op) {
        bool restoreTimeouts = false;
        switch (in.Byte() % 3) {
            case 0: {
                const uint8_t selector = in.Byte();
                const uint32_t code = selector < 0xF0 ? kKnownCodes[selector % kKnownCodeCount] : in.Dword();
                const uint8_t flags = in.Byte();
                const uint32_t inLength = in.Word();
                const uint32_t outLength = in.Word();
                size_t taken = 0;
                const uint8_t* bytes = in.Take(in.Byte() % 81, &taken);
                if (IsSlow(code) && slowLeft-- <= 0) break;
                restoreTimeouts = code == plat::IOCTL_SERIAL_SET_TIMEOUTS || selector >= 0xF0;
                NoteTouched(&touched[setup & 1], code, selector >= 0xF0);
                const CallerBuffers b = ChooseBuffers(harness.memory, flags, inLength, outLength, bytes, taken);
                plat::BOOL ok;
                {
                    fuzz::AccessWatch watch(b.in, inLength, b.out, outLength, b.returned);
                    ok = KVZ_IOControl(port.open, code, b.in, inLength, b.out, outLength, b.returned);
                }
                if (ok != plat::kTrue && ok != plat::kFalse) fuzz::Violation("control result neither TRUE nor FALSE");
                if (((flags >> 4) & 3) == 0 && *b.returned > outLength && *b.returned != 0) {
                    fuzz::Violation("bytes returned above the output length");
                }
                break;
            }
            case 1: {
                const uint32_t count = in.Word() % 8192u;
                // Into a buffer that ends right before a guard page.
                const uint32_t got = port.device->Read(port.open, harness.memory.Output(count), count);
                if (got > count) fuzz::Violation("read returned more than asked for");
                break;
            }
            case 2: {
                const uint32_t count = WriteCount(in.Word());
                // The bytes end right before a guard page; a count beyond the
                // buffer must be refused before a byte is looked at.
                uint8_t* bytes = harness.memory.Input(count);
                const size_t real = count < fuzz::CallerMemory::kMaxBuffer ? count : fuzz::CallerMemory::kMaxBuffer;
                // One copy from a table made once: a loop here would be
                // instrumented like the driver, a compare traced per byte.
                std::memcpy(bytes, fuzz::CallerMemory::CountingBytes(), real);
                const uint32_t result = port.device->Write(port.open, bytes, count);
                // A purge may end a waiting write with the bytes it had queued.
                if (result != kWriteFailed && result > count) fuzz::Violation("write result above its count");
                if (count > 4096 && result != kWriteFailed) fuzz::Violation("write above 4096 bytes accepted");
                break;
            }
        }
        if (restoreTimeouts) NonBlockingTimeouts(port);
        // What the card raised after the driver last let go is served
        // before the next request, as the interrupt thread would.
        fuzz::ServePendingInterrupts();
    }
    CheckInvariants(port);
    fuzz::ServePendingInterrupts();
    return 0;
}
