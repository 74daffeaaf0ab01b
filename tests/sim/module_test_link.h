// The card's side of a module's link, for the module tests: bytes go in
// through ReceiveFromCard, come out through TakeByteForCard as soon as the
// module wakes the link, and each taken byte remembers the module's rate
// at the moment it was taken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/bluetooth_module.h"
#include "sim/builtin_controller.h"
#include "sim/module_factory.h"

namespace sim {
namespace testing_link {

using Bytes = std::vector<uint8_t>;

struct TakenByte {
    uint8_t value;
    uint32_t rate;
};

class TestLink {
public:
    explicit TestLink(BluetoothModule& module) : module_(module) {
        module_.SetWakeCallback([this] {
            std::lock_guard<std::mutex> lock(mutex_);
            ++wakes_;
            woken_.notify_all();
        });
    }
    ~TestLink() { module_.SetWakeCallback(nullptr); }

    // Sends the bytes and waits until the controller has handled them.
    void Send(const Bytes& bytes) {
        for (uint8_t b : bytes) {
            module_.ReceiveFromCard(b);
        }
        module_.WaitForController();
    }

    // Takes bytes until count have come or the wait runs out.
    std::vector<TakenByte> TakeTimed(size_t count, std::chrono::milliseconds wait) {
        std::vector<TakenByte> taken;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        std::unique_lock<std::mutex> lock(mutex_);
        while (taken.size() < count) {
            const uint32_t rate = module_.Rate();
            uint8_t byte = 0;
            if (module_.TakeByteForCard(&byte)) {
                taken.push_back({byte, rate});
                continue;
            }
            const uint64_t seen = wakes_;
            if (!woken_.wait_until(lock, deadline, [&] { return wakes_ != seen; })) {
                break;
            }
        }
        return taken;
    }

    Bytes Take(size_t count, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        Bytes bytes;
        for (const auto& t : TakeTimed(count, wait)) {
            bytes.push_back(t.value);
        }
        return bytes;
    }

    uint64_t Wakes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return wakes_;
    }

private:
    BluetoothModule& module_;
    std::mutex mutex_;
    std::condition_variable woken_;
    uint64_t wakes_ = 0;
};

// The module's knobs for tests that talk to it right after a reset: no
// settle time.
inline ModuleKnobs Settled() {
    ModuleKnobs knobs;
    knobs.settleMs = 0;
    return knobs;
}

// A module of the given card type on a built-in controller the test can
// look at.
struct ModuleOnBuiltin {
    explicit ModuleOnBuiltin(uint8_t cardType, ModuleKnobs knobs = Settled()) {
        auto owned = std::make_unique<BuiltinController>();
        controller = owned.get();
        ModuleOptions options;
        options.knobs = knobs;
        module = MakeModule(cardType, options, std::move(owned));
        link = std::make_unique<TestLink>(*module);
    }
    // Power-on as the card does it: held in reset, then let go.
    void PowerCycle() {
        module->SetReset(true);
        module->SetReset(false);
    }

    BuiltinController* controller = nullptr;
    std::unique_ptr<BluetoothModule> module;
    std::unique_ptr<TestLink> link;  // last: goes before the module
};

inline ModuleKnobs NoJunk() {
    ModuleKnobs knobs = Settled();
    knobs.junkAfterReset = false;
    return knobs;
}

}  // namespace testing_link
}  // namespace sim
