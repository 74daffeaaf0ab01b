// The driver's receive and transmit paths driven on one thread against a
// card that keeps the buffer protocol and sends at once (no link, no other
// thread): what bench_engine_paths counts instructions on and what the
// headroom benchmark times.
#pragma once

#include <cstdint>

#include "bench/standalone_device.h"
#include "sim/buffer_protocol_card.h"

namespace bench {

struct EngineTraffic {
    uint64_t received = 0;  // bytes read through KVZ_Read
    uint64_t sent = 0;      // bytes the card took from the send buffers
};

// Makes reads return at once with what is queued.
void UseNonBlockingReads(StandaloneDevice& device);

// The card hands over full receive buffers of 31 bytes one at a time,
// CardInterruptService takes each, and KVZ_Read takes the bytes in reads
// of 4096, until `bytes` have been read.
EngineTraffic RunReceivePath(StandaloneDevice& device, sim::BufferProtocolCard& card, uint64_t bytes);
// KVZ_Write of 1021-byte packets to an idle engine, then CardInterruptService
// for each send-empty indication until the card has taken every byte.
EngineTraffic RunTransmitPath(StandaloneDevice& device, sim::BufferProtocolCard& card, uint64_t bytes);
// Both at once: a write whenever the engine is idle, a receive buffer
// whenever the card has room, one interrupt per turn, until `bytes` have
// gone each way.
EngineTraffic RunBothPaths(StandaloneDevice& device, sim::BufferProtocolCard& card, uint64_t bytes);

}  // namespace bench
