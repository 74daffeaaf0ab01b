// The exported stream entry points, once under the prefix KVZ and once under
// COM (each COM_ twin calls its KVZ_ entry with the same arguments). The
// device handle and the open handle are both the DeviceContext pointer,
// carried pointer-sized.
#pragma once

#include <cstdint>

#include "platform/types.h"

extern "C" {

uintptr_t KVZ_Init(const plat::WChar* activeKeyPath);
plat::BOOL KVZ_Deinit(uintptr_t device);
uintptr_t KVZ_Open(uintptr_t device, uint32_t accessCode, uint32_t shareMode);
plat::BOOL KVZ_Close(uintptr_t open);
uint32_t KVZ_Read(uintptr_t open, void* buffer, uint32_t count);
uint32_t KVZ_Write(uintptr_t open, const void* buffer, uint32_t count);
uint32_t KVZ_Seek(uintptr_t open, int32_t amount, uint32_t type);
plat::BOOL KVZ_IOControl(uintptr_t open, uint32_t code, uint8_t* inBuffer, uint32_t inLength, uint8_t* outBuffer,
                         uint32_t outLength, uint32_t* bytesReturned);
void KVZ_PowerUp(uintptr_t device);
void KVZ_PowerDown(uintptr_t device);

uintptr_t COM_Init(const plat::WChar* activeKeyPath);
plat::BOOL COM_Deinit(uintptr_t device);
uintptr_t COM_Open(uintptr_t device, uint32_t accessCode, uint32_t shareMode);
plat::BOOL COM_Close(uintptr_t open);
uint32_t COM_Read(uintptr_t open, void* buffer, uint32_t count);
uint32_t COM_Write(uintptr_t open, const void* buffer, uint32_t count);
uint32_t COM_Seek(uintptr_t open, int32_t amount, uint32_t type);
plat::BOOL COM_IOControl(uintptr_t open, uint32_t code, uint8_t* inBuffer, uint32_t inLength, uint8_t* outBuffer,
                         uint32_t outLength, uint32_t* bytesReturned);
void COM_PowerUp(uintptr_t device);
void COM_PowerDown(uintptr_t device);

}  // extern "C"

// The library's attach entry: binds Card Services at process attach and
// refuses the load when a function is missing.
plat::BOOL DriverDllMain(plat::Handle module, uint32_t reason, void* reserved);

// The library's export table (the twenty entry points by name), for the
// host's in-process module loader.
const plat::ExportEntry* DriverExports(size_t* count);

// The name the device manager loads the driver by.
#define BTCARD_DRIVER_MODULE_NAME u"BTCARD.DLL"
