// The register-region table of both backends; see register_region_table.h.
#include "platform/common/register_region_table.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

namespace plat {
namespace regions {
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

struct Table {
    Slot slots[kSlotCount];
    std::atomic<RetiredRange*> retired{nullptr};
    std::mutex mapLock;  // serialises map and unmap (rare); never on the access path
};

Table& TheTable() {
    static Table* table = new Table;  // outlives threads still running at exit
    return *table;
}

bool IsRetired(const Table& table, uintptr_t address) {
    for (RetiredRange* r = table.retired.load(std::memory_order_acquire); r != nullptr; r = r->next) {
        if (address >= r->begin && address < r->end) return true;
    }
    return false;
}

// Counts one access through a slot for as long as it runs, also when the
// handler throws.
class AccessInFlight {
public:
    explicit AccessInFlight(Slot& slot) : slot_(slot) { slot_.accessesRunning.fetch_add(1, std::memory_order_seq_cst); }
    ~AccessInFlight() { slot_.accessesRunning.fetch_sub(1, std::memory_order_release); }
    AccessInFlight(const AccessInFlight&) = delete;
    AccessInFlight& operator=(const AccessInFlight&) = delete;

private:
    Slot& slot_;
};

}  // namespace

volatile uint8_t* MapRegion(size_t size, host::RegisterRegion handlers, ReserveNoAccess reserve) {
    if (size == 0) return nullptr;
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.mapLock);
    Slot* free = nullptr;
    for (Slot& slot : table.slots) {
        if (slot.handlers.load(std::memory_order_relaxed) == nullptr) {
            free = &slot;
            break;
        }
    }
    if (free == nullptr) {
        std::fprintf(stderr, "btcard: MapRegisterRegion: all %u register regions are in use\n",
                     static_cast<unsigned>(kSlotCount));
        return nullptr;
    }
    void* base = reserve(size);
    if (base == nullptr) return nullptr;
    const auto begin = reinterpret_cast<uintptr_t>(base);
    free->handlers.store(new host::RegisterRegion(std::move(handlers)), std::memory_order_relaxed);
    free->end.store(begin + size, std::memory_order_relaxed);
    free->begin.store(begin, std::memory_order_seq_cst);  // publishes the slot
    return static_cast<volatile uint8_t*>(base);
}

void UnmapRegion(volatile uint8_t* base) {
    const auto begin = reinterpret_cast<uintptr_t>(base);
    if (begin == 0) return;
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.mapLock);
    for (Slot& slot : table.slots) {
        if (slot.begin.load(std::memory_order_relaxed) != begin) continue;
        // Retire the range before the slot lets go of it, so that an access
        // that misses the slot finds the range retired instead of touching
        // the reserved pages.
        auto* retired = new RetiredRange{begin, slot.end.load(std::memory_order_relaxed),
                                         table.retired.load(std::memory_order_relaxed)};
        table.retired.store(retired, std::memory_order_release);  // pushes are serialised by mapLock
        slot.begin.store(0, std::memory_order_seq_cst);
        while (slot.accessesRunning.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
        delete slot.handlers.load(std::memory_order_acquire);
        slot.end.store(0, std::memory_order_relaxed);
        slot.handlers.store(nullptr, std::memory_order_relaxed);
        return;
    }
}

namespace {

// Finds the mapped region that holds all of [address, address + count) and
// calls `serve` with its handlers and the offset of `address` in it, counted
// as an access in flight. False when no mapped region holds all of it, or
// the one that did was unmapped meanwhile (its range is retired by then).
template <typename Serve>
bool ServeInMappedRegion(uintptr_t address, uint32_t count, Serve serve) {
    for (Slot& slot : TheTable().slots) {
        const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
        const uintptr_t end = slot.end.load(std::memory_order_acquire);
        if (begin == 0 || address < begin || address >= end) continue;
        if (count > end - address) return false;  // runs out of the region
        // Announce the access, then check that the slot still serves this
        // region: either the unmapper sees the count and waits, or this
        // access sees the slot cleared (both sides use sequential order).
        const AccessInFlight inFlight(slot);
        if (slot.begin.load(std::memory_order_seq_cst) != begin) return false;
        serve(*slot.handlers.load(std::memory_order_acquire), static_cast<uint32_t>(address - begin));
        return true;
    }
    return false;
}

// A run that one mapped region holds, through its run handler or else byte
// by byte through its byte handler.
bool ServeReadRun(uintptr_t address, uint8_t* values, uint32_t count) {
    return ServeInMappedRegion(address, count, [values, count](host::RegisterRegion& handlers, uint32_t offset) {
        if (handlers.readRun) {
            handlers.readRun(offset, values, count);
            return;
        }
        for (uint32_t i = 0; i < count; ++i) values[i] = handlers.read ? handlers.read(offset + i) : 0xFF;
    });
}

bool ServeWriteRun(uintptr_t address, const uint8_t* values, uint32_t count) {
    return ServeInMappedRegion(address, count, [values, count](host::RegisterRegion& handlers, uint32_t offset) {
        if (handlers.writeRun) {
            handlers.writeRun(offset, values, count);
            return;
        }
        if (!handlers.write) return;
        for (uint32_t i = 0; i < count; ++i) handlers.write(offset + i, values[i]);
    });
}

}  // namespace

bool ServeAccess(uintptr_t address, bool isWrite, uint8_t* value) {
    const bool served = ServeInMappedRegion(address, 1,
                                            [isWrite, value](host::RegisterRegion& handlers, uint32_t offset) {
                                                if (isWrite) {
                                                    if (handlers.write) handlers.write(offset, *value);
                                                } else {
                                                    *value = handlers.read ? handlers.read(offset) : 0xFF;
                                                }
                                            });
    if (served) return true;
    if (IsRetired(TheTable(), address)) {
        if (!isWrite) *value = 0xFF;
        return true;
    }
    return false;
}

void ReadRun(volatile uint8_t* address, uint8_t* destination, uint32_t count,
             uint8_t (*readByte)(volatile uint8_t* address)) {
    if (count == 0) return;
    if (ServeReadRun(reinterpret_cast<uintptr_t>(address), destination, count)) return;
    for (uint32_t i = 0; i < count; ++i) destination[i] = readByte(address + i);
}

void WriteRun(volatile uint8_t* address, const uint8_t* source, uint32_t count,
              void (*writeByte)(volatile uint8_t* address, uint8_t value)) {
    if (count == 0) return;
    if (ServeWriteRun(reinterpret_cast<uintptr_t>(address), source, count)) return;
    for (uint32_t i = 0; i < count; ++i) writeByte(address + i, source[i]);
}

}  // namespace regions
}  // namespace plat
