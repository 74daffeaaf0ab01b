// A small HCI controller: a table of {opcode, handler} rows, and one answer
// for every opcode it does not know (Command Status, Unknown HCI Command
// 0x01).
//
// Commands: HCI_Reset, Read_Local_Version_Information, Read_BD_ADDR,
// Read_Buffer_Size (ACL 1021 bytes x 8, SCO 64 bytes x 1),
// Read_Local_Supported_Commands, Read_Loopback_Mode and Write_Loopback_Mode.
// Each known command answers Command Complete, with Num_HCI_Command_Packets 1; a command
// whose parameter length is wrong gets status 0x12.
//
// Local loopback (Write_Loopback_Mode 0x01): the controller reports one ACL
// connection (Connection Complete, handle kLoopbackHandle), sends every ACL
// packet back unchanged and credits it with Number_Of_Completed_Packets;
// commands other than the ones the loopback leaves to the controller
// (Reset, Read_Buffer_Size, Read/Write_Loopback_Mode and the host flow
// control commands) come back in a Loopback Command event. Leaving the
// loopback disconnects the handle (Disconnection Complete). Outside the
// loopback there is no connection, and data packets are dropped and counted.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/controller.h"
#include "sim/hci.h"
#include "sim/sim_threads.h"

namespace sim {

class BuiltinController : public Controller {
public:
    static constexpr uint16_t kLoopbackHandle = 0x0001;
    static constexpr uint16_t kAclLength = 1021;
    static constexpr uint16_t kAclPackets = 8;
    static constexpr uint8_t kScoLength = 64;
    static constexpr uint16_t kScoPackets = 1;

    explicit BuiltinController(const BdAddr& address = kDefaultBdAddr);

    void SetSink(Sink sink) override;
    void FromHost(const uint8_t* packet, size_t length) override;
    void Reset() override;

    uint8_t LoopbackMode() const;
    uint64_t CommandsSeen() const;
    uint64_t UnknownCommands() const;
    uint64_t DataPacketsDropped() const;

private:
    using Answers = std::vector<std::vector<uint8_t>>;
    struct CommandRow {
        uint16_t opcode;
        int parameterLength;  // -1: any
        void (BuiltinController::*handler)(const uint8_t* parameters, Answers& out);
    };
    static const CommandRow kCommands[];

    void ProcessCommand(const uint8_t* packet, size_t length, Answers& out);
    void ProcessAcl(const uint8_t* packet, size_t length, Answers& out);
    bool LoopsBackCommand(uint16_t opcode) const;

    // Handlers, one per row.
    void HandleReset(const uint8_t* parameters, Answers& out);
    void HandleReadLocalVersion(const uint8_t* parameters, Answers& out);
    void HandleReadLocalCommands(const uint8_t* parameters, Answers& out);
    void HandleReadBufferSize(const uint8_t* parameters, Answers& out);
    void HandleReadBdAddr(const uint8_t* parameters, Answers& out);
    void HandleReadLoopbackMode(const uint8_t* parameters, Answers& out);
    void HandleWriteLoopbackMode(const uint8_t* parameters, Answers& out);

    const BdAddr address_;
    // mutex_ guards everything below; the sink is called after it is
    // released, so the controller holds no lock while its answers travel.
    // It lends a waiter's priority to its holder.
    mutable Mutex mutex_;
    Sink sink_;
    uint8_t loopbackMode_ = hci::kNoLoopback;
    uint64_t commandsSeen_ = 0;
    uint64_t unknownCommands_ = 0;
    uint64_t dataDropped_ = 0;
};

}  // namespace sim
