// The driver on the card model, every thread of both a task of the
// deterministic scheduler, in virtual time: Card Services with one card in
// socket 0 (its link paced at the card's byte times) and the module's
// built-in controller, the driver loaded by the device manager and its
// device activated, as the real-time suites have it. The card's link, Card
// Services' interrupt delivery and callbacks and the module's timer queue
// run as tasks (sim/sim_threads.h), so its byte times, its idle time-out
// and its overrun rules hold in virtual time.
//
// A scenario builds the world inside a run (RunModelSeed), starts its
// clients as tasks (sim::Thread), joins them and checks what a user relies
// on (CheckLink): what the readers took is, in order, what the module sent,
// or the card or the driver counted the loss; the card sent only bytes
// given to writes, in order; no write reported bytes the card did not send
// unless a purge, a reset or a removal may have dropped them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/bluetooth_module.h"
#include "sim/card.h"
#include "sim/device_manager.h"
#include "sim/sim_threads.h"
#include "sim/world.h"

struct DeviceContext;

namespace explore {

struct ModelOptions {
    uint8_t cardType = sim::kTervaloCardType;
    // The module's settle time after a reset (its default is a second).
    uint32_t settleMs = 50;
};

// What crossed the link, recorded by the card's tap.
struct LinkRecord {
    std::vector<uint8_t> fromModule;  // as the bytes arrived at the card
    std::vector<uint8_t> toModule;    // as they arrived at the module
    // Each byte with the tap's stamp of its run: the arrival of the run's
    // first byte (model microseconds, on the tap's epoch).
    std::vector<uint64_t> fromModuleAt;
    std::vector<uint64_t> toModuleAt;
};

class ModelWorld {
public:
    // Inside a run: the world, the card inserted, the device activated.
    explicit ModelWorld(const ModelOptions& options);
    // Deactivates the device and takes the world down, inside the run.
    ~ModelWorld();
    ModelWorld(const ModelWorld&) = delete;
    ModelWorld& operator=(const ModelWorld&) = delete;

    const sim::Device& Device() const { return *device_; }
    DeviceContext* Ctx() const;
    sim::Card& Card() const { return *card_; }
    sim::Socket& Socket() const;
    sim::BluetoothModule& Module() const { return *module_; }

    // Open through the device manager's binding: the open handle, or 0.
    uintptr_t Open() const { return device_->Open(); }
    // Sets time-outs, in milliseconds: the read interval, its multiplier and
    // constant (plat::MAXDWORD interval with 0 and 0 returns at once).
    void SetReadTimeouts(uintptr_t open, uint32_t interval, uint32_t multiplier, uint32_t constant) const;
    // SetCommState with `rate` (the DCB the driver has, with the rate and
    // without software flow control).
    bool SetRate(uintptr_t open, uint32_t rate) const;

    LinkRecord Record() const;
    // Bytes the card lost with both buffers full; resets the driver made.
    uint64_t CardLosses() const;

private:
    void Tap(bool toModule, const uint8_t* bytes, size_t count, uint64_t microseconds);

    std::unique_ptr<sim::World> world_;
    sim::Card* card_ = nullptr;
    sim::BluetoothModule* module_ = nullptr;
    sim::Device* device_ = nullptr;
    mutable sim::Mutex recordMutex_;  // the tap's record: the link task writes, clients read
    LinkRecord record_;
};

// Runs `scenario` in a deterministic run under `seed` (even seeds the random
// strategy, odd ones PCT); a broken invariant stops the program with the
// seed and the command that replays it. Returns the run's hash.
struct ModelRunResult {
    uint64_t hash = 0;
    uint64_t virtualMs = 0;
    uint64_t steps = 0;
};
ModelRunResult RunModelSeed(const char* name, uint64_t seed, const std::function<void(uint64_t seed)>& scenario);
// The seeds the environment asks for (BTCARD_EXPLORE_SEED,
// BTCARD_EXPLORE_SECONDS, BTCARD_EXPLORE_FIRST_SEED, as exploration.h), or
// seeds 1 to `budget`. Returns the number run.
uint64_t ExploreModel(const char* name, uint64_t budget, const std::function<void(uint64_t seed)>& scenario);

// The scenario's own choices, from its seed alone.
class ScenarioRandom {
public:
    explicit ScenarioRandom(uint64_t seed) : state_(seed * 0x2545F4914F6CDD1Dull) {}
    uint32_t Next(uint32_t bound);

private:
    uint64_t state_;
};

// True when `part` is `whole` with some bytes left out, in order.
bool IsSubsequence(const std::vector<uint8_t>& part, const std::vector<uint8_t>& whole);

// What a scenario lets the link lose or add.
struct LinkAllowance {
    bool receiveMayLose = false;  // a removal, a reset or a silenced module: not every byte need arrive
    bool sendMayLose = false;     // bytes a write reported taken may not all leave
    bool driverSends = false;     // the driver sends bytes of its own (the Ericsson rate command)
};
// Stops the run when what the readers took (`read`, in order) is not a
// subsequence of what the module sent, or misses any of it; when the card
// sent bytes no write was given; or when what writes reported taken
// (`reported`) did not all leave the card; each as far as `allowance` and
// the losses the card and the driver counted allow.
void CheckLink(const LinkRecord& record, const std::vector<uint8_t>& read, const std::vector<uint8_t>& given,
               const std::vector<uint8_t>& reported, const LinkAllowance& allowance);

}  // namespace explore
