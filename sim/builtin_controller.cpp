#include "sim/builtin_controller.h"

#include <algorithm>
#include <utility>

#include "platform/host.h"

namespace sim {

namespace {

constexpr uint8_t kDisconnectionCompleteEvent = 0x05;
constexpr uint8_t kLocalHostTerminated = 0x16;
constexpr uint8_t kAclLink = 0x01;

// What Read_Local_Version_Information reports: HCI and LMP 1.1, and the
// manufacturer code set aside for tests.
constexpr uint8_t kHciVersion = 0x01;
constexpr uint16_t kHciRevision = 0x0000;
constexpr uint8_t kLmpVersion = 0x01;
constexpr uint16_t kManufacturer = 0xFFFF;
constexpr uint16_t kLmpSubversion = 0x0000;

// Commands the controller still carries out itself in local loopback.
constexpr uint16_t kNotLoopedBack[] = {
    hci::kReset,
    0x0C31,  // Set_Controller_To_Host_Flow_Control
    0x0C33,  // Host_Buffer_Size
    0x0C35,  // Host_Number_Of_Completed_Packets
    hci::kReadBufferSize,
    hci::kReadLoopbackMode,
    hci::kWriteLoopbackMode,
};

void PutLe16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

std::vector<uint8_t> Status(uint8_t status) { return {status}; }

}  // namespace

const BuiltinController::CommandRow BuiltinController::kCommands[] = {
    {hci::kReset, 0, &BuiltinController::HandleReset},
    {hci::kReadLocalVersionInformation, 0, &BuiltinController::HandleReadLocalVersion},
    {hci::kReadLocalSupportedCommands, 0, &BuiltinController::HandleReadLocalCommands},
    {hci::kReadBufferSize, 0, &BuiltinController::HandleReadBufferSize},
    {hci::kReadBdAddr, 0, &BuiltinController::HandleReadBdAddr},
    {hci::kReadLoopbackMode, 0, &BuiltinController::HandleReadLoopbackMode},
    {hci::kWriteLoopbackMode, 1, &BuiltinController::HandleWriteLoopbackMode},
};

BuiltinController::BuiltinController(const BdAddr& address) : address_(address) {
    // Taken by the module's time-critical timer thread and by ordinary ones.
    InheritPriority(mutex_);
}

void BuiltinController::SetSink(Sink sink) {
    LockGuard lock(mutex_);
    sink_ = std::move(sink);
}

void BuiltinController::FromHost(const uint8_t* packet, size_t length) {
    Answers out;
    Sink sink;
    {
        LockGuard lock(mutex_);
        if (length == 0) {
            return;
        }
        switch (packet[0]) {
            case hci::kCommandPacket:
                ProcessCommand(packet, length, out);
                break;
            case hci::kAclPacket:
                ProcessAcl(packet, length, out);
                break;
            default:
                ++dataDropped_;  // no synchronous link to carry SCO or ISO data
                break;
        }
        sink = sink_;
    }
    if (sink) {
        for (const auto& answer : out) {
            sink(answer);
        }
    }
}

void BuiltinController::Reset() {
    LockGuard lock(mutex_);
    loopbackMode_ = hci::kNoLoopback;
}

uint8_t BuiltinController::LoopbackMode() const {
    LockGuard lock(mutex_);
    return loopbackMode_;
}

uint64_t BuiltinController::CommandsSeen() const {
    LockGuard lock(mutex_);
    return commandsSeen_;
}

uint64_t BuiltinController::UnknownCommands() const {
    LockGuard lock(mutex_);
    return unknownCommands_;
}

uint64_t BuiltinController::DataPacketsDropped() const {
    LockGuard lock(mutex_);
    return dataDropped_;
}

bool BuiltinController::LoopsBackCommand(uint16_t opcode) const {
    return loopbackMode_ == hci::kLocalLoopback &&
           std::find(std::begin(kNotLoopedBack), std::end(kNotLoopedBack), opcode) == std::end(kNotLoopedBack);
}

void BuiltinController::ProcessCommand(const uint8_t* packet, size_t length, Answers& out) {
    if (length < 4 || length != 4u + packet[3]) {
        return;  // not a whole command: the module hands over whole packets only
    }
    ++commandsSeen_;
    const uint16_t opcode = hci::CommandOpcode(packet, length);
    if (LoopsBackCommand(opcode)) {
        const size_t echoed = std::min<size_t>(length - 1, 255);
        out.push_back(hci::Event(hci::kLoopbackCommandEvent, std::vector<uint8_t>(packet + 1, packet + 1 + echoed)));
        return;
    }
    for (const CommandRow& row : kCommands) {
        if (row.opcode != opcode) {
            continue;
        }
        if (row.parameterLength >= 0 && packet[3] != row.parameterLength) {
            out.push_back(hci::CommandComplete(opcode, Status(hci::kInvalidParameters)));
            return;
        }
        (this->*row.handler)(packet + 4, out);
        return;
    }
    // Controllers refuse an opcode they do not know with Command Status:
    // a Command Complete would have to carry the command's own return
    // parameters, which an unknown command does not have.
    ++unknownCommands_;
    out.push_back(hci::CommandStatus(opcode, hci::kUnknownCommand));
}

void BuiltinController::ProcessAcl(const uint8_t* packet, size_t length, Answers& out) {
    if (length < 5) {
        ++dataDropped_;
        return;
    }
    const uint16_t handle = static_cast<uint16_t>((packet[1] | (packet[2] << 8)) & 0x0FFF);
    if (loopbackMode_ != hci::kLocalLoopback || handle != kLoopbackHandle) {
        ++dataDropped_;  // no such connection
        return;
    }
    out.emplace_back(packet, packet + length);
    std::vector<uint8_t> credit = {0x01};
    PutLe16(credit, handle);
    PutLe16(credit, 1);
    out.push_back(hci::Event(hci::kNumberOfCompletedPacketsEvent, credit));
}

void BuiltinController::HandleReset(const uint8_t*, Answers& out) {
    loopbackMode_ = hci::kNoLoopback;
    out.push_back(hci::CommandComplete(hci::kReset, Status(hci::kSuccess)));
}

void BuiltinController::HandleReadLocalVersion(const uint8_t*, Answers& out) {
    std::vector<uint8_t> r = {hci::kSuccess, kHciVersion};
    PutLe16(r, kHciRevision);
    r.push_back(kLmpVersion);
    PutLe16(r, kManufacturer);
    PutLe16(r, kLmpSubversion);
    out.push_back(hci::CommandComplete(hci::kReadLocalVersionInformation, r));
}

void BuiltinController::HandleReadLocalCommands(const uint8_t*, Answers& out) {
    std::vector<uint8_t> r(1 + 64, 0);
    r[0] = hci::kSuccess;
    uint8_t* commands = &r[1];
    commands[5] |= 0x80;   // Reset
    commands[14] |= 0x08;  // Read Local Version Information
    commands[14] |= 0x80;  // Read Buffer Size
    commands[15] |= 0x02;  // Read BD_ADDR
    commands[16] |= 0x01;  // Read Loopback Mode
    commands[16] |= 0x02;  // Write Loopback Mode
    out.push_back(hci::CommandComplete(hci::kReadLocalSupportedCommands, r));
}

void BuiltinController::HandleReadBufferSize(const uint8_t*, Answers& out) {
    std::vector<uint8_t> r = {hci::kSuccess};
    PutLe16(r, kAclLength);
    r.push_back(kScoLength);
    PutLe16(r, kAclPackets);
    PutLe16(r, kScoPackets);
    out.push_back(hci::CommandComplete(hci::kReadBufferSize, r));
}

void BuiltinController::HandleReadBdAddr(const uint8_t*, Answers& out) {
    std::vector<uint8_t> r = {hci::kSuccess};
    r.insert(r.end(), address_.begin(), address_.end());
    out.push_back(hci::CommandComplete(hci::kReadBdAddr, r));
}

void BuiltinController::HandleReadLoopbackMode(const uint8_t*, Answers& out) {
    out.push_back(hci::CommandComplete(hci::kReadLoopbackMode, {hci::kSuccess, loopbackMode_}));
}

void BuiltinController::HandleWriteLoopbackMode(const uint8_t* parameters, Answers& out) {
    const uint8_t mode = parameters[0];
    if (mode != hci::kNoLoopback && mode != hci::kLocalLoopback) {
        // Remote loopback needs a remote device; this controller has none.
        out.push_back(hci::CommandComplete(hci::kWriteLoopbackMode, Status(hci::kInvalidParameters)));
        return;
    }
    const uint8_t before = loopbackMode_;
    loopbackMode_ = mode;
    out.push_back(hci::CommandComplete(hci::kWriteLoopbackMode, Status(hci::kSuccess)));
    if (before == mode) {
        return;
    }
    std::vector<uint8_t> e = {hci::kSuccess};
    PutLe16(e, kLoopbackHandle);
    if (mode == hci::kLocalLoopback) {
        e.insert(e.end(), address_.begin(), address_.end());
        e.push_back(kAclLink);
        e.push_back(0x00);  // no encryption
        out.push_back(hci::Event(hci::kConnectionCompleteEvent, e));
    } else {
        e.push_back(kLocalHostTerminated);
        out.push_back(hci::Event(kDisconnectionCompleteEvent, e));
    }
}

}  // namespace sim
