// The serial port's records and control codes, laid out as the platform
// defines them (little-endian, no padding beyond the platform's own).
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

// Device control code: CTL_CODE(deviceType, function, method, access).
constexpr uint32_t CtlCode(uint32_t deviceType, uint32_t function, uint32_t method, uint32_t access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
constexpr uint32_t FILE_DEVICE_SERIAL_PORT = 0x1B;
constexpr uint32_t FILE_DEVICE_UNKNOWN = 0x22;
constexpr uint32_t METHOD_BUFFERED = 0;
constexpr uint32_t FILE_ANY_ACCESS = 0;
constexpr uint32_t FILE_READ_ACCESS = 1;
constexpr uint32_t FILE_WRITE_ACCESS = 2;

constexpr uint32_t SerialCode(uint32_t function) {
    return CtlCode(FILE_DEVICE_SERIAL_PORT, function, METHOD_BUFFERED, FILE_ANY_ACCESS);
}

constexpr uint32_t IOCTL_SERIAL_SET_BREAK_ON = SerialCode(1);
constexpr uint32_t IOCTL_SERIAL_SET_BREAK_OFF = SerialCode(2);
constexpr uint32_t IOCTL_SERIAL_SET_DTR = SerialCode(3);
constexpr uint32_t IOCTL_SERIAL_CLR_DTR = SerialCode(4);
constexpr uint32_t IOCTL_SERIAL_SET_RTS = SerialCode(5);
constexpr uint32_t IOCTL_SERIAL_CLR_RTS = SerialCode(6);
constexpr uint32_t IOCTL_SERIAL_SET_XOFF = SerialCode(7);
constexpr uint32_t IOCTL_SERIAL_SET_XON = SerialCode(8);
constexpr uint32_t IOCTL_SERIAL_GET_WAIT_MASK = SerialCode(9);
constexpr uint32_t IOCTL_SERIAL_SET_WAIT_MASK = SerialCode(10);
constexpr uint32_t IOCTL_SERIAL_WAIT_ON_MASK = SerialCode(11);
constexpr uint32_t IOCTL_SERIAL_GET_COMMSTATUS = SerialCode(12);
constexpr uint32_t IOCTL_SERIAL_GET_MODEMSTATUS = SerialCode(13);
constexpr uint32_t IOCTL_SERIAL_GET_PROPERTIES = SerialCode(14);
constexpr uint32_t IOCTL_SERIAL_SET_TIMEOUTS = SerialCode(15);
constexpr uint32_t IOCTL_SERIAL_GET_TIMEOUTS = SerialCode(16);
constexpr uint32_t IOCTL_SERIAL_PURGE = SerialCode(17);
constexpr uint32_t IOCTL_SERIAL_SET_QUEUE_SIZE = SerialCode(18);
constexpr uint32_t IOCTL_SERIAL_IMMEDIATE_CHAR = SerialCode(19);
constexpr uint32_t IOCTL_SERIAL_GET_DCB = SerialCode(20);
constexpr uint32_t IOCTL_SERIAL_SET_DCB = SerialCode(21);
constexpr uint32_t IOCTL_SERIAL_ENABLE_IR = SerialCode(22);
constexpr uint32_t IOCTL_SERIAL_DISABLE_IR = SerialCode(23);

static_assert(IOCTL_SERIAL_SET_BREAK_ON == 0x1B0004, "serial code base");
static_assert(IOCTL_SERIAL_WAIT_ON_MASK == 0x1B002C, "wait on mask");
static_assert(IOCTL_SERIAL_DISABLE_IR == 0x1B005C, "last serial code");

// DCB: 28 bytes. The flag word holds fBinary (bit 0) through fDummy2.
struct DCB {
    uint32_t DCBlength;
    uint32_t BaudRate;
    uint32_t flags;
    uint16_t wReserved;
    uint16_t XonLim;
    uint16_t XoffLim;
    uint8_t ByteSize;
    uint8_t Parity;
    uint8_t StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    uint16_t wReserved1;
};
static_assert(sizeof(DCB) == 28, "DCB is 28 bytes");
static_assert(offsetof(DCB, BaudRate) == 4 && offsetof(DCB, flags) == 8, "DCB layout");
static_assert(offsetof(DCB, wReserved) == 12 && offsetof(DCB, XonLim) == 14 && offsetof(DCB, XoffLim) == 16,
              "DCB layout");
static_assert(offsetof(DCB, ByteSize) == 18 && offsetof(DCB, EvtChar) == 25 && offsetof(DCB, wReserved1) == 26,
              "DCB layout");

// COMMTIMEOUTS: 20 bytes, milliseconds.
struct COMMTIMEOUTS {
    uint32_t ReadIntervalTimeout;
    uint32_t ReadTotalTimeoutMultiplier;
    uint32_t ReadTotalTimeoutConstant;
    uint32_t WriteTotalTimeoutMultiplier;
    uint32_t WriteTotalTimeoutConstant;
};
static_assert(sizeof(COMMTIMEOUTS) == 20, "COMMTIMEOUTS is 20 bytes");

// COMMPROP: 64 bytes.
struct COMMPROP {
    uint16_t wPacketLength;
    uint16_t wPacketVersion;
    uint32_t dwServiceMask;
    uint32_t dwReserved1;
    uint32_t dwMaxTxQueue;
    uint32_t dwMaxRxQueue;
    uint32_t dwMaxBaud;
    uint32_t dwProvSubType;
    uint32_t dwProvCapabilities;
    uint32_t dwSettableParams;
    uint32_t dwSettableBaud;
    uint16_t wSettableData;
    uint16_t wSettableStopParity;
    uint32_t dwCurrentTxQueue;
    uint32_t dwCurrentRxQueue;
    uint32_t dwProvSpec1;
    uint32_t dwProvSpec2;
    uint16_t wcProvChar[2];
};
static_assert(sizeof(COMMPROP) == 64, "COMMPROP is 64 bytes");
static_assert(offsetof(COMMPROP, dwMaxBaud) == 20 && offsetof(COMMPROP, dwSettableBaud) == 36, "COMMPROP layout");
static_assert(offsetof(COMMPROP, wSettableData) == 40 && offsetof(COMMPROP, wSettableStopParity) == 42,
              "COMMPROP layout");
static_assert(offsetof(COMMPROP, dwCurrentTxQueue) == 44 && offsetof(COMMPROP, dwCurrentRxQueue) == 48,
              "COMMPROP layout");
static_assert(offsetof(COMMPROP, dwProvSpec2) == 56 && offsetof(COMMPROP, wcProvChar) == 60, "COMMPROP layout");

// COMSTAT as carried in the serial status record.
struct COMSTAT {
    uint32_t holdFlags;  // fCtsHold .. fReserved; the driver does not write it
    uint32_t cbInQue;
    uint32_t cbOutQue;
};
static_assert(sizeof(COMSTAT) == 12, "COMSTAT is 12 bytes");

// SERIAL_DEV_STATUS: 16 bytes, written by IOCTL_SERIAL_GET_COMMSTATUS.
struct SERIAL_DEV_STATUS {
    uint32_t Errors;
    COMSTAT ComStat;
};
static_assert(sizeof(SERIAL_DEV_STATUS) == 16, "serial status is 16 bytes");
static_assert(offsetof(SERIAL_DEV_STATUS, ComStat) == 4, "status layout");

}  // namespace plat
