// What the driver's and the serial port's test worlds share: the byte
// strings and the clock they speak in, the count a failed write returns,
// and a device of the card model's world reached through the entry points
// the device manager bound, as a stack calls them. Each world builds the
// card, the module and the device its own way and opens it itself.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/types.h"
#include "sim/bluetooth_module.h"
#include "sim/card.h"
#include "sim/device_manager.h"
#include "sim/world.h"

namespace test_common {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What KVZ_Write returns for a write that failed.
constexpr uint32_t kWriteFailed = 0xFFFFFFFFu;

// Bytes first, first + 1, ... (wrapping), `count` of them.
Bytes Sequence(size_t count, uint8_t first = 0);

// Whether `code` is one by which a stack switches the line rate: such a
// call runs at the stack's priority (tools::AsStackThread), as on the
// device, since the Ericsson module's answer at its new rate leaves the
// calling thread a few tens of milliseconds to set the card's.
bool SwitchesTheRate(uint32_t code);

class DeviceEntryPoints : public ::testing::Test {
protected:
    // The device's entry points on the open `open_`. A null `bytesReturned`
    // reaches the driver as null. A code that switches the rate is called at
    // the stack's priority.
    uint32_t Read(void* buffer, uint32_t count);
    uint32_t Write(const void* buffer, uint32_t count);
    plat::BOOL Ioctl(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                     uint32_t* bytesReturned = nullptr);

    std::unique_ptr<sim::World> world_;
    sim::Card* card_ = nullptr;
    sim::BluetoothModule* module_ = nullptr;
    sim::Device* device_ = nullptr;
    uintptr_t open_ = 0;
};

}  // namespace test_common
