// The bits of the card's registers as the card model decodes them, and the
// sizes of its buffers (shared by the card's own source files).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {
namespace card_bits {

constexpr uint8_t kStatusSendA = 0x01;
constexpr uint8_t kStatusSendB = 0x02;
constexpr uint8_t kStatusReceiveA = 0x04;
constexpr uint8_t kStatusReceiveB = 0x08;
constexpr uint8_t kStatusOverrun = 0x10;
constexpr uint8_t kInterruptingStatus = 0x1F;

// BUF_CTRL commands.
constexpr uint8_t kBufferSendA = 1;
constexpr uint8_t kBufferSendB = 2;
constexpr uint8_t kBufferFirstPage = 0;
constexpr uint8_t kBufferSecondPage = 16;
constexpr uint8_t kBufferReleaseA = 4;
constexpr uint8_t kBufferReleaseB = 8;

constexpr uint8_t kLineRateMask = 0x03;
constexpr uint8_t kLineRtsOff = 0x04;
constexpr uint8_t kLineLatch = 0x10;
constexpr uint8_t kLineInterruptEnable = 0x40;

constexpr uint8_t kAuxCtsIgnored = 0x01;
constexpr uint8_t kAuxRtsStopLevel = 0x02;  // the card turns RTS off by itself at its stop level
constexpr uint8_t kAuxLedOne = 0x08;
constexpr uint8_t kAuxLedTwo = 0x10;
constexpr uint8_t kAuxReset = 0x80;
constexpr uint8_t kLedThreeLit = 0x80;
constexpr uint8_t kInitConfiguration = 0x3C;  // INIT_CFG: the configuration the card runs with

constexpr uint8_t kReceiveCapacity = 31;
constexpr uint8_t kSendCapacity = 15;
// The stop level: with both receive buffers handed over, the card turns RTS
// off while the FIFO has this many places or fewer left, the most bytes
// the module can have on their way (8 character times of them, 9 bytes).
constexpr size_t kStopLevelRoom = 9;

}  // namespace card_bits
}  // namespace sim
