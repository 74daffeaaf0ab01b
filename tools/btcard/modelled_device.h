// The device btcard works on: the card's world from sim/ (Card Services, a
// socket with the modelled card and its Bluetooth module, the device
// manager), the driver library loaded by the device manager as BTCARD.DLL
// and the device it activated. Everything btcard asks of the driver goes
// through the entry points the device manager bound (sim::Device); the
// card itself is reached only to pull it out, put it back and watch its
// link.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/bluetooth_module.h"
#include "sim/btvirt_server.h"
#include "sim/card.h"
#include "sim/hci.h"
#include "tools/btcard/options.h"
#include "tools/btcard/serial_port.h"

namespace sim {
class World;
class Device;
}  // namespace sim

namespace btcard {

struct DeviceFaults {
    // The Ericsson module switches its rate on 0xFC09 but never answers.
    bool moduleIgnoresRateCommand = false;
};

// The open device as a serial port: KVZ_Read, KVZ_Write and KVZ_IOControl
// with the open handle.
class DevicePort : public SerialPort {
public:
    DevicePort(const sim::Device& device, uintptr_t open) : device_(device), open_(open) {}

    uint32_t Read(void* buffer, uint32_t length) override;
    uint32_t Write(const void* buffer, uint32_t length) override;
    bool IoControl(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                   uint32_t* bytesReturned) override;

private:
    const sim::Device& device_;
    const uintptr_t open_;
};

class ModelledDevice {
public:
    // Builds the world, inserts the card with its module and controller and
    // activates the device (the driver's Init). Null with a message when any
    // of it fails (btvirt not to be had, the driver refusing to load).
    static std::unique_ptr<ModelledDevice> Create(const CardOptions& options, const DeviceFaults& faults,
                                                  std::string* error);
    ~ModelledDevice();  // closes, deactivates, tears the world down

    ModelledDevice(const ModelledDevice&) = delete;
    ModelledDevice& operator=(const ModelledDevice&) = delete;

    // KVZ_Open. False when the driver refused (card absent, already open).
    bool Open();
    // KVZ_Close, when open.
    void Close();
    bool IsOpen() const;
    // The open device; valid from Open to Close.
    SerialPort& Port();

    // Pulls the card out of its socket / puts the same card back (power-on
    // state). False when there was nothing to do.
    bool RemoveCard();
    bool InsertCard();
    bool CardPresent() const;

    // The card overruns once: it loses the next byte from the module and
    // says so in its status, as when its service comes too late.
    void InjectOverrun();

    // Bytes crossing the card's link as the model sees them.
    void SetLinkTap(sim::LinkTap tap);
    // The card's state (rates, LEDs) for checks; the card is the model's.
    sim::CardState CardState() const;
    // The card's last overruns, each with who was late (sim/card.h).
    std::vector<sim::OverrunRecord> Overruns() const;

    const CardOptions& Options() const { return options_; }
    // The address the built-in controller reports; unknown for btvirt.
    const sim::BdAddr& BuiltinAddress() const { return address_; }
    // "built-in controller" or "btvirt at PATH".
    std::string ControllerDescription() const;
    // btvirt's socket; empty for the built-in controller.
    std::string ControllerSocket() const;

private:
    ModelledDevice() = default;

    CardOptions options_;
    sim::BdAddr address_ = sim::kDefaultBdAddr;
    std::unique_ptr<sim::BtvirtServer> btvirt_;  // outlives the world
    std::unique_ptr<sim::World> world_;
    sim::Card* card_ = nullptr;      // the world's
    sim::Device* device_ = nullptr;  // the device manager's

    // Guards open_ and port_ for the console and the bridge threads.
    mutable std::mutex mutex_;
    uintptr_t open_ = 0;
    std::unique_ptr<DevicePort> port_;
};

}  // namespace btcard
