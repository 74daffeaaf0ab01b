// The H4 bridge of `btcard run`: the open device's byte stream on one side,
// one client's byte stream (a socket or the pseudo-terminal) on the other.
//
// Two threads move the bytes. The device's PortReader hands what the
// driver received to the client as soon as the comm events tell of it; the
// client thread hands what the client sent to the driver's write. Neither
// adds a delay of its own. A capture, when asked for, records both
// directions as they cross the bridge.
//
// Locks, in order: deviceMutex_ (which port the bridge uses; held by the
// client thread around each write and by whoever reopens the device), then
// clientMutex_ (the client's descriptor; held by the device side around
// each write to the client). The capture has its own lock, innermost.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/btsnoop.h"
#include "tools/btcard/modelled_device.h"
#include "tools/btcard/port_reader.h"

namespace btcard {

struct BridgeCounters {
    uint64_t toDevice = 0;          // client bytes the driver took
    uint64_t fromDevice = 0;        // driver bytes handed to a client
    uint64_t droppedToDevice = 0;   // client bytes dropped (card absent, write refused)
    uint64_t droppedFromDevice = 0; // driver bytes no client was there to take
    uint64_t clients = 0;           // clients served so far
};

class Bridge {
public:
    Bridge(ModelledDevice& device, sim::BtsnoopWriter* capture);
    ~Bridge();  // detaches the client and stops the device side

    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Opens the device, sets the line rate and starts the device side.
    bool StartDevice(uint32_t rate, std::string* error);
    // Stops the device side and closes the device (the card stays in).
    void StopDevice();
    // Closes and opens the device again (after the card came back).
    bool ReopenDevice(uint32_t rate, std::string* error);
    bool DeviceOpen() const;

    // Serves a client: its descriptor is the bridge's until Detach. A
    // client that lasts (the pseudo-terminal, which nobody may have open)
    // loses the device's bytes when it takes none for a while; a socket
    // client holds the device side back instead.
    void Attach(int clientFd, bool lastingClient);
    // Ends the client's thread and closes its descriptor.
    void Detach();
    bool ClientAttached() const;
    // Readable once the client's stream has ended (the client left).
    int ClientGoneDescriptor() const { return goneEvent_; }
    // Clears the descriptor's readable state.
    void AcknowledgeClientGone();

    // While the card is out, bytes from the client are dropped: the driver
    // has no card to send them to.
    void SetCardAbsent(bool absent);
    bool CardAbsent() const { return cardAbsent_.load(); }

    // Waits out the card's settle time after a reset with a write of no
    // bytes, in turn with the client's writes.
    void WaitForSettledCard();

    // The open device, for console requests (IOControl only); null when the
    // device is closed. Valid until the next StopDevice or ReopenDevice,
    // which run on the same thread as the console.
    SerialPort* Port();

    BridgeCounters Counters() const;

private:
    void ClientLoop(int fd);
    void FromDevice(const uint8_t* data, size_t length);
    bool WriteToDevice(const uint8_t* data, size_t length);
    bool WriteToClient(int fd, const uint8_t* data, size_t length);
    void SignalClientGone();

    ModelledDevice& device_;
    sim::BtsnoopWriter* const capture_;
    std::unique_ptr<PortReader> reader_;  // the device side; console thread's

    mutable std::mutex deviceMutex_;
    SerialPort* port_ = nullptr;          // null while the device is closed

    mutable std::mutex clientMutex_;
    int clientFd_ = -1;
    bool dropWhenStalled_ = false;
    std::atomic<bool> clientStopping_{false};
    std::thread clientThread_;            // console thread's
    int wakeEvent_ = -1;                  // eventfd: ends the client thread's poll
    int goneEvent_ = -1;                  // eventfd: the client left

    std::atomic<bool> cardAbsent_{false};
    std::atomic<bool> deviceStopping_{false};
    std::atomic<uint64_t> toDevice_{0};
    std::atomic<uint64_t> fromDevice_{0};
    std::atomic<uint64_t> droppedToDevice_{0};
    std::atomic<uint64_t> droppedFromDevice_{0};
    std::atomic<uint64_t> clients_{0};
};

}  // namespace btcard
