// GetCommProperties: what the port offers, a fixed record.
#include "device/device_context.h"
#include "platform/constants.h"
#include "platform/serial_records.h"
#include "serial/caller_buffer.h"
#include "serial/serial_handlers.h"

namespace {

plat::COMMPROP PortProperties() {
    plat::COMMPROP properties{};
    properties.wPacketLength = sizeof(plat::COMMPROP);
    properties.wPacketVersion = 1;
    properties.dwServiceMask = plat::SP_SERIALCOMM;
    properties.dwMaxBaud = plat::BAUD_USER;
    properties.dwProvSubType = plat::PST_UNSPECIFIED;
    // DTR/DSR, RTS/CTS, RLSD, parity check, total and interval time-outs.
    properties.dwProvCapabilities = 0x000000CF;
    // Parity, baud, data bits, stop bits, handshaking, parity check, RLSD.
    properties.dwSettableParams = 0x0000007F;
    properties.dwSettableBaud = 0xFFFFFFFF;
    properties.wSettableData = 0x000F;        // 5 to 8 data bits
    properties.wSettableStopParity = 0x1F07;  // 1, 1.5, 2 stop bits; every parity
    // The rings' nominal sizes, whatever they have grown to.
    properties.dwCurrentTxQueue = kSendRingSize;
    properties.dwCurrentRxQueue = kReceiveRingSize;
    return properties;
}

}  // namespace

RequestResult GetProperties(const ControlRequest& request) {
    const plat::COMMPROP properties = PortProperties();
    if (!WriteCallerRecord(request.outBuffer, properties)) return RequestResult::Failed;
    if (!WriteBytesReturned(request.bytesReturned, sizeof properties)) return RequestResult::Failed;
    return RequestResult::Done;
}
