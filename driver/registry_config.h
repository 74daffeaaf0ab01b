// The driver's registry configuration: the card socket of each device and
// the I/O address of the card's register window.
#pragma once

#include <cstdint>

#include "platform/types.h"
#include "support/interlocked_word.h"

struct DeviceContext;

// The card address at which open maps the register window; one for the
// whole process. 0x300 when the library is loaded, changed only by the
// registry reads of KVZ_Init, so the last device initialised decides.
extern InterlockedWord ioAddress;
constexpr uint32_t kDefaultIoAddress = 0x300;

// HKEY_LOCAL_MACHINE\Software\Brantvik\Bluetooth\BTCard, "IoAddress".
void ReadGlobalConfig();

// The device's active key: "Sckt" into ctx->socket (required), "IOAddress"
// into ioAddress (optional, read after the global key so it wins). 1 on
// success, 0 when the key cannot be opened or "Sckt" cannot be read.
uint32_t ReadActiveKey(const plat::WChar* activeKeyPath, DeviceContext* ctx);
