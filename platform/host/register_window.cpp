// The card's register window on the host: the card model's regions are
// reserved as address space with no access, and an access is served by a
// region of this module's table or else is a plain one
// (platform/common/register_window.cpp).
#include <sys/mman.h>
#include <unistd.h>

#include "platform/common/backend_common.h"
#include "platform/common/register_region_table.h"

namespace plat {
namespace common {

bool ServeRegisterAccess(volatile uint8_t* address, bool isWrite, uint8_t* value) {
    return regions::ServeAccess(reinterpret_cast<uintptr_t>(address), isWrite, value);
}

// The pages stay reserved (PROT_NONE) for good, so that an unmapped
// region's range is never handed out again.
void* ReserveNoAccess(size_t size) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t length = (size + page - 1) / page * page;
    void* base = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return base == MAP_FAILED ? nullptr : base;
}

}  // namespace common
}  // namespace plat
