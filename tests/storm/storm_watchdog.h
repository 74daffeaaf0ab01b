// Every call the storm makes into the driver runs under a watchdog slot: the
// call's name, when it began and how long it may take (its own time-outs
// with a wide margin). A call that overstays is a hang: the watchdog names
// it and stops the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "tests/storm/storm_traffic.h"

namespace storm {

class Watchdog {
public:
    struct Slot {
        std::string thread;
        std::atomic<const char*> call{nullptr};
        std::atomic<double> since{0};
        std::atomic<double> budget{0};
        std::atomic<uint64_t> calls{0};
        std::atomic<double> longest{0};
        std::atomic<const char*> longestCall{""};
    };

    Watchdog() : thread_([this] { Watch(); }) {}
    ~Watchdog() {
        stop_.store(true);
        thread_.join();
    }

    Slot* NewSlot(const std::string& thread) {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_.emplace_back();
        slots_.back().thread = thread;
        return &slots_.back();
    }

    template <typename Fn>
    static auto Time(Slot* slot, const char* call, double budgetSeconds, Fn fn) -> decltype(fn()) {
        slot->budget.store(budgetSeconds);
        slot->since.store(Now());
        slot->call.store(call);
        struct End {
            Slot* slot;
            const char* call;
            ~End() {
                const double took = Now() - slot->since.load();
                slot->call.store(nullptr);
                slot->calls.fetch_add(1);
                if (took > slot->longest.load()) {
                    slot->longest.store(took);
                    slot->longestCall.store(call);
                }
            }
        } end{slot, call};
        return fn();
    }

    // The longest call of any slot: "thread call seconds".
    std::string Longest() const {
        std::lock_guard<std::mutex> lock(mutex_);
        const Slot* worst = nullptr;
        for (const Slot& s : slots_) {
            if (worst == nullptr || s.longest.load() > worst->longest.load()) worst = &s;
        }
        if (worst == nullptr) return "none";
        char text[160];
        std::snprintf(text, sizeof text, "%s %s %.3f s", worst->thread.c_str(), worst->longestCall.load(),
                      worst->longest.load());
        return text;
    }

    uint64_t Calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        uint64_t total = 0;
        for (const Slot& s : slots_) total += s.calls.load();
        return total;
    }

private:
    void Watch() {
        while (!stop_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::lock_guard<std::mutex> lock(mutex_);
            for (const Slot& s : slots_) {
                const char* call = s.call.load();
                if (call == nullptr) continue;
                const double took = Now() - s.since.load();
                if (took > s.budget.load()) {
                    std::fprintf(stderr, "storm: HANG: %s has been in %s for %.3f s (budget %.1f s)\n",
                                 s.thread.c_str(), call, took, s.budget.load());
                    std::fflush(stderr);
                    std::abort();
                }
            }
        }
    }

    mutable std::mutex mutex_;
    std::deque<Slot> slots_;  // stable addresses
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace storm
