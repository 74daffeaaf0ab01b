// Pause points: a test holds the next thread that passes one. The same on
// both backends (only the standard library's threads are used), so that the
// race tests hold their threads on Win32 as on the host. Built only into the
// test programs' platform library (BTCARD_TEST_SEAMS).
//
// A point that no test holds costs its passer one relaxed load of
// heldPausePoints (inline in platform.h). A held thread waits on a condition
// variable of the point's own, outside every lock of the backend, until the
// test releases it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/platform.h"
#include "platform/test_seam.h"

namespace plat {

std::atomic<uint32_t> heldPausePoints{0};

namespace {

uint32_t BitOf(PausePoint point) { return 1u << static_cast<uint32_t>(point); }

struct PauseSlot {
    std::mutex lock;
    std::condition_variable changed;
    // Guarded by lock, as is the point's bit of heldPausePoints.
    bool holding = false;  // a thread is held
    bool released = false;
};

PauseSlot& SlotOf(PausePoint point) {
    static PauseSlot* slots = new PauseSlot[static_cast<size_t>(PausePoint::kCount)];  // outlives detached threads
    return slots[static_cast<size_t>(point)];
}

bool Armed(PausePoint point) { return (heldPausePoints.load(std::memory_order_relaxed) & BitOf(point)) != 0; }

}  // namespace

void PassHeldPausePoint(PausePoint point) {
    PauseSlot& slot = SlotOf(point);
    std::unique_lock<std::mutex> guard(slot.lock);
    // Only the first thread to come is held; the test disarms on release.
    if (!Armed(point) || slot.holding) return;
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
    heldPausePoints.fetch_or(BitOf(point), std::memory_order_relaxed);
}

bool AwaitHeldAtPausePoint(PausePoint point, uint32_t milliseconds) {
    PauseSlot& slot = SlotOf(point);
    std::unique_lock<std::mutex> guard(slot.lock);
    return slot.changed.wait_for(guard, std::chrono::milliseconds(milliseconds), [&slot] { return slot.holding; });
}

void ReleasePausePoint(PausePoint point) {
    PauseSlot& slot = SlotOf(point);
    std::unique_lock<std::mutex> guard(slot.lock);
    heldPausePoints.fetch_and(~BitOf(point), std::memory_order_relaxed);
    if (!slot.holding) return;
    slot.released = true;
    slot.changed.notify_all();
    // Back only when the held thread is on its way, so that the point can be
    // armed again at once.
    slot.changed.wait(guard, [&slot] { return !slot.holding; });
}

}  // namespace host
}  // namespace plat
