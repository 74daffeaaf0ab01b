#include "tests/explore/model_world.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "device/device_context.h"
#include "platform/constants.h"
#include "platform/deterministic.h"
#include "platform/serial_records.h"
#include "sim/module_factory.h"
#include "sim/socket.h"
#include "support/debug_print.h"
#include "tests/explore/record_guards.h"
#include "tests/explore/seed_budget.h"
#include "tools/driver_module.h"

namespace explore {
namespace {

std::string ReplayCommand(const char* name, uint64_t seed) {
    char command[256];
    std::snprintf(command, sizeof command,
                  "BTCARD_EXPLORE_SEED=%" PRIu64 " gdb --args build/bin/model_exploration_test --gtest_filter='*%s*'",
                  seed, name);
    return command;
}

}  // namespace

ModelWorld::ModelWorld(const ModelOptions& options) {
    tools::RegisterDriverModule();
    sim::WorldOptions worldOptions;
    worldOptions.paced = true;
    world_ = std::make_unique<sim::World>(worldOptions);
    sim::ModuleOptions moduleOptions;
    moduleOptions.knobs.junkAfterReset = false;
    moduleOptions.knobs.settleMs = options.settleMs;
    sim::Card* card = world_->InsertCard(0, options.cardType, moduleOptions);
    if (card == nullptr) plat::det::FailRun("the card could not be inserted");
    card_ = card;
    module_ = static_cast<sim::BluetoothModule*>(card->GetModule());
    card_->SetLinkTap([this](bool toModule, const uint8_t* bytes, size_t count, uint64_t microseconds) {
        Tap(toModule, bytes, count, microseconds);
    });
    std::string error;
    device_ = world_->Devices().ActivateDevice(sim::DeviceKeys{}, &error);
    if (device_ == nullptr) plat::det::FailRun("the device could not be activated: " + error);
    GuardDocumentedFields(Ctx());
    debugMask = 0;  // the driver's messages: none, beside the seeds' reports
}

ModelWorld::~ModelWorld() {
    if (device_ != nullptr) world_->Devices().DeactivateDevice(device_);
    if (card_ != nullptr && Socket().CardPresent()) card_->SetLinkTap(nullptr);
    world_.reset();
}

DeviceContext* ModelWorld::Ctx() const { return reinterpret_cast<DeviceContext*>(device_->Handle()); }

sim::Socket& ModelWorld::Socket() const { return world_->GetSocket(0); }

void ModelWorld::Tap(bool toModule, const uint8_t* bytes, size_t count, uint64_t microseconds) {
    sim::LockGuard guard(recordMutex_);
    if (!toModule) {
        record_.fromModule.insert(record_.fromModule.end(), bytes, bytes + count);
        record_.fromModuleAt.insert(record_.fromModuleAt.end(), count, microseconds);
        return;
    }
    record_.toModule.insert(record_.toModule.end(), bytes, bytes + count);
    record_.toModuleAt.insert(record_.toModuleAt.end(), count, microseconds);
}

LinkRecord ModelWorld::Record() const {
    sim::LockGuard guard(recordMutex_);
    return record_;
}

uint64_t ModelWorld::CardLosses() const { return card_->Counters().bytesLost; }

void ModelWorld::SetReadTimeouts(uintptr_t open, uint32_t interval, uint32_t multiplier, uint32_t constant) const {
    const plat::COMMTIMEOUTS timeouts{interval, multiplier, constant, 0, 2000};
    uint32_t returned = 0;
    device_->IOControl(open, plat::IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts, nullptr, 0, &returned);
}

bool ModelWorld::SetRate(uintptr_t open, uint32_t rate) const {
    plat::DCB dcb{};
    uint32_t returned = 0;
    if (device_->IOControl(open, plat::IOCTL_SERIAL_GET_DCB, nullptr, 0, &dcb, sizeof dcb, &returned) == plat::kFalse) {
        return false;
    }
    // The driver's DCB asks for software flow control, which it refuses to
    // be given: a stack on this card uses the hardware's.
    dcb.flags &= ~(plat::DCB_fOutX | plat::DCB_fInX);
    dcb.BaudRate = rate;
    return device_->IOControl(open, plat::IOCTL_SERIAL_SET_DCB, &dcb, sizeof dcb, nullptr, 0, &returned) !=
           plat::kFalse;
}

uint32_t ScenarioRandom::Next(uint32_t bound) {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return bound == 0 ? 0 : static_cast<uint32_t>(z % bound);
}

bool IsSubsequence(const std::vector<uint8_t>& part, const std::vector<uint8_t>& whole) {
    auto next = part.begin();
    for (auto it = whole.begin(); it != whole.end() && next != part.end(); ++it) {
        if (*it == *next) ++next;
    }
    return next == part.end();
}

void CheckLink(const LinkRecord& record, const std::vector<uint8_t>& read, const std::vector<uint8_t>& given,
               const std::vector<uint8_t>& reported, const LinkAllowance& allowance) {
    char what[200];
    if (!IsSubsequence(read, record.fromModule)) {
        std::snprintf(what, sizeof what,
                      "the reader got bytes the module did not send, or out of order, or twice (%zu read of %zu sent)",
                      read.size(), record.fromModule.size());
        if (EnvironmentNumber("BTCARD_EXPLORE_VERBOSE", 0) != 0) {
            for (uint8_t byte : read) std::fprintf(stderr, "%02x ", byte);
            std::fprintf(stderr, "\n");
        }
        plat::det::FailRun(what);
    }
    if (!allowance.receiveMayLose && read.size() != record.fromModule.size()) {
        std::snprintf(what, sizeof what, "the reader got %zu of the %zu bytes the module sent, none counted lost",
                      read.size(), record.fromModule.size());
        plat::det::FailRun(what);
    }
    if (!allowance.driverSends && !IsSubsequence(record.toModule, given)) {
        plat::det::FailRun("the card sent bytes no write was given, or out of order, or twice");
    }
    if (!allowance.sendMayLose && !IsSubsequence(reported, record.toModule)) {
        std::snprintf(what, sizeof what, "writes reported %zu bytes taken, the card sent %zu of what they were given",
                      reported.size(), record.toModule.size());
        plat::det::FailRun(what);
    }
}

ModelRunResult RunModelSeed(const char* name, uint64_t seed, const std::function<void(uint64_t seed)>& scenario) {
    plat::det::RunOptions options;
    options.seed = seed;
    options.strategy = seed % 2 == 0 ? plat::det::Strategy::Random : plat::det::Strategy::Pct;
    options.pctSteps = 20000;
    // A run takes some ten thousand steps: a hundred times that is a client
    // that never returns while the model's threads go on polling.
    options.stepLimit = 2000000;
    options.replay = ReplayCommand(name, seed);
    const plat::det::RunResult result = plat::det::Run(options, [&] { scenario(seed); });
    if (EnvironmentNumber("BTCARD_EXPLORE_VERBOSE", 0) != 0) {
        std::printf("%s: seed %" PRIu64 ": %" PRIu64 " steps, %" PRIu64 " decisions, %" PRIu64 " virtual ms\n", name,
                    seed, result.steps, result.decisions, result.virtualMs);
    }
    return ModelRunResult{result.hash, result.virtualMs, result.steps};
}

uint64_t ExploreModel(const char* name, uint64_t budget, const std::function<void(uint64_t seed)>& scenario) {
    return ExploreSeeds(name, budget, [&](uint64_t seed) { return RunModelSeed(name, seed, scenario).hash; });
}

}  // namespace explore
