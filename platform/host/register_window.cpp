// The card's register window on the host.
//
// The card model maps a region of address space that is neither readable
// nor writable, so a plain access by mistake crashes at once, and registers
// handlers for it. ReadRegisterUchar and WriteRegisterUchar look the address
// up in a small fixed table and call the region's handler with the offset.
// An address in no region is accessed as plain volatile memory, as on the
// device.
//
// These calls run for every register byte the driver touches, so the lookup
// takes no lock: each slot publishes its range atomically and counts the
// accesses running through it. Unmapping clears the slot and waits until no
// access is running through it before the handlers are destroyed, so a
// handler never runs after UnmapRegisterRegion returned. The address range
// of an unmapped region stays reserved and is remembered as retired: a
// late access through a stale window pointer reads 0xFF (like a bus with no
// card on it) and its writes are dropped, instead of touching memory that
// might since have been handed out again. (A handler must not unmap its own
// region: the unmap would wait for the handler.)
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/host.h"
#include "platform/platform.h"

namespace plat {
namespace {

constexpr size_t kSlotCount = 16;

struct Slot {
    // begin is published last at map time and cleared first at unmap time;
    // zero means the slot serves no region.
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    std::atomic<host::RegisterRegion*> handlers{nullptr};
    std::atomic<uint32_t> accessesRunning{0};
};

// An unmapped region's range; never freed (the list is only ever pushed).
struct RetiredRange {
    uintptr_t begin;
    uintptr_t end;
    RetiredRange* next;
};

struct Window {
    Slot slots[kSlotCount];
    std::atomic<RetiredRange*> retired{nullptr};
    std::mutex mapLock;  // serialises map and unmap (rare); never on the access path
};

Window& TheWindow() {
    static Window* window = new Window;  // outlives detached threads
    return *window;
}

uintptr_t PageRounded(size_t size) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

bool IsRetired(const Window& window, uintptr_t address) {
    for (RetiredRange* r = window.retired.load(std::memory_order_acquire); r != nullptr; r = r->next) {
        if (address >= r->begin && address < r->end) return true;
    }
    return false;
}

// Counts one access through a slot for as long as it runs, also when the
// handler throws.
class AccessInFlight {
public:
    explicit AccessInFlight(Slot& slot) : slot_(slot) {
        slot_.accessesRunning.fetch_add(1, std::memory_order_seq_cst);
    }
    ~AccessInFlight() { slot_.accessesRunning.fetch_sub(1, std::memory_order_release); }
    AccessInFlight(const AccessInFlight&) = delete;
    AccessInFlight& operator=(const AccessInFlight&) = delete;

private:
    Slot& slot_;
};

// Finds the region serving `address` and runs `access` on its handlers with
// the offset. False when no live region holds the address.
template <typename Access>
bool ThroughRegion(uintptr_t address, Access&& access) {
    Window& window = TheWindow();
    for (Slot& slot : window.slots) {
        const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
        if (begin == 0 || address < begin || address >= slot.end.load(std::memory_order_acquire)) continue;
        // Announce the access, then check that the slot still serves this
        // region: either the unmapper sees the count and waits, or this
        // access sees the slot cleared (both sides use sequential order).
        const AccessInFlight inFlight(slot);
        if (slot.begin.load(std::memory_order_seq_cst) != begin) {
            break;  // the region went away under us: it is retired now
        }
        access(*slot.handlers.load(std::memory_order_acquire), static_cast<uint32_t>(address - begin));
        return true;
    }
    return false;
}

}  // namespace

uint8_t ReadRegisterUchar(volatile uint8_t* address) {
    const auto where = reinterpret_cast<uintptr_t>(address);
    uint8_t value = 0xFF;
    if (ThroughRegion(where, [&value](host::RegisterRegion& r, uint32_t offset) {
            if (r.read) value = r.read(offset);
        })) {
        return value;
    }
    if (IsRetired(TheWindow(), where)) return 0xFF;
    return *address;
}

void WriteRegisterUchar(volatile uint8_t* address, uint8_t value) {
    const auto where = reinterpret_cast<uintptr_t>(address);
    if (ThroughRegion(where, [value](host::RegisterRegion& r, uint32_t offset) {
            if (r.write) r.write(offset, value);
        })) {
        return;
    }
    if (IsRetired(TheWindow(), where)) return;
    *address = value;
}

namespace host {

volatile uint8_t* MapRegisterRegion(size_t size, RegisterRegion region) {
    if (size == 0) return nullptr;
    Window& window = TheWindow();
    std::lock_guard<std::mutex> guard(window.mapLock);
    Slot* free = nullptr;
    for (Slot& slot : window.slots) {
        if (slot.handlers.load(std::memory_order_relaxed) == nullptr) {
            free = &slot;
            break;
        }
    }
    if (free == nullptr) {
        std::fprintf(stderr, "btcard: MapRegisterRegion: all %zu register regions are in use\n", kSlotCount);
        return nullptr;
    }
    const uintptr_t length = PageRounded(size);
    void* base = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    const auto begin = reinterpret_cast<uintptr_t>(base);
    free->handlers.store(new RegisterRegion(std::move(region)), std::memory_order_relaxed);
    free->end.store(begin + size, std::memory_order_relaxed);
    free->begin.store(begin, std::memory_order_seq_cst);  // publishes the slot
    return static_cast<volatile uint8_t*>(base);
}

void UnmapRegisterRegion(volatile uint8_t* base) {
    const auto begin = reinterpret_cast<uintptr_t>(base);
    if (begin == 0) return;
    Window& window = TheWindow();
    std::lock_guard<std::mutex> guard(window.mapLock);
    for (Slot& slot : window.slots) {
        if (slot.begin.load(std::memory_order_relaxed) != begin) continue;
        // Retire the range before the slot lets go of it, so that an access
        // that misses the slot finds the range retired instead of touching
        // the reserved pages.
        auto* retired = new RetiredRange{begin, slot.end.load(std::memory_order_relaxed),
                                         window.retired.load(std::memory_order_relaxed)};
        window.retired.store(retired, std::memory_order_release);  // pushes are serialised by mapLock
        slot.begin.store(0, std::memory_order_seq_cst);
        while (slot.accessesRunning.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
        delete slot.handlers.load(std::memory_order_acquire);
        slot.end.store(0, std::memory_order_relaxed);
        slot.handlers.store(nullptr, std::memory_order_relaxed);
        // The pages stay reserved (PROT_NONE) for good, so that the address
        // range is never handed out again.
        return;
    }
}

}  // namespace host
}  // namespace plat
