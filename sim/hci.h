// HCI numbers the module and its controllers share: packet indicators,
// opcodes, event codes, status codes, and a few packet builders.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

// A device address in the order it travels in HCI packets (least
// significant byte first): 00:DB:CA:12:34:56 is {0x56, 0x34, 0x12, 0xCA, 0xDB, 0x00}.
using BdAddr = std::array<uint8_t, 6>;
inline constexpr BdAddr kDefaultBdAddr = {0x56, 0x34, 0x12, 0xCA, 0xDB, 0x00};

namespace hci {

// H4 packet indicators.
constexpr uint8_t kCommandPacket = 0x01;
constexpr uint8_t kAclPacket = 0x02;
constexpr uint8_t kScoPacket = 0x03;
constexpr uint8_t kEventPacket = 0x04;
constexpr uint8_t kIsoPacket = 0x05;

// Opcodes.
constexpr uint16_t kReset = 0x0C03;
constexpr uint16_t kWriteScanEnable = 0x0C1A;
constexpr uint16_t kReadLocalVersionInformation = 0x1001;
constexpr uint16_t kReadLocalSupportedCommands = 0x1002;
constexpr uint16_t kReadBufferSize = 0x1005;
constexpr uint16_t kReadBdAddr = 0x1009;
constexpr uint16_t kReadLoopbackMode = 0x1801;
constexpr uint16_t kWriteLoopbackMode = 0x1802;
constexpr uint16_t kCreateConnection = 0x0405;
constexpr uint16_t kAcceptConnectionRequest = 0x0409;
// The Ericsson module's line-rate command (vendor group 0x3F, command 0x009).
constexpr uint16_t kEricssonSetUartRate = 0xFC09;

// Event codes.
constexpr uint8_t kConnectionCompleteEvent = 0x03;
constexpr uint8_t kConnectionRequestEvent = 0x04;
constexpr uint8_t kCommandCompleteEvent = 0x0E;
constexpr uint8_t kCommandStatusEvent = 0x0F;
constexpr uint8_t kNumberOfCompletedPacketsEvent = 0x13;
constexpr uint8_t kLoopbackCommandEvent = 0x19;

// Status codes.
constexpr uint8_t kSuccess = 0x00;
constexpr uint8_t kUnknownCommand = 0x01;
constexpr uint8_t kInvalidParameters = 0x12;

// Loopback modes.
constexpr uint8_t kNoLoopback = 0x00;
constexpr uint8_t kLocalLoopback = 0x01;

// The opcode of an H4 command packet (indicator first); 0 when it is not one.
uint16_t CommandOpcode(const uint8_t* packet, size_t length);

// 04 0E len 01 opcode return-parameters (the first return parameter is
// usually the status). Num_HCI_Command_Packets is 1.
std::vector<uint8_t> CommandComplete(uint16_t opcode, const std::vector<uint8_t>& returnParameters);
// 04 0F 04 status 01 opcode.
std::vector<uint8_t> CommandStatus(uint16_t opcode, uint8_t status);
// 01 opcode len parameters.
std::vector<uint8_t> Command(uint16_t opcode, const std::vector<uint8_t>& parameters = {});
// 04 code len parameters.
std::vector<uint8_t> Event(uint8_t code, const std::vector<uint8_t>& parameters);

}  // namespace hci
}  // namespace sim
