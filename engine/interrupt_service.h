// The card interrupt service: a dispatcher over INT_STATUS.
#pragma once

#include <cstdint>

struct DeviceContext;

// Hooked with CardRequestIRQ at open; the context is the DeviceContext.
void CardInterruptService(uintptr_t context);

void ServiceStatus(DeviceContext* ctx);
