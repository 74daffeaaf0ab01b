#include "bench/register_cost.h"

#include <chrono>
#include <thread>
#include <vector>

namespace bench {

namespace {

constexpr size_t kWindowCapacity = size_t{1} << 18;
constexpr size_t kUsualCapacity = 65536;

bool ReceiveCommand(uint8_t value) { return value == 0 || value == 16 || value == 4 || value == 8 || value == 12; }

}  // namespace

RegisterCost CountRegisterAccesses(sim::Socket& socket, sim::Card& card, double seconds) {
    sim::RegisterTrace& trace = socket.Trace();
    trace.SetCapacity(kWindowCapacity);
    const sim::LinkCounters before = card.Counters();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::vector<sim::RegisterAccess> entries = trace.Entries();
    const sim::LinkCounters after = card.Counters();
    trace.SetCapacity(kUsualCapacity);

    uint64_t receive = 0, transmit = 0, service = 0;
    for (const sim::RegisterAccess& a : entries) {
        if (a.offset < sim::reg::BUF_CTRL) {
            (a.write ? transmit : receive) += 1;
        } else if (a.offset == sim::reg::BUF_CTRL && a.write) {
            (ReceiveCommand(a.value) ? receive : transmit) += 1;
        } else {
            service += 1;
        }
    }
    RegisterCost cost;
    const uint64_t in = after.bytesFromModule - before.bytesFromModule;
    const uint64_t out = after.bytesToModule - before.bytesToModule;
    cost.counted = in > 0 && out > 0 && entries.size() < kWindowCapacity;  // none pushed out
    if (in > 0) cost.receivePerByte = static_cast<double>(receive) / static_cast<double>(in);
    if (out > 0) cost.transmitPerByte = static_cast<double>(transmit) / static_cast<double>(out);
    if (in + out > 0) cost.servicePerByte = static_cast<double>(service) / static_cast<double>(in + out);
    return cost;
}

}  // namespace bench
