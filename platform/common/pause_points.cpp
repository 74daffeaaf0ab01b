// Pause points: a test holds the next thread that passes one. The same on
// both backends (only the standard library's threads are used), so that the
// race tests hold their threads on Win32 as on the host.
//
// A point that no test holds costs its passer one atomic load. A held thread
// waits on a condition variable of the point's own, outside every lock of
// the backend, until the test releases it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/test_seam.h"
#include "platform/platform.h"

namespace plat {
namespace {

struct PauseSlot {
    std::atomic<bool> armed{false};
    std::mutex lock;
    std::condition_variable changed;
    bool holding = false;  // a thread is held (guarded by lock)
    bool released = false;
};

PauseSlot& SlotOf(PausePoint point) {
    static PauseSlot* slots = new PauseSlot[static_cast<size_t>(PausePoint::kCount)];  // outlives detached threads
    return slots[static_cast<size_t>(point)];
}

}  // namespace

void PassPausePoint(PausePoint point) {
    PauseSlot& slot = SlotOf(point);
    if (!slot.armed.load(std::memory_order_acquire)) return;
    std::unique_lock<std::mutex> guard(slot.lock);
    // Only the first thread to come is held; the test disarms on release.
    if (!slot.armed.load(std::memory_order_relaxed) || slot.holding) return;
    slot.holding = true;
    slot.changed.notify_all();
    slot.changed.wait(guard, [&slot] { return slot.released; });
    slot.holding = false;
    slot.released = false;
    slot.changed.notify_all();
}

namespace host {

void HoldAtPausePoint(PausePoint point) {
    PauseSlot& slot = SlotOf(point);
    std::lock_guard<std::mutex> guard(slot.lock);
    slot.released = false;
    slot.armed.store(true, std::memory_order_release);
}

bool AwaitHeldAtPausePoint(PausePoint point, uint32_t milliseconds) {
    PauseSlot& slot = SlotOf(point);
    std::unique_lock<std::mutex> guard(slot.lock);
    return slot.changed.wait_for(guard, std::chrono::milliseconds(milliseconds), [&slot] { return slot.holding; });
}

void ReleasePausePoint(PausePoint point) {
    PauseSlot& slot = SlotOf(point);
    std::unique_lock<std::mutex> guard(slot.lock);
    slot.armed.store(false, std::memory_order_relaxed);
    if (!slot.holding) return;
    slot.released = true;
    slot.changed.notify_all();
    // Back only when the held thread is on its way, so that the point can be
    // armed again at once.
    slot.changed.wait(guard, [&slot] { return !slot.holding; });
}

}  // namespace host
}  // namespace plat
