// The driver's own control codes (device type 0x22, read and write access)
// and the records they exchange with the caller, little-endian.
#pragma once

#include <cstdint>

#include "platform/serial_records.h"

constexpr uint32_t OskraCode(uint32_t function) {
    return plat::CtlCode(plat::FILE_DEVICE_UNKNOWN, function, plat::METHOD_BUFFERED,
                         plat::FILE_READ_ACCESS | plat::FILE_WRITE_ACCESS);
}

constexpr uint32_t IOCTL_OSKRA_SET_BAUDRATE = OskraCode(0x810);
constexpr uint32_t IOCTL_OSKRA_SET_RTS = OskraCode(0x811);
constexpr uint32_t IOCTL_OSKRA_RESET = OskraCode(0x812);
constexpr uint32_t IOCTL_OSKRA_NOP = OskraCode(0x813);
constexpr uint32_t IOCTL_OSKRA_GET_STATISTICS = OskraCode(0x814);
constexpr uint32_t IOCTL_OSKRA_GET_VERSION = OskraCode(0x817);
constexpr uint32_t IOCTL_OSKRA_SET_CTS_FLOW_CTRL = OskraCode(0x818);
constexpr uint32_t IOCTL_OSKRA_SET_RTS_STOP_LEVEL = OskraCode(0x819);
constexpr uint32_t IOCTL_OSKRA_LED_CONTROL = OskraCode(0x820);
constexpr uint32_t IOCTL_OSKRA_READ_REGISTERS = OskraCode(0x900);
constexpr uint32_t IOCTL_OSKRA_WRITE_REGISTERS = OskraCode(0x901);

static_assert(IOCTL_OSKRA_SET_BAUDRATE == 0x22E040, "vendor code base");
static_assert(IOCTL_OSKRA_LED_CONTROL == 0x22E080, "LED code");
static_assert(IOCTL_OSKRA_WRITE_REGISTERS == 0x22E404, "last vendor code");

constexpr uint32_t kOskraDriverVersion = 0x00010200;

// IOCTL_OSKRA_GET_STATISTICS output.
struct OskraStatistics {
    uint32_t hwOverruns;  // hwOverrunCount, widened
    uint32_t bytesDropped;
    uint32_t reserved;    // always 0
    uint32_t flowStops;   // flowStopCount
    uint32_t cardAbsent;  // 1 when the card is not in the socket
};
static_assert(sizeof(OskraStatistics) == 20, "statistics record is 20 bytes");

// IOCTL_OSKRA_GET_VERSION output.
struct OskraVersion {
    uint32_t driverVersion;  // kOskraDriverVersion
    uint32_t hwIdentifier;   // 2 Ericsson card, 3 Tervalo card
    uint8_t reserved[24];    // all 0
};
static_assert(sizeof(OskraVersion) == 32, "version record is 32 bytes");

// IOCTL_OSKRA_LED_CONTROL input.
struct OskraLedRequest {
    uint32_t led;    // 1, 2 or 3
    uint32_t on;     // non-zero: lit
    uint32_t value;  // low byte: LED 3's value
};
static_assert(sizeof(OskraLedRequest) == 12, "LED request is 12 bytes");

// IOCTL_OSKRA_READ_REGISTERS input; the output is a 64-byte block.
struct OskraRegisterRange {
    uint32_t offset;
    uint32_t length;
};
static_assert(sizeof(OskraRegisterRange) == 8, "register read request is 8 bytes");

// IOCTL_OSKRA_WRITE_REGISTERS input.
struct OskraRegisterWrite {
    uint32_t offset;
    uint32_t length;
    uint8_t data[64];
};
static_assert(sizeof(OskraRegisterWrite) == 72, "register write request is 72 bytes");

constexpr uint32_t kRegisterBlockSize = 64;
