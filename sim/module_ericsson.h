// The Ericsson card's module: 57600 bits per second after power-on and
// reset; its rate changes only by its vendor command 0xFC09 (01 09 FC 01
// code; code 0 = 460800, 1 = 230400, 2 = 115200, 3 = 57600). It switches its
// own rate at once and answers Command Complete 04 0E 04 01 09 FC 00 at the
// new rate after the answer delay (30 ms by default), so the answer is
// readable only when the card has followed in time. The card's latch is
// not its business.
#pragma once

#include <memory>

#include "sim/bluetooth_module.h"

namespace sim {

class EricssonModule : public BluetoothModule {
public:
    static constexpr uint32_t kPowerOnRate = 57600;

    EricssonModule(std::unique_ptr<Controller> controller, const ModuleKnobs& knobs);
    ~EricssonModule() override = default;

    // The rate of a line-rate command code; 0 for a code the module refuses.
    static uint32_t RateOfCode(uint8_t code);

protected:
    uint32_t RateAfterReset() const override { return kPowerOnRate; }
    bool FollowsLatchedRate() const override { return false; }
    bool TakeOwnPacket(const std::vector<uint8_t>& packet) override;
};

}  // namespace sim
