// The host's register regions: the card model's windows, reserved as
// address space with no access (register_window.cpp serves the accesses).
#include <sys/mman.h>
#include <unistd.h>

#include <utility>

#include "platform/common/register_region_table.h"
#include "platform/host.h"

namespace plat {
namespace {

// The pages stay reserved (PROT_NONE) for good, so that an unmapped
// region's range is never handed out again.
void* ReserveNoAccessPages(size_t size) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t length = (size + page - 1) / page * page;
    void* base = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return base == MAP_FAILED ? nullptr : base;
}

}  // namespace

namespace host {

volatile uint8_t* MapRegisterRegion(size_t size, RegisterRegion region) {
    return regions::MapRegion(size, std::move(region), &ReserveNoAccessPages);
}

void UnmapRegisterRegion(volatile uint8_t* base) { regions::UnmapRegion(base); }

}  // namespace host
}  // namespace plat
