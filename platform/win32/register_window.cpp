// The card's register window under Win32.
//
// A card model in the process registers its windows with
// plat::host::MapRegisterRegion (platform/common/register_window.cpp). An
// access is served, in this order, by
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
// The own regions are this module's copy of the register-region table
// (platform/common/register_region_table.h). A run of the buffer calls
// through PCMCIA.DLL's export, or in plain memory, goes byte by byte.
#include <cstring>

#include "platform/common/backend_common.h"
#include "platform/common/register_region_table.h"
#include "platform/test_seam.h"
#include "platform/win32.h"
#include "platform/win32/win32_api.h"

namespace plat {
namespace {

bool ServeOwn(uintptr_t address, bool isWrite, uint8_t* value) { return regions::ServeAccess(address, isWrite, value); }

using RegisterAccessFunction = BOOL (*)(volatile uint8_t*, BOOL, uint8_t*);

// The export of the process's PCMCIA.DLL, looked up once; null when there is
// none.
RegisterAccessFunction CardServicesAccess() {
    static const RegisterAccessFunction access = [] {
        HMODULE module = nullptr;
        if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, win32backend::Wide(BTCARD_REGISTER_ACCESS_MODULE),
                                  &module)) {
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

}  // namespace

namespace common {

bool ServeRegisterAccess(volatile uint8_t* address, bool isWrite, uint8_t* value) {
    if (ServeOwn(reinterpret_cast<uintptr_t>(address), isWrite, value)) return true;
    const RegisterAccessFunction remote = CardServicesAccess();
    return remote != nullptr && remote(address, isWrite ? TRUE : FALSE, value) != FALSE;
}

// The range stays reserved, so it is never handed out again.
void* ReserveNoAccess(size_t size) { return ::VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS); }

}  // namespace common
}  // namespace plat

extern "C" plat::BOOL BtcardRegisterWindowAccess(volatile uint8_t* address, plat::BOOL isWrite, uint8_t* value) {
    if (value == nullptr) return FALSE;
    return plat::ServeOwn(reinterpret_cast<uintptr_t>(address), isWrite != FALSE, value) ? TRUE : FALSE;
}
