// Card reset and line-rate switching.
#pragma once

#include <cstdint>

struct DeviceContext;

constexpr uint32_t kSettleTimeMs = 1500;

// Callers hold the interrupt exclusion, or run inside the service.
void ResetCard(DeviceContext* ctx);

// 1: the link runs at the rate (also when it already did); 0: refused or
// failed. Called with controlLock held; takes sendLock and the exclusion
// itself while it queues the Ericsson command.
uint32_t SetLineRate(DeviceContext* ctx, uint32_t rate);
