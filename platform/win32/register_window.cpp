// The card's register window under Win32.
//
// On the device a register access is a volatile byte load or store through
// the pointer Card Services mapped. A card model in the process registers
// its windows with plat::host::MapRegisterRegion: a reserved range of
// address space with no access (a stray plain access faults at once) and the
// handlers that serve it. An access is served, in this order, by
//  1. a region of this module's own backend (the model linked into the same
//     module as the code that accesses it);
//  2. the regions of the process's PCMCIA.DLL, through its export
//     BtcardRegisterWindowAccess (platform/win32.h), when it has one: the
//     driver library and the card model library each carry a backend;
//  3. plain volatile memory, as on the device.
// The lookup of PCMCIA.DLL is made once, at the first access that no own
// region serves, and pins the library: a window pointer exists only after
// Card Services mapped it, so that library is loaded by then and, pinned,
// its export stays valid for the life of the process.
//
// The own regions take no lock on the access path: each slot publishes its
// range atomically and counts the accesses running through it; unmapping
// clears the slot and waits for those to finish before the handlers go, so
// no handler runs after UnmapRegisterRegion returned. An unmapped range stays
// reserved and is remembered as retired: a late access through a stale
// window pointer reads 0xFF, like a bus with no card, and a write is dropped.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/test_seam.h"
#include "platform/win32.h"
#include "platform/win32/win32_api.h"

namespace plat {
namespace {

constexpr size_t kSlotCount = 16;

struct Slot {
    std::atomic<uintptr_t> begin{0};  // zero: the slot serves no region
    std::atomic<uintptr_t> end{0};
    std::atomic<host::RegisterRegion*> handlers{nullptr};
    std::atomic<uint32_t> accessesRunning{0};
};

struct RetiredRange {
    uintptr_t begin;
    uintptr_t end;
    RetiredRange* next;
};

struct Regions {
    Slot slots[kSlotCount];
    std::atomic<RetiredRange*> retired{nullptr};  // only ever pushed
    std::mutex mapLock;  // serialises map and unmap; never on the access path
};

Regions& OwnRegions() {
    static Regions* regions = new Regions;  // outlives threads still running at exit
    return *regions;
}

bool IsRetired(const Regions& regions, uintptr_t address) {
    for (RetiredRange* r = regions.retired.load(std::memory_order_acquire); r != nullptr; r = r->next) {
        if (address >= r->begin && address < r->end) return true;
    }
    return false;
}

// Counts an access running through a slot for as long as it lives, also
// when a handler throws.
class AccessCounted {
public:
    explicit AccessCounted(Slot& slot) : slot_(slot) { slot_.accessesRunning.fetch_add(1, std::memory_order_seq_cst); }
    ~AccessCounted() { slot_.accessesRunning.fetch_sub(1, std::memory_order_release); }
    AccessCounted(const AccessCounted&) = delete;
    AccessCounted& operator=(const AccessCounted&) = delete;

private:
    Slot& slot_;
};

// Serves the access through this module's regions; false when none holds
// the address.
bool ServeOwn(uintptr_t address, bool isWrite, uint8_t* value) {
    Regions& regions = OwnRegions();
    for (Slot& slot : regions.slots) {
        const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
        if (begin == 0 || address < begin || address >= slot.end.load(std::memory_order_acquire)) continue;
        // Announce the access, then check the slot still serves the region:
        // either the unmapper sees the count and waits, or this access sees
        // the slot cleared.
        const AccessCounted counted(slot);
        if (slot.begin.load(std::memory_order_seq_cst) != begin) break;  // unmapped under us: retired by now
        host::RegisterRegion& handlers = *slot.handlers.load(std::memory_order_acquire);
        const auto offset = static_cast<uint32_t>(address - begin);
        if (isWrite) {
            if (handlers.write) handlers.write(offset, *value);
        } else {
            *value = handlers.read ? handlers.read(offset) : 0xFF;
        }
        return true;
    }
    if (IsRetired(regions, address)) {
        if (!isWrite) *value = 0xFF;
        return true;
    }
    return false;
}

using RegisterAccessFunction = BOOL (*)(volatile uint8_t*, BOOL, uint8_t*);

// The export of the process's PCMCIA.DLL, looked up once; null when there is
// none.
RegisterAccessFunction CardServicesAccess() {
    static const RegisterAccessFunction access = [] {
        HMODULE module = nullptr;
        if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN,
                                  win32backend::Wide(BTCARD_REGISTER_ACCESS_MODULE), &module)) {
            return RegisterAccessFunction{nullptr};
        }
        const FARPROC found = ::GetProcAddress(module, BTCARD_REGISTER_ACCESS_EXPORT);
        RegisterAccessFunction function = nullptr;
        static_assert(sizeof(function) == sizeof(found), "code pointers have one size");
        std::memcpy(&function, &found, sizeof(function));
        // This module may be PCMCIA.DLL itself: its own regions came first.
        return function == &BtcardRegisterWindowAccess ? RegisterAccessFunction{nullptr} : function;
    }();
    return access;
}

