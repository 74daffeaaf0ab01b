// The vendor control codes: line rate, RTS, reset, statistics, version, the
// CTS and RTS-stop bits, the LEDs and raw register access.
//
// One table row per code: the code, the trace message printed on entry
// (before the size check, when tracing is on), the input and output the
// code needs, and its handler. The size rule is checked here for every row
// in the same way; a refusal returns FALSE without a last-error code and
// changes nothing.
#include "serial/vendor_ioctl.h"

#include <cstddef>

#include "btcard/vendor_codes.h"
#include "device/device_context.h"
#include "engine/card_reset.h"
#include "engine/line_rate.h"
#include "engine/register_map.h"
#include "engine/register_window.h"
#include "platform/constants.h"
#include "serial/caller_buffer.h"
#include "serial/modem_lines.h"
#include "support/debug_print.h"

namespace {

// A refused or failed switch still answers TRUE. A caller that gives an
// output word learns the rate the card and its module run at afterwards:
// the new one, the old one, or the default after a failed switch reset the
// card.
RequestResult SetBaudrate(const ControlRequest& request) {
    uint32_t rate;
    if (!ReadCallerRecord(request.inBuffer, &rate)) return RequestResult::Failed;
    const bool reportsRate = request.outBuffer != nullptr && request.outLength >= sizeof(uint32_t);
    // A switch cannot be taken back: the word must be known writable first.
    if (reportsRate && !ProbeCallerWritable(request.outBuffer, sizeof(uint32_t))) return RequestResult::Failed;
    SetLineRate(request.ctx, rate);
    if (!reportsRate) return RequestResult::Done;
    const uint32_t inForce = request.ctx->currentBaud;
    if (!WriteCallerRecord(request.outBuffer, inForce)) return RequestResult::Failed;
    if (!WriteBytesReturned(request.bytesReturned, sizeof inForce)) return RequestResult::Failed;
    return RequestResult::Done;
}

RequestResult SetRtsLevel(const ControlRequest& request) {
    uint16_t value;
    if (!ReadCallerRecord(request.inBuffer, &value)) return RequestResult::Failed;
    if (value == 1) {
        ReleaseClientRtsHold(request.ctx);
    } else {
        HoldClientRts(request.ctx, value);
    }
    return RequestResult::Done;
}

// The reset empties both rings; it keeps readers, writers and the interrupt
// service out while it works.
RequestResult Reset(const ControlRequest& request) {
    ResetCardOnRequest(request.ctx);
    return RequestResult::Done;
}

RequestResult Nop(const ControlRequest&) { return RequestResult::Done; }

RequestResult GetStatistics(const ControlRequest& request) {
    const DeviceContext* ctx = request.ctx;
    OskraStatistics statistics{};
    statistics.hwOverruns = ctx->hwOverrunCount;
    statistics.bytesDropped = ctx->bytesDropped;
    statistics.flowStops = ctx->flowStopCount;
    statistics.cardAbsent = ctx->cardPresent == 0 ? 1 : 0;
    if (!WriteCallerRecord(request.outBuffer, statistics)) return RequestResult::Failed;
    if (!WriteBytesReturned(request.bytesReturned, sizeof statistics)) return RequestResult::Failed;
    return RequestResult::Done;
}

RequestResult GetVersion(const ControlRequest& request) {
    OskraVersion version{};
    version.driverVersion = kOskraDriverVersion;
    version.hwIdentifier = request.ctx->hwIdentifier;
    if (!WriteCallerRecord(request.outBuffer, version)) return RequestResult::Failed;
    if (!WriteBytesReturned(request.bytesReturned, sizeof version)) return RequestResult::Failed;
    return RequestResult::Done;
}

// AUX_CTRL bit 0 set turns CTS flow control off: asking for it clears the bit.
RequestResult SetCtsFlowControl(const ControlRequest& request) {
    uint32_t enable;
    if (!ReadCallerRecord(request.inBuffer, &enable)) return RequestResult::Failed;
    if (enable == 0) {
        ChangeAuxControl(request.ctx, 0, AUX_CTS_FLOW_OFF);
    } else {
        ChangeAuxControl(request.ctx, AUX_CTS_FLOW_OFF, 0);
    }
    return RequestResult::Done;
}

RequestResult SetRtsStopLevel(const ControlRequest& request) {
    uint32_t level;
    if (!ReadCallerRecord(request.inBuffer, &level)) return RequestResult::Failed;
    if (level == 1) ChangeAuxControl(request.ctx, 0, AUX_RTS_STOP_LEVEL);
    if (level == 0) ChangeAuxControl(request.ctx, AUX_RTS_STOP_LEVEL, 0);
    return RequestResult::Done;  // any other level changes nothing
}

RequestResult LedControl(const ControlRequest& request) {
    OskraLedRequest led;
    if (!ReadCallerRecord(request.inBuffer, &led)) return RequestResult::Failed;
    switch (led.led) {
        case 1:
            OSKRALedOneCtrl(request.ctx, led.on);
            return RequestResult::Done;
        case 2:
            OSKRALedTwoCtrl(request.ctx, led.on);
            return RequestResult::Done;
        case 3:
            OSKRALedThreeCtrl(request.ctx, led.on, static_cast<uint8_t>(led.value & 0xFF));
            return RequestResult::Done;
        default:
            if (DebugOutputOn()) DebugPrint("Bad LED number: %d", static_cast<int>(led.led));
            return RequestResult::Refused;
    }
}

// The whole range lies inside the window; written so that it cannot wrap.
bool InsideWindow(uint32_t offset, uint32_t length) { return length <= kWindowSize && offset <= kWindowSize - length; }

RequestResult ReadRegisters(const ControlRequest& request) {
    OskraRegisterRange range;
    if (!ReadCallerRecord(request.inBuffer, &range)) return RequestResult::Failed;
    if (!InsideWindow(range.offset, range.length)) return RequestResult::Refused;
    // Reading a status or buffer register acts on the card: the caller's
    // block must be known writable first.
    if (!ProbeCallerWritable(request.outBuffer, range.length)) return RequestResult::Failed;
    if (request.bytesReturned != nullptr &&
        !ProbeCallerWritable(reinterpret_cast<uint8_t*>(request.bytesReturned), sizeof *request.bytesReturned)) {
        return RequestResult::Failed;
    }
    uint8_t block[kRegisterBlockSize];
    for (uint32_t i = 0; i < range.length; ++i) block[i] = ReadRegister(request.ctx, range.offset + i);
    if (!WriteCallerBytes(request.outBuffer, block, range.length)) return RequestResult::Failed;
    if (!WriteBytesReturned(request.bytesReturned, kRegisterBlockSize)) return RequestResult::Failed;
    return RequestResult::Done;
}

// Raw bytes: the shadows are not updated, so the next shadowed change of a
// control register writes its shadow over what was written here.
RequestResult WriteRegisters(const ControlRequest& request) {
    OskraRegisterWrite write;
    if (!ReadCallerRecord(request.inBuffer, &write)) return RequestResult::Failed;
    if (!InsideWindow(write.offset, write.length)) return RequestResult::Refused;
    for (uint32_t i = 0; i < write.length; ++i) WriteRegister(request.ctx, write.offset + i, write.data[i]);
    return RequestResult::Done;
}

struct VendorCodeRow {
    uint32_t code;
    const char* trace;  // printed on entry when tracing is on; null: none
    uint32_t minimumInput;
    uint32_t minimumOutput;
    RequestHandler handler;
};

constexpr VendorCodeRow kVendorCodes[] = {
    {IOCTL_OSKRA_SET_BAUDRATE, nullptr, 4, 0, SetBaudrate},
    {IOCTL_OSKRA_SET_RTS, nullptr, 2, 0, SetRtsLevel},
    {IOCTL_OSKRA_RESET, nullptr, 0, 0, Reset},
    {IOCTL_OSKRA_NOP, nullptr, 0, 0, Nop},
    {IOCTL_OSKRA_GET_STATISTICS, nullptr, 0, sizeof(OskraStatistics), GetStatistics},
    {IOCTL_OSKRA_GET_VERSION, "IOCTL_OSKRA_GET_VERSION", 0, sizeof(OskraVersion), GetVersion},
    {IOCTL_OSKRA_SET_CTS_FLOW_CTRL, "IOCTL_OSKRA_SET_CTS_FLOW_CTRL", 4, 0, SetCtsFlowControl},
    {IOCTL_OSKRA_SET_RTS_STOP_LEVEL, "IOCTL_OSKRA_SET_RTS_STOP_LEVEL", 4, 0, SetRtsStopLevel},
    {IOCTL_OSKRA_LED_CONTROL, "IOCTL_OSKRA_LED_CONTROL", sizeof(OskraLedRequest), 0, LedControl},
    {IOCTL_OSKRA_READ_REGISTERS, "IOCTL_OSKRA_READ_REGISTERS", sizeof(OskraRegisterRange), kRegisterBlockSize,
     ReadRegisters},
    {IOCTL_OSKRA_WRITE_REGISTERS, "IOCTL_OSKRA_WRITE_REGISTERS", sizeof(OskraRegisterWrite), 0, WriteRegisters},
};

const VendorCodeRow* FindVendorCode(uint32_t code) {
    for (const VendorCodeRow& row : kVendorCodes) {
        if (row.code == code) return &row;
    }
    return nullptr;
}

// A buffer of at least the size for each side the code uses; the
// bytes-returned count is optional here.
bool MeetsSizeRule(const VendorCodeRow& row, const ControlRequest& request) {
    if (row.minimumInput != 0 && (request.inBuffer == nullptr || request.inLength < row.minimumInput)) {
        return false;
    }
    if (row.minimumOutput != 0 && (request.outBuffer == nullptr || request.outLength < row.minimumOutput)) {
        return false;
    }
    return true;
}

}  // namespace

bool IsVendorControlCode(uint32_t code) { return FindVendorCode(code) != nullptr; }

plat::BOOL VendorIOControl(const ControlRequest& request) {
    const VendorCodeRow* row = FindVendorCode(request.code);
    if (row == nullptr) return plat::kFalse;
    if (row->trace != nullptr && DebugOutputOn()) DebugPrint("%s", row->trace);
    if (!MeetsSizeRule(*row, request)) return plat::kFalse;
    return row->handler(request) == RequestResult::Done ? plat::kTrue : plat::kFalse;
}
