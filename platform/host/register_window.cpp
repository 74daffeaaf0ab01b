// The card's register window on the host.
//
// The card model maps a region of address space that is neither readable
// nor writable, so a plain access by mistake crashes at once, and registers
// handlers for it in the register-region table
// (platform/common/register_region_table.h). ReadRegisterUchar and
// WriteRegisterUchar serve an address inside a region through its handler,
// and the buffer calls give a run inside one region to its run handler.
// An address in no region is accessed as plain volatile memory, as on the
// device.
#include "platform/common/register_region_table.h"
#include "platform/platform.h"

namespace plat {

uint8_t ReadRegisterUchar(volatile uint8_t* address) {
    uint8_t value = 0xFF;
    if (regions::ServeAccess(reinterpret_cast<uintptr_t>(address), false, &value)) return value;
    return *address;
}

void WriteRegisterUchar(volatile uint8_t* address, uint8_t value) {
    if (regions::ServeAccess(reinterpret_cast<uintptr_t>(address), true, &value)) return;
    *address = value;
}

void ReadRegisterBufferUchar(volatile uint8_t* address, uint8_t* destination, uint32_t count) {
    regions::ReadRun(address, destination, count, &ReadRegisterUchar);
}

void WriteRegisterBufferUchar(volatile uint8_t* address, const uint8_t* source, uint32_t count) {
    regions::WriteRun(address, source, count, &WriteRegisterUchar);
}

}  // namespace plat
