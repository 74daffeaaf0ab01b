// The table of register regions that a card model in the process has mapped,
// shared by both backends. Register accesses run for every byte the driver
// moves, so serving one takes no lock: each slot publishes its range
// atomically and counts the accesses running through it. Unmapping clears
// the slot and waits until no access runs through it before the handlers are
// destroyed, so a handler never runs after the unmap returned. An unmapped
// range stays reserved and is remembered as retired: a late access through a
// stale window pointer reads 0xFF (a bus with no card on it) and its write is
// dropped, instead of touching memory that might have been handed out again.
// A handler must not unmap its own region: the unmap would wait for it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host.h"

namespace plat {
namespace regions {

// Reserves `size` bytes of address space with no access (a stray plain
// access faults at once); null when it cannot.
using ReserveNoAccess = void* (*)(size_t size);

// Maps a region of `size` bytes served by `handlers` and returns its base,
// or null when all slots are in use or the reservation fails. The range is
// never given back.
volatile uint8_t* MapRegion(size_t size, host::RegisterRegion handlers, ReserveNoAccess reserve);

// Unmaps the region at `base` (ignored when no region starts there).
void UnmapRegion(volatile uint8_t* base);

// Serves a register access when a mapped or retired region holds `address`:
// a read stores the byte into `*value`, a write takes it from there. False
// when no region holds the address (the access is a plain one).
bool ServeAccess(uintptr_t address, bool isWrite, uint8_t* value);

// The buffer calls of a backend: a run of `count` accesses from `address`
// upwards that one mapped region holds is served by it (through its run
// handler, or else byte by byte through its byte handler); any other run
// byte by byte through the backend's single-byte call.
void ReadRun(volatile uint8_t* address, uint8_t* destination, uint32_t count,
             uint8_t (*readByte)(volatile uint8_t* address));
void WriteRun(volatile uint8_t* address, const uint8_t* source, uint32_t count,
              void (*writeByte)(volatile uint8_t* address, uint8_t value));

}  // namespace regions
}  // namespace plat
