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

#include <cstdint>
#include <functional>
#include <optional>

#include "sim/bluetooth_module.h"
#include "sim/card.h"
#include "sim/card_services.h"
#include "sim/device_manager.h"
#include "sim/world.h"
#include "tests/common/device_entry_points.h"

struct DeviceContext;

namespace driver_test {

using test_common::Bytes;
using test_common::Clock;
using test_common::kWriteFailed;
using test_common::milliseconds;
using test_common::Sequence;

// SetLineRate called as a stack calls it, at the stack's priority
// (tools::AsStackThread) for the call.
uint32_t SetLineRateAsStack(DeviceContext* ctx, uint32_t rate);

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

class InitialisedDevice : public test_common::DeviceEntryPoints {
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

    // The control entry with a count of the world's own where the test
    // passes none: the codes that answer refuse a null count, and these
    // tests look only at the answer.
    plat::BOOL Ioctl(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                     uint32_t* bytesReturned = nullptr);
    // The receive queue as a caller sees it (IOCTL_SERIAL_GET_COMMSTATUS,
    // through the driver's locks).
    uint32_t InQueue();

    WorldOptions options_;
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

// Polls `condition` until it holds or the time-out passes.
bool WaitUntil(const std::function<bool()>& condition, milliseconds timeout);

}  // namespace driver_test
