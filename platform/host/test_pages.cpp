// The test seam's pages on the host: anonymous mappings whose protection a
// test narrows.
#include <sys/mman.h>

#include "platform/test_seam.h"

namespace plat {
namespace host {

uint8_t* AllocateTestPages(size_t count) {
    void* pages = mmap(nullptr, count * kTestPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : static_cast<uint8_t*>(pages);
}

void ProtectTestPages(uint8_t* first, size_t count, PageAccess access) {
    const int modes[] = {PROT_NONE, PROT_READ, PROT_READ | PROT_WRITE};
    mprotect(first, count * kTestPageSize, modes[static_cast<int>(access)]);
}

void FreeTestPages(uint8_t* base, size_t count) { munmap(base, count * kTestPageSize); }

}  // namespace host
}  // namespace plat
