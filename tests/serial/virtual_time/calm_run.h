// What the virtual-time programs share: a run on a calm machine's
// schedule with the device open on the card model, the bytes the rows
// send, and a poll on the virtual clock.
#pragma once

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/deterministic.h"
#include "platform/platform.h"
#include "platform/serial_records.h"
#include "sim/card.h"
#include "tests/explore/model_world.h"

namespace serial_test {

inline std::vector<uint8_t> Sequence(size_t count, uint8_t first) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// Looks every 2 virtual ms, at most `timeoutMs`.
template <typename Predicate>
bool PollUntil(uint32_t timeoutMs, Predicate done) {
    const uint64_t deadline = plat::det::VirtualNow() + timeoutMs;
    while (!done()) {
        if (plat::det::VirtualNow() > deadline) return false;
        plat::Sleep(2);
    }
    return true;
}

// The port's status (IOCTL_SERIAL_GET_COMMSTATUS): the queues' counts.
inline plat::SERIAL_DEV_STATUS CommStatus(const explore::ModelWorld& world, uintptr_t open) {
    plat::SERIAL_DEV_STATUS status{};
    uint32_t returned = 0;
    world.Device().IOControl(open, plat::IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status, &returned);
    return status;
}

// The options of a run of the row `name` under `seed`. PCT of depth 1 never
// lowers a task, so time passes only when every task waits: a machine with
// the processor to spare.
inline plat::det::RunOptions CalmRunOptions(const char* name, uint64_t seed) {
    plat::det::RunOptions options;
    options.seed = seed;
    options.strategy = plat::det::Strategy::Pct;
    options.pctDepth = 1;
    options.stepLimit = 4000000;
    char replay[200];
    std::snprintf(replay, sizeof replay, "%s --gtest_filter='*%s*' (seed %" PRIu64 ")", program_invocation_name, name,
                  seed);
    options.replay = replay;
    return options;
}

// Runs `scenario(world, open)` on the calm schedule under `seed`, with the
// device open on an Ericsson card; false when the run stopped before the
// scenario's end.
template <typename Scenario>
bool RunCalm(const char* name, uint64_t seed, Scenario scenario) {
    bool ran = false;
    plat::det::Run(CalmRunOptions(name, seed), [&] {
        explore::ModelOptions worldOptions;
        worldOptions.cardType = sim::kEricssonCardType;
        explore::ModelWorld world(worldOptions);
        const uintptr_t open = world.Open();
        if (open == 0) plat::det::FailRun("the device would not open");
        scenario(world, open);
        ran = true;
    });
    return ran;
}

}  // namespace serial_test
