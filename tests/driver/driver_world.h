// The worlds the driver tests run in.
//
//   InitialisedDevice  Card Services (the model) with one card in socket 0
//                      and its module, the driver library loaded by the
//                      device manager, the device initialised on the card.
//   MappedCardWindow   the same, with the card's window mapped and
//                      configured for the device as open does it, but no
//                      interrupt hooked and no reset run: the engine's
//                      routines are called by the test thread, which plays
//                      the interrupt service.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sim/bluetooth_module.h"
#include "sim/card.h"
#include "sim/card_services.h"
#include "sim/device_manager.h"
#include "sim/world.h"

struct DeviceContext;

namespace driver_test {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kWriteFailed = 0xFFFFFFFFu;

struct WorldOptions {
    uint8_t cardType = sim::kEricssonCardType;
    uint32_t cardIoBase = 0x300;
    bool paced = false;
    // The module's line noise after reset (the resynchronisation drops it).
    bool junkAfterReset = false;
    // A silent module sends nothing: only bytes the test injects arrive.
    bool silentModule = false;
    sim::CardServicesOptions cardServices;
    // "IoAddress" of the global key, written before the device is initialised.
    std::optional<uint32_t> globalIoAddress;
    sim::DeviceKeys keys;
};

class InitialisedDevice : public ::testing::Test {
protected:
    void SetUp() override { Build(WorldOptions{}); }
    void TearDown() override;

    // Builds the world and initialises the device (expects success).
    void Build(const WorldOptions& options);

    DeviceContext* Ctx() const { return reinterpret_cast<DeviceContext*>(device_->Handle()); }
    sim::Socket& CardSocket() { return world_->GetSocket(0); }
    sim::CardServices& Services() { return world_->Services(); }

    // KVZ_Open through the device manager's binding; expects success.
    void Open();
    void Close();

    // The device's entry points as a stack calls them.
    uint32_t Read(void* buffer, uint32_t count);
    uint32_t Write(const void* buffer, uint32_t count);
    plat::BOOL Ioctl(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                     uint32_t* bytesReturned = nullptr);
    // The receive queue as a caller sees it (IOCTL_SERIAL_GET_COMMSTATUS,
    // through the driver's locks).
    uint32_t InQueue();

    WorldOptions options_;
    std::unique_ptr<sim::World> world_;
    sim::Card* card_ = nullptr;
    sim::BluetoothModule* module_ = nullptr;
    sim::Device* device_ = nullptr;
    uintptr_t open_ = 0;
};

class MappedCardWindow : public InitialisedDevice {
protected:
    void SetUp() override { MapCard(WorldOptions{}); }
    void TearDown() override;

    // Builds the world with a silent module and maps the window. The
    // device's state is that of a card just reset (shadows, rates, slots),
    // without the reset's sleeps.
    void MapCard(WorldOptions options);

    // Card Services' window handle for the mapping.
    void* windowHandle_ = nullptr;
};

// Bytes first, first + 1, ... (wrapping), `count` of them.
Bytes Sequence(size_t count, uint8_t first = 0);

// Polls `condition` until it holds or the time-out passes.
bool WaitUntil(const std::function<bool()>& condition, milliseconds timeout);

}  // namespace driver_test
