#include "sim/hci.h"

namespace sim {
namespace hci {

uint16_t CommandOpcode(const uint8_t* packet, size_t length) {
    if (length < 4 || packet[0] != kCommandPacket) {
        return 0;
    }
    return static_cast<uint16_t>(packet[1] | (packet[2] << 8));
}

std::vector<uint8_t> Event(uint8_t code, const std::vector<uint8_t>& parameters) {
    std::vector<uint8_t> packet = {kEventPacket, code, static_cast<uint8_t>(parameters.size())};
    packet.insert(packet.end(), parameters.begin(), parameters.end());
    return packet;
}

std::vector<uint8_t> CommandComplete(uint16_t opcode, const std::vector<uint8_t>& returnParameters) {
    std::vector<uint8_t> parameters = {0x01, static_cast<uint8_t>(opcode & 0xFF), static_cast<uint8_t>(opcode >> 8)};
    parameters.insert(parameters.end(), returnParameters.begin(), returnParameters.end());
    return Event(kCommandCompleteEvent, parameters);
}

std::vector<uint8_t> CommandStatus(uint16_t opcode, uint8_t status) {
    return Event(kCommandStatusEvent,
                 {status, 0x01, static_cast<uint8_t>(opcode & 0xFF), static_cast<uint8_t>(opcode >> 8)});
}

std::vector<uint8_t> Command(uint16_t opcode, const std::vector<uint8_t>& parameters) {
    std::vector<uint8_t> packet = {kCommandPacket, static_cast<uint8_t>(opcode & 0xFF),
                                   static_cast<uint8_t>(opcode >> 8), static_cast<uint8_t>(parameters.size())};
    packet.insert(packet.end(), parameters.begin(), parameters.end());
    return packet;
}

}  // namespace hci
}  // namespace sim
