// Every control code, the read and the write, with every kind of bad caller
// buffer each can be given: missing, one byte short, unmapped, read-only
// where the request writes, and (control codes) a bytes-returned count that
// cannot be written. Each row checks the result, the last-error code, that
// the request changed nothing (the driver's record, the rings, the card, what
// reached the module, the caller's memory) and that it left no lock and no
// client counted inside the interrupt exclusion; a read or write row then
// shows the port still working (the queued bytes read in order, a write sent
// whole).
//
// Every request's valid input, and the state set up before it, is chosen so
// that a request that went through after all would change something.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "btcard/vendor_codes.h"
#include "device/device_context.h"
#include "engine/register_map.h"
#include "platform/constants.h"
#include "platform/platform.h"
#include "sim/socket.h"
#include "support/ring_buffer.h"
#include "tests/serial/caller_buffer_kinds.h"
#include "tests/serial/control_buffers.h"

namespace serial_test {
namespace {

// What the module sent before a request that finds bytes queued.
const Bytes kReceived = {0x04, 0x0E, 0x01, 0x00};

// What a request finds before it runs, so that going through would show.
enum class Before {
    None,
    ReceivedBytes,        // bytes in the receive queue (a purge would clear them)
    PendingReceiveEvent,  // EV_RXCHAR in the mask and pending (a wait would collect it)
};

// Offsets no path of the driver touches but the raw register codes: a read
// or write of them shows in the register trace only.
constexpr uint32_t kRawOffset = 60;
constexpr uint32_t kRawLength = 4;

Bytes RegisterWrite() {
    Bytes bytes = Words({kRawOffset, kRawLength});
    bytes.resize(sizeof(OskraRegisterWrite), 0x5A);
    return bytes;
}

// How the request reaches the driver.
enum class Entry { ControlCode, Read, Write };

struct ControlCode {
    const char* name;
    uint32_t code;
    bool vendor;
    uint32_t inSize;              // 0: the code reads no input
    Bytes input;                  // a valid input that would change something
    uint32_t outSize;             // 0: the code writes no output
    bool outputOptional = false;  // written only when given (the vendor rate request)
    Before setup = Before::None;
    bool readsNoInput = false;   // checks the input's size only (accepted and ignored)
    bool alwaysRefused = false;  // refused with 87 whatever it is given
    Entry entry = Entry::ControlCode;
};

// KVZ_Read and KVZ_Write of this many bytes: a read finds them queued, a
// write would queue them.
constexpr uint32_t kStreamLength = 4;

ControlCode StreamRequest(const char* name, Entry entry) {
    ControlCode request{name, 0, false, 0, {}, 0};
    request.entry = entry;
    if (entry == Entry::Read) {
        request.outSize = kStreamLength;
        request.setup = Before::ReceivedBytes;
    } else {
        request.inSize = kStreamLength;
        request.input = Sequence(kStreamLength, 0x30);
    }
    return request;
}

const plat::COMMTIMEOUTS kOtherTimeouts{1, 2, 3, 4, 5};

const std::vector<ControlCode>& ControlCodes() {
    static const std::vector<ControlCode> codes = {
        {"SerialSetBreakOn", plat::IOCTL_SERIAL_SET_BREAK_ON, false, 0, {}, 0},
        {"SerialSetBreakOff", plat::IOCTL_SERIAL_SET_BREAK_OFF, false, 0, {}, 0},
        {"SerialSetDtr", plat::IOCTL_SERIAL_SET_DTR, false, 0, {}, 0},
        {"SerialClrDtr", plat::IOCTL_SERIAL_CLR_DTR, false, 0, {}, 0},
        {"SerialSetRts", plat::IOCTL_SERIAL_SET_RTS, false, 0, {}, 0},
        {"SerialClrRts", plat::IOCTL_SERIAL_CLR_RTS, false, 0, {}, 0},
        {"SerialSetXoff", plat::IOCTL_SERIAL_SET_XOFF, false, 0, {}, 0},
        {"SerialSetXon", plat::IOCTL_SERIAL_SET_XON, false, 0, {}, 0},
        {"SerialGetWaitMask", plat::IOCTL_SERIAL_GET_WAIT_MASK, false, 0, {}, 4},
        {"SerialSetWaitMask", plat::IOCTL_SERIAL_SET_WAIT_MASK, false, 4, Word(plat::EV_RXFLAG), 0},
        {"SerialWaitOnMask", plat::IOCTL_SERIAL_WAIT_ON_MASK, false, 0, {}, 4, false, Before::PendingReceiveEvent},
        {"SerialGetCommStatus", plat::IOCTL_SERIAL_GET_COMMSTATUS, false, 0, {}, sizeof(plat::SERIAL_DEV_STATUS)},
        {"SerialGetModemStatus", plat::IOCTL_SERIAL_GET_MODEMSTATUS, false, 0, {}, 4},
        {"SerialGetProperties", plat::IOCTL_SERIAL_GET_PROPERTIES, false, 0, {}, sizeof(plat::COMMPROP)},
        {"SerialSetTimeouts", plat::IOCTL_SERIAL_SET_TIMEOUTS, false, sizeof(plat::COMMTIMEOUTS),
         RecordBytes(kOtherTimeouts), 0},
        {"SerialGetTimeouts", plat::IOCTL_SERIAL_GET_TIMEOUTS, false, 0, {}, sizeof(plat::COMMTIMEOUTS)},
        {"SerialPurge", plat::IOCTL_SERIAL_PURGE, false, 4, Word(plat::PURGE_RXCLEAR | plat::PURGE_TXCLEAR), 0, false,
         Before::ReceivedBytes},
        {"SerialSetQueueSize", plat::IOCTL_SERIAL_SET_QUEUE_SIZE, false, 8, Words({64, 64}), 0, false, Before::None,
         true},
        {"SerialImmediateChar", plat::IOCTL_SERIAL_IMMEDIATE_CHAR, false, 1, {'x'}, 0, false, Before::None, true, true},
        {"SerialGetDcb", plat::IOCTL_SERIAL_GET_DCB, false, 0, {}, sizeof(plat::DCB)},
        {"SerialSetDcb", plat::IOCTL_SERIAL_SET_DCB, false, sizeof(plat::DCB), RecordBytes(DcbWith(115200, 0)), 0},
        {"SerialEnableIr", plat::IOCTL_SERIAL_ENABLE_IR, false, 0, {}, 0},
        {"SerialDisableIr", plat::IOCTL_SERIAL_DISABLE_IR, false, 0, {}, 0},
        {"OskraSetBaudrate", IOCTL_OSKRA_SET_BAUDRATE, true, 4, Word(115200), 4, true},
        {"OskraSetRts", IOCTL_OSKRA_SET_RTS, true, 2, {0, 0}, 0},
        {"OskraReset", IOCTL_OSKRA_RESET, true, 0, {}, 0},
        {"OskraNop", IOCTL_OSKRA_NOP, true, 0, {}, 0},
        {"OskraGetStatistics", IOCTL_OSKRA_GET_STATISTICS, true, 0, {}, sizeof(OskraStatistics)},
        {"OskraGetVersion", IOCTL_OSKRA_GET_VERSION, true, 0, {}, sizeof(OskraVersion)},
        {"OskraSetCtsFlowCtrl", IOCTL_OSKRA_SET_CTS_FLOW_CTRL, true, 4, Word(0), 0},
        {"OskraSetRtsStopLevel", IOCTL_OSKRA_SET_RTS_STOP_LEVEL, true, 4, Word(0), 0},
        {"OskraLedControl", IOCTL_OSKRA_LED_CONTROL, true, sizeof(OskraLedRequest), Words({1, 0, 0}), 0},
        {"OskraReadRegisters", IOCTL_OSKRA_READ_REGISTERS, true, sizeof(OskraRegisterRange),
         Words({kRawOffset, kRawLength}), kRegisterBlockSize},
        {"OskraWriteRegisters", IOCTL_OSKRA_WRITE_REGISTERS, true, sizeof(OskraRegisterWrite), RegisterWrite(), 0},
        StreamRequest("Read", Entry::Read),
        StreamRequest("Write", Entry::Write),
    };
    return codes;
}

enum class Fault {
    NullInput,
    ShortInput,
    UnmappedInput,
    NullOutput,
    ShortOutput,
    UnmappedOutput,
    ReadOnlyOutput,
    UnwritableBytesReturned,
};

const char* FaultName(Fault fault) {
    switch (fault) {
        case Fault::NullInput:
            return "NullInput";
        case Fault::ShortInput:
            return "InputOneByteShort";
        case Fault::UnmappedInput:
            return "UnmappedInput";
        case Fault::NullOutput:
            return "NullOutput";
        case Fault::ShortOutput:
            return "OutputOneByteShort";
        case Fault::UnmappedOutput:
            return "UnmappedOutput";
        case Fault::ReadOnlyOutput:
            return "ReadOnlyOutput";
        case Fault::UnwritableBytesReturned:
            return "UnwritableBytesReturned";
    }
    return "";
}

struct BadBufferCase {
    const ControlCode* code;
    Fault fault;
    uint32_t expected;   // the entry point's result
    uint32_t lastError;  // kLastErrorSentinel: untouched
};

void PrintTo(const BadBufferCase& c, std::ostream* os) { *os << c.code->name << "/" << FaultName(c.fault); }

constexpr uint32_t kKept = kLastErrorSentinel;

// The standard codes refuse a missing or short buffer with 87 and end a
// fault on a caller buffer without a last-error code; the vendor codes
// refuse everything without one; a bytes-returned count that cannot be
// written ends every request before anything happens.
// A read takes nothing (0) and a write is refused (-1), with 87 for a
// missing buffer and ERROR_NOACCESS for one they cannot reach.
BadBufferCase Expect(const ControlCode& code, Fault fault) {
    const bool sizeRule = fault == Fault::NullInput || fault == Fault::ShortInput || fault == Fault::NullOutput ||
                          fault == Fault::ShortOutput;
    if (code.entry != Entry::ControlCode) {
        const uint32_t failed = code.entry == Entry::Read ? 0u : kWriteFailed;
        const bool missing = fault == Fault::NullInput || fault == Fault::NullOutput;
        return {&code, fault, failed, missing ? plat::ERROR_INVALID_PARAMETER : plat::ERROR_NOACCESS};
    }
    if (fault == Fault::UnwritableBytesReturned || code.vendor) return {&code, fault, 0, kKept};
    if (code.alwaysRefused) return {&code, fault, 0, plat::ERROR_INVALID_PARAMETER};
    if (sizeRule) return {&code, fault, 0, plat::ERROR_INVALID_PARAMETER};
    if (fault == Fault::UnmappedInput && code.readsNoInput) return {&code, fault, 1, kKept};
    return {&code, fault, 0, kKept};
}

std::vector<BadBufferCase> AllCases() {
    std::vector<BadBufferCase> cases;
    for (const ControlCode& code : ControlCodes()) {
        if (code.inSize != 0) {
            for (Fault f : {Fault::NullInput, Fault::ShortInput, Fault::UnmappedInput})
                cases.push_back(Expect(code, f));
        }
        if (code.outSize != 0 && !code.outputOptional) {
            for (Fault f : {Fault::NullOutput, Fault::ShortOutput}) cases.push_back(Expect(code, f));
        }
        if (code.outSize != 0) {
            for (Fault f : {Fault::UnmappedOutput, Fault::ReadOnlyOutput}) cases.push_back(Expect(code, f));
        }
        // A control request reads its input into a record of its own; a
        // write from read-only memory is no fault.
        if (code.entry == Entry::ControlCode) cases.push_back(Expect(code, Fault::UnwritableBytesReturned));
    }
    return cases;
}

// What a request may change, read under the locks that guard it (in the
// lock order), so that taking it on another thread also proves every lock
// free again.
struct PortState {
    uint32_t waitMask, pendingEvents;
    plat::COMMTIMEOUTS timeouts;
    plat::DCB dcb;
    uint32_t rtsHeldOff, rxFlowStopped, currentBaud, baudSwitchPhase, resetTick, settled;
    uint8_t controlShadow, auxShadow, ledThreeShadow;
    uint32_t received, queuedToSend, pendingWriteLength;
    uint32_t clientsInside, serviceRunning;
    uint8_t lineCtrl, auxCtrl, led3Ctrl;
    uint32_t cardRate, moduleRate;
    uint64_t vendorCommands;
    size_t rawRegisterAccesses;
    size_t bytesToModule;
};

template <typename Record>
bool SameBytes(const Record& a, const Record& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The names of the fields that differ; empty when none does.
std::string Differences(const PortState& a, const PortState& b) {
    std::string names;
    auto field = [&names](const char* name, bool same) {
        if (!same) names += std::string(names.empty() ? "" : ", ") + name;
    };
    field("waitMask", a.waitMask == b.waitMask);
    field("pendingEvents", a.pendingEvents == b.pendingEvents);
    field("timeouts", SameBytes(a.timeouts, b.timeouts));
    field("dcb", SameBytes(a.dcb, b.dcb));
    field("rtsHeldOff", a.rtsHeldOff == b.rtsHeldOff);
    field("rxFlowStopped", a.rxFlowStopped == b.rxFlowStopped);
    field("currentBaud", a.currentBaud == b.currentBaud);
    field("baudSwitchPhase", a.baudSwitchPhase == b.baudSwitchPhase);
    field("resetTick", a.resetTick == b.resetTick);
    field("settled", a.settled == b.settled);
    field("controlShadow", a.controlShadow == b.controlShadow);
    field("auxShadow", a.auxShadow == b.auxShadow);
    field("ledThreeShadow", a.ledThreeShadow == b.ledThreeShadow);
    field("received", a.received == b.received);
    field("queuedToSend", a.queuedToSend == b.queuedToSend);
    field("pendingWriteLength", a.pendingWriteLength == b.pendingWriteLength);
    field("clientsInside", a.clientsInside == b.clientsInside);
    field("serviceRunning", a.serviceRunning == b.serviceRunning);
    field("LINE_CTRL", a.lineCtrl == b.lineCtrl);
    field("AUX_CTRL", a.auxCtrl == b.auxCtrl);
    field("LED3_CTRL", a.led3Ctrl == b.led3Ctrl);
    field("cardRate", a.cardRate == b.cardRate);
    field("moduleRate", a.moduleRate == b.moduleRate);
    field("vendorCommands", a.vendorCommands == b.vendorCommands);
    field("raw register accesses", a.rawRegisterAccesses == b.rawRegisterAccesses);
    field("bytes to the module", a.bytesToModule == b.bytesToModule);
    return names;
}

class BadCallerBuffers : public OpenSerialPort, public ::testing::WithParamInterface<BadBufferCase> {
protected:
    PortState State() {
        DeviceContext* ctx = Context();
        PortState s{};
        plat::EnterCriticalSection(&ctx->controlLock);
        plat::EnterCriticalSection(&ctx->receiveLock);
        plat::EnterCriticalSection(&ctx->sendLock);
        plat::EnterCriticalSection(&ctx->exclusion.gateLock);
        s.clientsInside = ctx->exclusion.clientsInside;
        s.serviceRunning = ctx->exclusion.serviceRunning;
        plat::LeaveCriticalSection(&ctx->exclusion.gateLock);
        s.received = ctx->receiveBuffer->count();
        s.queuedToSend = ctx->sendBuffer->count();
        s.pendingWriteLength = ctx->pendingWriteLength;
        s.timeouts = ctx->timeouts;
        s.dcb = ctx->dcb;
        s.rtsHeldOff = ctx->rtsHeldOff;
        s.rxFlowStopped = ctx->rxFlowStopped;
        s.currentBaud = ctx->currentBaud;
        s.baudSwitchPhase = ctx->baudSwitchPhase;
        s.resetTick = ctx->resetTick;
        s.settled = ctx->settled;
        // The shadows as the driver's own paths hold them: shadowLock, then
        // the register gate (the timer thread takes the gate alone).
        plat::EnterCriticalSection(&ctx->shadowLock);
        for (uint32_t free = 0; !ctx->registerGate.compare_exchange(free, 1); free = 0) plat::Sleep(0);
        s.controlShadow = ctx->controlShadow;
        s.auxShadow = ctx->auxShadow;
        s.ledThreeShadow = ctx->ledThreeShadow;
        ctx->registerGate = 0;
        plat::LeaveCriticalSection(&ctx->shadowLock);
        plat::EnterCriticalSection(&ctx->eventLock);
        s.waitMask = ctx->waitMask;
        s.pendingEvents = ctx->pendingEvents;
        plat::LeaveCriticalSection(&ctx->eventLock);
        plat::LeaveCriticalSection(&ctx->sendLock);
        plat::LeaveCriticalSection(&ctx->receiveLock);
        plat::LeaveCriticalSection(&ctx->controlLock);

        const sim::CardState card = card_->State();
        s.lineCtrl = card.lineCtrl;
        s.auxCtrl = card.auxCtrl;
        s.led3Ctrl = card.led3Ctrl;
        s.cardRate = card.cardRate;
        s.moduleRate = card.moduleRate;
        s.vendorCommands = module_->Counters().vendorCommands;
        for (const sim::RegisterAccess& access : world_->GetSocket(0).Trace().Entries()) {
            if (access.offset >= kRawOffset && access.offset < kRawOffset + kRawLength) ++s.rawRegisterAccesses;
        }
        s.bytesToModule = link_.ToModule().size();
        return s;
    }

    void Prepare(Before setup) {
        switch (setup) {
            case Before::None:
                return;
            case Before::PendingReceiveEvent:
                SetWaitMask(plat::EV_RXCHAR);
                break;
            case Before::ReceivedBytes:
                break;
        }
        SendFromModule(kReceived);
        ASSERT_TRUE(WaitForReceiveQueue(static_cast<uint32_t>(kReceived.size())));
        if (setup == Before::PendingReceiveEvent) {
            ASSERT_TRUE(PollUntil(milliseconds(5000), [this] { return (PendingEvents() & plat::EV_RXCHAR) != 0; }));
        }
    }
};

TEST_P(BadCallerBuffers, RefusedWithNothingChangedAndNothingLeftHeld) {
    const BadBufferCase& c = GetParam();
    const ControlCode& code = *c.code;
    Prepare(code.setup);
    if (HasFatalFailure()) return;

    // The bad buffers lie on these pages; a given output is a buffer of the
    // test's own with room to spare.
    CallerBufferPages pages;
    ASSERT_NE(pages.FirstPage(), nullptr);
    const bool stream = code.entry != Entry::ControlCode;
    Bytes input = code.input;
    uint32_t inLength = code.inSize;
    const uint8_t* in = code.inSize != 0 ? input.data() : nullptr;
    Bytes output(code.outSize + 16, kUntouched);
    uint32_t outLength = code.outSize;
    uint8_t* out = code.outSize != 0 ? output.data() : nullptr;
    uint32_t returned = kBytesReturnedSentinel;
    uint32_t* bytesReturned = &returned;
    switch (c.fault) {
        case Fault::NullInput:
            in = nullptr;
            break;
        case Fault::ShortInput:
            // A control code is told one byte less (the bytes past it are
            // there and valid); a write's buffer ends one byte early.
            if (stream) {
                in = pages.Buffer(CallerBuffer::OneByteShort, inLength);
            } else {
                inLength -= 1;
            }
            break;
        case Fault::UnmappedInput:
            in = pages.Buffer(CallerBuffer::Unmapped, inLength);
            break;
        case Fault::NullOutput:
            out = nullptr;
            break;
        case Fault::ShortOutput:
            if (stream) {
                out = pages.Buffer(CallerBuffer::OneByteShort, outLength);
            } else {
                outLength -= 1;
            }
            break;
        case Fault::UnmappedOutput:
            out = pages.Buffer(CallerBuffer::Unmapped, outLength);
            break;
        case Fault::ReadOnlyOutput:
            out = pages.Buffer(CallerBuffer::ReadOnly, outLength);
            break;
        case Fault::UnwritableBytesReturned:
            bytesReturned = reinterpret_cast<uint32_t*>(pages.Buffer(CallerBuffer::ReadOnly, sizeof returned));
            break;
    }

    const PortState before = State();
    plat::SetLastError(kLastErrorSentinel);
    uint32_t result = 0;
    switch (code.entry) {
        case Entry::ControlCode:
            result = Ioctl(code.code, in, inLength, out, outLength, bytesReturned);
            break;
        case Entry::Read:
            result = Read(out, outLength);
            break;
        case Entry::Write:
            result = Write(in, inLength);
            break;
    }
    const uint32_t lastError = plat::GetLastError();

    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(lastError, c.lastError);
    if (!stream && bytesReturned == &returned) {
        EXPECT_EQ(returned, 0u);
    }
    for (size_t i = 0; i < output.size(); ++i) ASSERT_EQ(output[i], kUntouched) << "output byte " << i;
    EXPECT_TRUE(pages.Untouched());

    // Read on another thread: every lock is free again, and no client path
    // is still counted inside the exclusion.
    PortState after;
    ASSERT_TRUE(FinishesWithin(milliseconds(10000), [&] { after = State(); })) << "a lock was left held";
    EXPECT_EQ(after.clientsInside, 0u) << "a client path was left inside the exclusion";
    EXPECT_EQ(after.serviceRunning, 0u);
    EXPECT_EQ(Differences(before, after), "") << "the request changed these";

    if (code.entry == Entry::Read) {
        Bytes queued(kStreamLength);
        EXPECT_EQ(Read(queued.data(), kStreamLength), kStreamLength);
        EXPECT_EQ(queued, kReceived) << "the queued bytes, whole and in order";
    }
    if (code.entry == Entry::Write) {
        EXPECT_EQ(Write(input.data(), kStreamLength), kStreamLength);
        ASSERT_TRUE(link_.WaitForBytesToModule(kStreamLength, milliseconds(15000)));
        EXPECT_EQ(link_.ToModule(), input) << "the next write went out whole, and only it";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryRequest, BadCallerBuffers, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<BadBufferCase>& row) {
                             return std::string(row.param.code->name) + "_" + FaultName(row.param.fault);
                         });

}  // namespace
}  // namespace serial_test
