// A host on an open port that puts the built-in controller into local
// loopback and streams ACL data through it both ways: every packet written
// comes back, followed by Number_Of_Completed_Packets, and the host keeps at
// most the controller's eight ACL buffers in flight. Its credits come from
// the echoed packets' numbers: an intact packet returns the credits of every
// packet before it, so a packet the card lost costs only itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "bench/modelled_port.h"

namespace bench {

struct LoopbackFigures {
    double seconds = 0;
    uint64_t bytesWritten = 0;  // H4 bytes, host to card
    uint64_t bytesRead = 0;     // H4 bytes, card to host
    uint64_t packetsBack = 0;
    uint64_t damaged = 0;          // ACL packets that came back changed
    uint64_t creditsRestored = 0;  // times the host gave up waiting for lost credits
};

class LoopbackHost {
public:
    explicit LoopbackHost(ModelledPort& port) : port_(port) {}

    // Write_Loopback_Mode(local): its Command Complete and the connection
    // the controller reports.
    bool Start(std::string* error);
    // Streams for `warmup` seconds, then counts for `seconds`; then, while
    // the traffic still flows, runs `afterwards` (when given) before it stops.
    LoopbackFigures Run(double warmup, double seconds, uint16_t payload = 1021,
                        const std::function<void()>& afterwards = nullptr);

private:
    ModelledPort& port_;
    uint16_t handle_ = 0;
};

}  // namespace bench
