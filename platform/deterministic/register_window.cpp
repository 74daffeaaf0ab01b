// The card's register window on the scheduler: each access (each run of the
// buffer calls) is a scheduling point, and goes into the run's hash with its
// offset within the page (the window starts a page, so this is the
// register's offset, the same on every machine) and its value. The regions
// are the register-region table's, mapped through the host's seam.
#include "platform/common/register_region_table.h"
#include "platform/deterministic/kernel.h"
#include "platform/platform.h"

namespace plat {
namespace {

void Before() {
    det::Lock lock(det::K().lock);
    det::Point(lock);
}

void Trace(volatile uint8_t* address, bool write, uint32_t count, const uint8_t* values) {
    det::Lock lock(det::K().lock);
    if (det::Self() == nullptr) return;
    det::Mix((reinterpret_cast<uintptr_t>(address) & 0xFFF) | (write ? 0x1000u : 0u) | (uint64_t{count} << 16));
    for (uint32_t i = 0; i < count; ++i) det::Mix(values[i]);
}

uint8_t ServeRead(volatile uint8_t* address) {
    uint8_t value = 0xFF;
    if (regions::ServeAccess(reinterpret_cast<uintptr_t>(address), false, &value)) return value;
    return *address;
}

void ServeWrite(volatile uint8_t* address, uint8_t value) {
    if (regions::ServeAccess(reinterpret_cast<uintptr_t>(address), true, &value)) return;
    *address = value;
}

}  // namespace

uint8_t ReadRegisterUchar(volatile uint8_t* address) {
    Before();
    const uint8_t value = ServeRead(address);
    Trace(address, false, 1, &value);
    return value;
}

void WriteRegisterUchar(volatile uint8_t* address, uint8_t value) {
    Before();
    ServeWrite(address, value);
    Trace(address, true, 1, &value);
}

void ReadRegisterBufferUchar(volatile uint8_t* address, uint8_t* destination, uint32_t count) {
    Before();
    regions::ReadRun(address, destination, count, &ServeRead);
    Trace(address, false, count, destination);
}

void WriteRegisterBufferUchar(volatile uint8_t* address, const uint8_t* source, uint32_t count) {
    Before();
    regions::WriteRun(address, source, count, &ServeWrite);
    Trace(address, true, count, source);
}

}  // namespace plat
