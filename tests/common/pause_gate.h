// Holds the first thread that reaches a named pause point (PausePoint in
// platform/platform.h) until the test lets it go, so that what another
// thread does in between happens at that spot on every run. Threads that
// reach the point later, or other points, pass.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/host.h"

namespace test_support {

class PauseGate {
public:
    explicit PauseGate(std::string point) : state_(std::make_shared<State>()) {
        state_->point = std::move(point);
        // The hook owns the state too: a thread that took the hook just
        // before the gate went still finds it (released) when it arrives.
        std::shared_ptr<State> state = state_;
        plat::host::SetPausePointHook([state](const char* name) { state->Arrive(name); });
    }
    ~PauseGate() {
        plat::host::SetPausePointHook({});
        Release();
    }
    PauseGate(const PauseGate&) = delete;
    PauseGate& operator=(const PauseGate&) = delete;

    // True once a thread is held at the point.
    bool WaitUntilHeld(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->changed.wait_for(lock, timeout, [this] { return state_->held; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        void Arrive(const char* name) {
            if (point != name) return;
            std::unique_lock<std::mutex> lock(mutex);
            if (held) return;
            held = true;
            changed.notify_all();
            changed.wait(lock, [this] { return released; });
        }
        std::string point;
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace test_support
