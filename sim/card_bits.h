// The bits of the card's registers as the card model decodes them, and the
// sizes of its buffers (shared by the card's own source files).
#pragma once

#include <cstdint>

namespace sim {
namespace card_bits {

constexpr uint8_t kStatusSendA = 0x01;
constexpr uint8_t kStatusSendB = 0x02;
constexpr uint8_t kStatusReceiveA = 0x04;
constexpr uint8_t kStatusReceiveB = 0x08;
constexpr uint8_t kStatusOverrun = 0x10;
constexpr uint8_t kInterruptingStatus = 0x1F;

constexpr uint8_t kLineRateMask = 0x03;
constexpr uint8_t kLineRtsOff = 0x04;
constexpr uint8_t kLineLatch = 0x10;
constexpr uint8_t kLineInterruptEnable = 0x40;

constexpr uint8_t kAuxCtsIgnored = 0x01;
constexpr uint8_t kAuxLedOne = 0x08;
constexpr uint8_t kAuxLedTwo = 0x10;
constexpr uint8_t kAuxReset = 0x80;
constexpr uint8_t kLedThreeLit = 0x80;
constexpr uint8_t kInitConfiguration = 0x3C;  // INIT_CFG: the configuration the card runs with

constexpr uint8_t kReceiveCapacity = 31;
constexpr uint8_t kSendCapacity = 15;

}  // namespace card_bits
}  // namespace sim
