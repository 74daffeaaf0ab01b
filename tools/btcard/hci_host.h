// The host side of an HCI session on the device: it writes H4 packets with
// the driver's write, reads what comes back with a PortReader, cuts the
// byte stream into packets and hands them to whoever waits: a command
// waits for its Command Complete or Command Status, the transfer for its
// data packets and for Number_Of_Completed_Packets credits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/h4.h"
#include "tools/btcard/port_reader.h"
#include "tools/btcard/serial_port.h"
#include "tools/btcard/traffic_log.h"

namespace btcard {

struct CommandResult {
    bool answered = false;                  // Command Complete or Command Status arrived in time
    bool complete = false;                  // it was Command Complete
    uint8_t status = 0xFF;                  // first return parameter, or the Command Status status
    std::vector<uint8_t> returnParameters;  // of Command Complete, status included
    double roundTripMs = 0;                 // from the write to the answer
    std::string error;                      // why not answered
};

class HciHost {
public:
    explicit HciHost(SerialPort& port);
    ~HciHost();

    HciHost(const HciHost&) = delete;
    HciHost& operator=(const HciHost&) = delete;

    bool Start();
    void Stop();

    // Sends a command and waits for its answer.
    CommandResult Command(uint16_t opcode, const std::vector<uint8_t>& parameters, std::chrono::milliseconds timeout);

    // Waits for an event of the given code that no command took (for
    // instance Connection Complete); the whole packet, indicator first.
    bool WaitEvent(uint8_t code, std::vector<uint8_t>* packet, std::chrono::milliseconds timeout);

    // Writes one ACL packet (handle with packet-boundary flags 0b10).
    bool SendAcl(uint16_t handle, const uint8_t* data, size_t length);
    // The next ACL packet that arrived: its payload.
    bool TakeAcl(std::vector<uint8_t>* payload, std::chrono::milliseconds timeout);
    // Waits until Number_Of_Completed_Packets has credited at least one
    // packet on the handle; returns how many were credited since the last
    // call (0 on time-out).
    uint32_t TakeCompletedPackets(uint16_t handle, std::chrono::milliseconds timeout);

    // Records what the host writes and every byte it receives (set before
    // Start; the log outlives the host).
    void SetTrafficLog(TrafficLog* log) { log_ = log; }

    // After the stream went out of step and the card was reset: forgets a
    // packet begun and everything queued.
    void Resynchronise();

    // Every packet as it arrives, before it is queued (reader thread).
    void SetPacketObserver(std::function<void(const std::vector<uint8_t>& packet)> observer);

    uint64_t BytesWritten() const;
    uint64_t BytesRead() const;
    uint64_t PacketsRead() const;
    uint64_t GarbageBytes() const;  // received bytes that began no packet
    bool CardLost() const;          // EV_ERR / EV_DSR seen

private:
    bool WritePacket(const std::vector<uint8_t>& packet);
    void OnBytes(const uint8_t* data, size_t length);
    void OnPacket(const std::vector<uint8_t>& packet);

    SerialPort& port_;
    TrafficLog* log_ = nullptr;
    std::unique_ptr<PortReader> reader_;

    // Lock order: mutex_ only; the observer and the port are called without it.
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    sim::H4Reassembler reassembler_;  // the reader thread's alone
    std::function<void(const std::vector<uint8_t>&)> observer_;
    std::deque<std::vector<uint8_t>> events_;  // events no command took
    std::deque<std::vector<uint8_t>> commandAnswers_;
    std::deque<std::vector<uint8_t>> aclPayloads_;
    std::map<uint16_t, uint32_t> completed_;  // credits by handle
    uint64_t bytesWritten_ = 0;
    uint64_t bytesRead_ = 0;
    uint64_t packetsRead_ = 0;
    bool cardLost_ = false;
};

}  // namespace btcard
