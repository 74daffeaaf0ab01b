// The Tervalo card's module: it runs at the rate its card latched (the card
// calls LatchRate) and keeps that rate across a reset; before the first
// latch it runs at 115200. Every packet goes to the controller, the vendor
// command 0xFC09 included.
#pragma once

#include <memory>

#include "sim/bluetooth_module.h"

namespace sim {

class TervaloModule : public BluetoothModule {
public:
    static constexpr uint32_t kPowerOnRate = 115200;

    TervaloModule(std::unique_ptr<Controller> controller, const ModuleKnobs& knobs);
    ~TervaloModule() override = default;

protected:
    uint32_t RateAfterReset() const override { return 0; }
    bool FollowsLatchedRate() const override { return true; }
    bool TakeOwnPacket(const std::vector<uint8_t>&) override { return false; }
};

}  // namespace sim
