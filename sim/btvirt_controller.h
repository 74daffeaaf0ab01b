// BlueZ's emulator as the controller behind the module. `btvirt -s` serves
// a unix stream socket per controller type; each connection to its BR/EDR
// socket (/tmp/bt-server-bredr) is a controller of its own, with its own
// address, that speaks H4 at once. Two connections on one btvirt can page
// and connect to each other.
//
// Packets from the host are written to the socket as they are; a reader
// thread reassembles btvirt's H4 stream (sim/h4) and hands each packet to
// the sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/controller.h"
#include "sim/h4.h"

namespace sim {

class BtvirtController : public Controller {
public:
    // Connects to btvirt's BR/EDR socket; nullptr when nobody answers there.
    static std::unique_ptr<BtvirtController> Connect(const std::string& socketPath, std::string* error = nullptr);
    ~BtvirtController() override;

    BtvirtController(const BtvirtController&) = delete;
    BtvirtController& operator=(const BtvirtController&) = delete;

    void SetSink(Sink sink) override;
    void FromHost(const uint8_t* packet, size_t length) override;
    // Power-on state without a new connection (which would be a new
    // controller with a new address): sends HCI_Reset itself and drops what
    // btvirt sends until that reset's Command Complete.
    void Reset() override;

    // False once btvirt closed the connection or a write failed.
    bool Connected() const { return connected_.load(); }
    uint64_t PacketsFromBtvirt() const;
    uint64_t PacketsDropped() const;  // dropped while an own reset was pending

private:
    explicit BtvirtController(int fd);
    void ReadLoop();
    void Deliver(const std::vector<uint8_t>& packet);
    void Send(const uint8_t* data, size_t length);

    const int fd_;
    std::atomic<bool> connected_{true};
    std::mutex sendMutex_;  // one whole packet at a time on the socket
    // Lock order: sendMutex_ before mutex_ (Reset holds both briefly);
    // neither is held while the sink runs.
    mutable std::mutex mutex_;
    Sink sink_;
    unsigned ownResetsPending_ = 0;
    uint64_t packetsFromBtvirt_ = 0;
    uint64_t packetsDropped_ = 0;
    H4Reassembler fromBtvirt_;  // the reader thread's alone
    std::thread reader_;        // started by the constructor once the fields above exist
};

}  // namespace sim
