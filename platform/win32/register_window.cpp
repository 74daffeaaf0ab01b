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
// The own regions are this module's copy of the register-region table
// (platform/common/register_region_table.h).
#include <cstring>
#include <utility>

#include "platform/common/register_region_table.h"
#include "platform/test_seam.h"
#include "platform/win32.h"
#include "platform/win32/win32_api.h"

namespace plat {
namespace {

// The range stays reserved, so it is never handed out again.
void* ReserveNoAccessRange(size_t size) { return ::VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS); }

bool ServeOwn(uintptr_t address, bool isWrite, uint8_t* value) {
    return regions::ServeAccess(address, isWrite, value);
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

// A run in one of this module's own regions goes to its run handler; one
// through PCMCIA.DLL's export, or in plain memory, byte by byte.
void ReadRegisterBufferUchar(volatile uint8_t* address, uint8_t* destination, uint32_t count) {
    regions::ReadRun(address, destination, count, &ReadRegisterUchar);
}

void WriteRegisterBufferUchar(volatile uint8_t* address, const uint8_t* source, uint32_t count) {
    regions::WriteRun(address, source, count, &WriteRegisterUchar);
}

namespace host {

volatile uint8_t* MapRegisterRegion(size_t size, RegisterRegion region) {
    return regions::MapRegion(size, std::move(region), &ReserveNoAccessRange);
}

void UnmapRegisterRegion(volatile uint8_t* base) { regions::UnmapRegion(base); }

}  // namespace host
}  // namespace plat

extern "C" plat::BOOL BtcardRegisterWindowAccess(volatile uint8_t* address, plat::BOOL isWrite, uint8_t* value) {
    if (value == nullptr) return FALSE;
    return plat::ServeOwn(reinterpret_cast<uintptr_t>(address), isWrite != FALSE, value) ? TRUE : FALSE;
}
