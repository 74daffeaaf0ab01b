// The card's register window, as both backends serve it.
//
// On the device a register access is a volatile byte load or store through
// the pointer Card Services mapped. Here a card model in the process
// registers its windows with plat::host::MapRegisterRegion: a range of
// address space reserved with no access (a stray plain access faults at
// once) and the handlers that serve it. ReadRegisterUchar and
// WriteRegisterUchar give an access to the backend's ServeRegisterAccess
// (which regions it sees is the backend's own); one it does not serve is a
// plain volatile access, as on the device. The buffer calls give a run
// inside one region of this module's table to its run handler, any other
// run byte by byte.
//
// The byte calls and the map calls live in separate files, so that a
// backend replacing the byte calls (platform/deterministic/) still maps its
// regions through this table.
#include "platform/common/backend_common.h"
#include "platform/common/register_region_table.h"
#include "platform/platform.h"

namespace plat {

uint8_t ReadRegisterUchar(volatile uint8_t* address) {
    uint8_t value = 0xFF;
    if (common::ServeRegisterAccess(address, false, &value)) return value;
    return *address;
}

void WriteRegisterUchar(volatile uint8_t* address, uint8_t value) {
    if (common::ServeRegisterAccess(address, true, &value)) return;
    *address = value;
}

void ReadRegisterBufferUchar(volatile uint8_t* address, uint8_t* destination, uint32_t count) {
    regions::ReadRun(address, destination, count, &ReadRegisterUchar);
}

void WriteRegisterBufferUchar(volatile uint8_t* address, const uint8_t* source, uint32_t count) {
    regions::WriteRun(address, source, count, &WriteRegisterUchar);
}

}  // namespace plat
