// The HCI controller behind the card's Bluetooth module.
//
// The module hands it whole H4 packets from the host (indicator byte first)
// and sends on whatever it answers. Two controllers exist: the built-in one
// (a table of command handlers, sim/builtin_controller*) and BlueZ's emulator
// reached over its unix socket (sim/btvirt_controller*).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

class Controller {
public:
    using Sink = std::function<void(const std::vector<uint8_t>& h4Packet)>;

    virtual ~Controller() = default;

    // Where the controller's packets go (indicator byte first). Set before
    // the first packet is given; may be called from any thread of the
    // controller.
    virtual void SetSink(Sink sink) = 0;

    // One whole H4 packet from the host, indicator byte first.
    virtual void FromHost(const uint8_t* packet, size_t length) = 0;

    // The controller's power-on state (the module was reset).
    virtual void Reset() = 0;
};

}  // namespace sim
