// The card model's register regions, mapped into this module's table
// (register_region_table.h) on the address space the backend reserves.
#include <utility>

#include "platform/common/backend_common.h"
#include "platform/common/register_region_table.h"
#include "platform/host.h"

namespace plat {
namespace host {

volatile uint8_t* MapRegisterRegion(size_t size, RegisterRegion region) {
    return regions::MapRegion(size, std::move(region), &common::ReserveNoAccess);
}

void UnmapRegisterRegion(volatile uint8_t* base) { regions::UnmapRegion(base); }

}  // namespace host
}  // namespace plat
