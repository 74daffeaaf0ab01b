// The standard serial control codes (FILE_DEVICE_SERIAL_PORT) and the
// vendor control codes (device type 0x22), behind KVZ_IOControl.
#pragma once

#include <cstdint>

#include "platform/types.h"

struct DeviceContext;

// Called by KVZ_IOControl with controlLock held and *bytesReturned already 0.
plat::BOOL SerialIOControl(DeviceContext* ctx, uint32_t code, uint8_t* inBuffer, uint32_t inLength, uint8_t* outBuffer,
                           uint32_t outLength, uint32_t* bytesReturned);
