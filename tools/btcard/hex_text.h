// Bytes as the tools print them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/hci.h"

namespace btcard {

std::string HexByte(uint8_t value);                    // "0e"
std::string HexWord(uint16_t value);                   // "0001"
std::string HexBytes(const uint8_t* bytes, size_t n);  // "01 09 fc 01 00"
// Most significant byte first, as people write it: "00:DB:CA:12:34:56".
std::string BdAddrText(const sim::BdAddr& address);

}  // namespace btcard
