// Register accesses per byte, each way, counted in a window of a running
// transfer: on the device every access is a bus cycle to the card, so this
// is what the driver really costs there. Receive accesses are the reads of
// the receive buffers and the page and release commands; transmit accesses
// the stores into the send buffers and their send commands; the rest
// (status reads and acknowledgements, the interrupt enable, the LEDs) is
// the service's own, counted over the bytes of both ways.
#pragma once

#include "sim/card.h"
#include "sim/socket.h"

namespace bench {

struct RegisterCost {
    double receivePerByte = 0;   // per byte from the module
    double transmitPerByte = 0;  // per byte to the module
    double servicePerByte = 0;   // per byte either way
    bool counted = false;        // the window saw traffic both ways and held every access
};

// Counts for `seconds` from now, while the transfer runs.
RegisterCost CountRegisterAccesses(sim::Socket& socket, sim::Card& card, double seconds);

}  // namespace bench
