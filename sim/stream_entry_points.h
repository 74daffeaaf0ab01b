// The ten stream entry points a device driver library exports, as the device
// manager calls them. The driver exports each under "<prefix>_<Name>" (for
// instance "KVZ_Init", "COM_Read"); the device manager binds them by name.
//
// Handles are pointer-sized values: Init returns the device handle (0 on
// failure), Open returns the open handle (0 on failure).
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace sim {

// Init: the path of the device's active registry key under HKEY_LOCAL_MACHINE
// (for instance u"Drivers\\Active\\01"). Returns the device handle or 0.
using StreamInitProc = uintptr_t (*)(const plat::WChar* activeKeyPath);
// Deinit: the device handle. Returns TRUE.
using StreamDeinitProc = plat::BOOL (*)(uintptr_t device);
// Open: the device handle, access and share mode. Returns the open handle or 0.
using StreamOpenProc = uintptr_t (*)(uintptr_t device, uint32_t access, uint32_t shareMode);
// Close: the open handle. Returns TRUE.
using StreamCloseProc = plat::BOOL (*)(uintptr_t open);
// Read: returns the number of bytes taken into buffer.
using StreamReadProc = uint32_t (*)(uintptr_t open, void* buffer, uint32_t count);
// Write: returns count, or 0xFFFFFFFF on failure.
using StreamWriteProc = uint32_t (*)(uintptr_t open, const void* buffer, uint32_t count);
// Seek: returns the new position (the driver returns 0).
using StreamSeekProc = uint32_t (*)(uintptr_t open, int32_t amount, uint32_t type);
// IOControl: control request with its in and out buffers. Returns TRUE or FALSE.
using StreamIOControlProc = plat::BOOL (*)(uintptr_t open, uint32_t code, uint8_t* in, uint32_t inLength, uint8_t* out,
                                           uint32_t outLength, uint32_t* bytesReturned);
// PowerUp / PowerDown: the device handle.
using StreamPowerUpProc = void (*)(uintptr_t device);
using StreamPowerDownProc = void (*)(uintptr_t device);

// The names, in the order the device manager binds them; the exported name is
// the prefix, an underscore and this name.
inline constexpr const char* kStreamEntryPointNames[10] = {
    "Init", "Deinit", "Open", "Close", "Read", "Write", "Seek", "IOControl", "PowerUp", "PowerDown",
};

// One bound set of entry points.
struct StreamEntryPoints {
    StreamInitProc Init = nullptr;
    StreamDeinitProc Deinit = nullptr;
    StreamOpenProc Open = nullptr;
    StreamCloseProc Close = nullptr;
    StreamReadProc Read = nullptr;
    StreamWriteProc Write = nullptr;
    StreamSeekProc Seek = nullptr;
    StreamIOControlProc IOControl = nullptr;
    StreamPowerUpProc PowerUp = nullptr;
    StreamPowerDownProc PowerDown = nullptr;
};

}  // namespace sim