bool Serve(volatile uint8_t* address, bool isWrite, uint8_t* value) {
    if (ServeOwn(reinterpret_cast<uintptr_t>(address), isWrite, value)) return true;
    const RegisterAccessFunction remote = CardServicesAccess();
    return remote != nullptr && remote(address, isWrite ? TRUE : FALSE, value) != FALSE;
}

}  // namespace

uint8_t ReadRegisterUchar(volatile uint8_t* address) {
    uint8_t value = 0xFF;
    if (Serve(address, false, &value)) return value;
    return *address;
}

void WriteRegisterUchar(volatile uint8_t* address, uint8_t value) {
    if (Serve(address, true, &value)) return;
    *address = value;
}

namespace host {

volatile uint8_t* MapRegisterRegion(size_t size, RegisterRegion region) {
    if (size == 0) return nullptr;
    Regions& regions = OwnRegions();
    std::lock_guard<std::mutex> guard(regions.mapLock);
    Slot* free = nullptr;
    for (Slot& slot : regions.slots) {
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
    void* base = ::VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
    if (base == nullptr) return nullptr;
    const auto begin = reinterpret_cast<uintptr_t>(base);
    free->handlers.store(new RegisterRegion(std::move(region)), std::memory_order_relaxed);
    free->end.store(begin + size, std::memory_order_relaxed);
    free->begin.store(begin, std::memory_order_seq_cst);  // publishes the slot
    return static_cast<volatile uint8_t*>(base);
}

void UnmapRegisterRegion(volatile uint8_t* base) {
    const auto begin = reinterpret_cast<uintptr_t>(base);
    if (begin == 0) return;
    Regions& regions = OwnRegions();
    std::lock_guard<std::mutex> guard(regions.mapLock);
    for (Slot& slot : regions.slots) {
        if (slot.begin.load(std::memory_order_relaxed) != begin) continue;
        // Retired before the slot lets go, so an access that misses the slot
        // finds the range retired instead of touching the reserved pages.
        auto* retired = new RetiredRange{begin, slot.end.load(std::memory_order_relaxed),
                                         regions.retired.load(std::memory_order_relaxed)};
        regions.retired.store(retired, std::memory_order_release);
        slot.begin.store(0, std::memory_order_seq_cst);
        while (slot.accessesRunning.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
        delete slot.handlers.load(std::memory_order_acquire);
        slot.end.store(0, std::memory_order_relaxed);
        slot.handlers.store(nullptr, std::memory_order_relaxed);
        // The range stays reserved, so it is never handed out again.
        return;
    }
}

}  // namespace host
}  // namespace plat

extern "C" plat::BOOL BtcardRegisterWindowAccess(volatile uint8_t* address, plat::BOOL isWrite, uint8_t* value) {
    if (value == nullptr) return FALSE;
    return plat::ServeOwn(reinterpret_cast<uintptr_t>(address), isWrite != FALSE, value) ? TRUE : FALSE;
}
