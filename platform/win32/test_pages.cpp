// The test seam's pages on Win32: committed pages whose protection a test
// narrows.
#include "platform/test_seam.h"
#include "platform/win32/win32_api.h"

namespace plat {
namespace host {

uint8_t* AllocateTestPages(size_t count) {
    return static_cast<uint8_t*>(
        ::VirtualAlloc(nullptr, count * kTestPageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void ProtectTestPages(uint8_t* first, size_t count, PageAccess access) {
    const DWORD modes[] = {PAGE_NOACCESS, PAGE_READONLY, PAGE_READWRITE};
    DWORD old = 0;
    ::VirtualProtect(first, count * kTestPageSize, modes[static_cast<int>(access)], &old);
}

void FreeTestPages(uint8_t* base, size_t) { ::VirtualFree(base, 0, MEM_RELEASE); }

}  // namespace host
}  // namespace plat
