#include "bench/engine_loops.h"

#include <vector>

#include "btcard/stream_interface.h"
#include "device/device_context.h"
#include "engine/interrupt_exclusion.h"
#include "engine/interrupt_service.h"
#include "platform/constants.h"
#include "platform/serial_records.h"
#include "support/ring_buffer.h"

namespace bench {

namespace {

constexpr uint32_t kReadSize = 4096;
constexpr uint32_t kPacketSize = 1021;

bool TransmitIdle(DeviceContext* ctx) {
    InterruptExclusionScope inside(ctx);
    return ctx->sendBuffer->count() == 0 && ctx->pendingWriteLength == 0 && ctx->txSlotBusy[0] == 0 &&
           ctx->txSlotBusy[1] == 0;
}

uint32_t Queued(DeviceContext* ctx) {
    InterruptExclusionScope inside(ctx);
    return ctx->receiveBuffer->count();
}

struct Source {
    uint8_t buffer[31];
    Source() {
        for (uint32_t i = 0; i < sizeof buffer; ++i) buffer[i] = static_cast<uint8_t>(0x02 + i);
    }
};

}  // namespace

void UseNonBlockingReads(StandaloneDevice& device) {
    plat::COMMTIMEOUTS timeouts{plat::MAXDWORD, plat::MAXDWORD, 0, 0, 1};
    uint32_t returned = 0;
    KVZ_IOControl(device.Handle(), plat::IOCTL_SERIAL_SET_TIMEOUTS, reinterpret_cast<uint8_t*>(&timeouts),
                  sizeof timeouts, nullptr, 0, &returned);
}

EngineTraffic RunReceivePath(StandaloneDevice& device, sim::BufferProtocolCard& card, uint64_t bytes) {
    const Source source;
    std::vector<uint8_t> out(kReadSize);
    uint64_t delivered = 0;
    EngineTraffic traffic;
    while (traffic.received < bytes) {
        if (delivered < bytes && card.CanHandOver()) {
            card.HandOver(source.buffer, sizeof source.buffer);
            delivered += sizeof source.buffer;
        }
        CardInterruptService(device.Handle());
        if (delivered - traffic.received >= kReadSize || delivered >= bytes) {
            traffic.received += KVZ_Read(device.Handle(), out.data(), kReadSize);
        }
    }
    return traffic;
}

EngineTraffic RunTransmitPath(StandaloneDevice& device, sim::BufferProtocolCard& card, uint64_t bytes) {
    std::vector<uint8_t> packet(kPacketSize);
    for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i);
    uint64_t written = 0;
    const uint64_t before = card.BytesSent();
    while (written < bytes) {
        if (KVZ_Write(device.Handle(), packet.data(), kPacketSize) != kPacketSize) break;
        written += kPacketSize;
        for (int guard = 0; guard < 100000 && !TransmitIdle(device.Ctx()); ++guard) {
            CardInterruptService(device.Handle());
        }
    }
    EngineTraffic traffic;
    traffic.sent = card.BytesSent() - before;
    return traffic;
}

EngineTraffic RunBothPaths(StandaloneDevice& device, sim::BufferProtocolCard& card, uint64_t bytes) {
    const Source source;
    std::vector<uint8_t> packet(kPacketSize);
    std::vector<uint8_t> out(kReadSize);
    const uint64_t sentBefore = card.BytesSent();
    uint64_t delivered = 0, written = 0;
    EngineTraffic traffic;
    for (uint64_t turn = 0; traffic.received < bytes || card.BytesSent() - sentBefore < written || written < bytes;
         ++turn) {
        if (written < bytes && TransmitIdle(device.Ctx())) {
            if (KVZ_Write(device.Handle(), packet.data(), kPacketSize) == kPacketSize) written += kPacketSize;
        }
        if (delivered < bytes && card.CanHandOver()) {
            card.HandOver(source.buffer, sizeof source.buffer);
            delivered += sizeof source.buffer;
        }
        CardInterruptService(device.Handle());
        if (Queued(device.Ctx()) >= kReadSize || delivered >= bytes) {
            traffic.received += KVZ_Read(device.Handle(), out.data(), kReadSize);
        }
        if (turn > 100 * bytes) break;  // a stalled engine ends the run
    }
    traffic.sent = card.BytesSent() - sentBefore;
    return traffic;
}

}  // namespace bench
