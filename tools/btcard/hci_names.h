// Names of the HCI packets btcard prints: packet types, the commands and
// events a host's first steps use. Anything else is shown by its number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace btcard {

// "Read_BD_ADDR", or "" when the opcode has no name here.
const char* CommandName(uint16_t opcode);
// "Command Complete", or "".
const char* EventName(uint8_t code);
// "Unknown HCI Command", or "".
const char* StatusName(uint8_t status);

// One line about a whole H4 packet (indicator first): direction, type,
// opcode or event name, length. "< Command 0x1009 Read_BD_ADDR, 4 bytes".
// length bytes of the packet are at hand; total is its whole length (0:
// length).
std::string DescribePacket(bool fromHost, const uint8_t* packet, size_t length, size_t total = 0);

}  // namespace btcard
