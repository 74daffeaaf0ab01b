#include "tools/btcard/hci_names.h"

#include <cstdio>

#include "sim/hci.h"

namespace btcard {

namespace {

struct CommandNameRow {
    uint16_t opcode;
    const char* name;
};

const CommandNameRow kCommandNames[] = {
    {0x0401, "Inquiry"},
    {0x0405, "Create_Connection"},
    {0x0406, "Disconnect"},
    {0x0409, "Accept_Connection_Request"},
    {0x0C01, "Set_Event_Mask"},
    {0x0C03, "HCI_Reset"},
    {0x0C13, "Write_Local_Name"},
    {0x0C14, "Read_Local_Name"},
    {0x0C1A, "Write_Scan_Enable"},
    {0x1001, "Read_Local_Version_Information"},
    {0x1002, "Read_Local_Supported_Commands"},
    {0x1003, "Read_Local_Supported_Features"},
    {0x1005, "Read_Buffer_Size"},
    {0x1009, "Read_BD_ADDR"},
    {0x1801, "Read_Loopback_Mode"},
    {0x1802, "Write_Loopback_Mode"},
    {0xFC09, "Ericsson_Set_UART_Baud_Rate"},
};

struct EventNameRow {
    uint8_t code;
    const char* name;
};

const EventNameRow kEventNames[] = {
    {0x01, "Inquiry Complete"},
    {0x03, "Connection Complete"},
    {0x04, "Connection Request"},
    {0x05, "Disconnection Complete"},
    {0x0E, "Command Complete"},
    {0x0F, "Command Status"},
    {0x10, "Hardware Error"},
    {0x13, "Number Of Completed Packets"},
    {0x19, "Loopback Command"},
    {0x1A, "Data Buffer Overflow"},
    {0xFF, "Vendor"},
};

struct StatusNameRow {
    uint8_t status;
    const char* name;
};

const StatusNameRow kStatusNames[] = {
    {0x00, "Success"},
    {0x01, "Unknown HCI Command"},
    {0x02, "Unknown Connection Identifier"},
    {0x03, "Hardware Failure"},
    {0x0C, "Command Disallowed"},
    {0x11, "Unsupported Feature or Parameter Value"},
    {0x12, "Invalid HCI Command Parameters"},
};

}  // namespace

const char* CommandName(uint16_t opcode) {
    for (const auto& row : kCommandNames) {
        if (row.opcode == opcode) return row.name;
    }
    return "";
}

const char* EventName(uint8_t code) {
    for (const auto& row : kEventNames) {
        if (row.code == code) return row.name;
    }
    return "";
}

const char* StatusName(uint8_t status) {
    for (const auto& row : kStatusNames) {
        if (row.status == status) return row.name;
    }
    return "";
}

std::string DescribePacket(bool fromHost, const uint8_t* packet, size_t length, size_t total) {
    if (total == 0) total = length;
    char text[160];
    const char* direction = fromHost ? "<" : ">";
    if (length == 0) return direction;
    switch (packet[0]) {
        case sim::hci::kCommandPacket:
            if (length >= 3) {
                uint16_t opcode = static_cast<uint16_t>(packet[1] | packet[2] << 8);
                const char* name = CommandName(opcode);
                std::snprintf(text, sizeof text, "%s Command 0x%04x%s%s, %zu bytes", direction, opcode,
                              *name ? " " : "", name, total);
                return text;
            }
            break;
        case sim::hci::kEventPacket:
            if (length >= 2) {
                const char* name = EventName(packet[1]);
                std::snprintf(text, sizeof text, "%s Event 0x%02x%s%s", direction, packet[1], *name ? " " : "", name);
                std::string line = text;
                // The command an answer belongs to.
                uint16_t opcode = 0;
                if (packet[1] == sim::hci::kCommandCompleteEvent && length >= 6) {
                    opcode = static_cast<uint16_t>(packet[4] | packet[5] << 8);
                } else if (packet[1] == sim::hci::kCommandStatusEvent && length >= 7) {
                    opcode = static_cast<uint16_t>(packet[5] | packet[6] << 8);
                }
                if (opcode != 0) {
                    const char* command = CommandName(opcode);
                    std::snprintf(text, sizeof text, " (0x%04x%s%s)", opcode, *command ? " " : "", command);
                    line += text;
                }
                return line + ", " + std::to_string(total) + " bytes";
            }
            break;
        case sim::hci::kAclPacket:
            if (length >= 3) {
                std::snprintf(text, sizeof text, "%s ACL handle 0x%03x, %zu bytes", direction,
                              (packet[1] | packet[2] << 8) & 0x0FFF, total);
                return text;
            }
            break;
        case sim::hci::kScoPacket:
            std::snprintf(text, sizeof text, "%s SCO, %zu bytes", direction, total);
            return text;
        case sim::hci::kIsoPacket:
            std::snprintf(text, sizeof text, "%s ISO, %zu bytes", direction, total);
            return text;
        default:
            break;
    }
    std::snprintf(text, sizeof text, "%s %zu bytes outside packets (first 0x%02x)", direction, total, packet[0]);
    return text;
}

}  // namespace btcard
