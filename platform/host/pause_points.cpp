// Pause points: the test's hook, called on the thread that reaches the point.
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/host.h"
#include "platform/platform.h"

namespace plat {
namespace {

std::mutex hookLock;
std::shared_ptr<const host::PausePointHook> hook;  // hookLock
std::atomic<bool> hookSet{false};

}  // namespace

void PausePoint(const char* name) {
    if (!hookSet.load(std::memory_order_acquire)) return;
    std::shared_ptr<const host::PausePointHook> current;
    {
        std::lock_guard<std::mutex> lock(hookLock);
        current = hook;
    }
    // Called with no lock of the backend held: the hook may block.
    if (current) (*current)(name);
}

namespace host {

void SetPausePointHook(PausePointHook newHook) {
    std::lock_guard<std::mutex> lock(hookLock);
    hook = newHook ? std::make_shared<const PausePointHook>(std::move(newHook)) : nullptr;
    hookSet.store(hook != nullptr, std::memory_order_release);
}

}  // namespace host
}  // namespace plat
