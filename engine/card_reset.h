// The card reset and the settle time after it.
#pragma once

#include <cstdint>

struct DeviceContext;

constexpr uint32_t kSettleTimeMs = 1500;

// Inside the exclusion, where no reset can run: the rest of the settle time
// after the last card reset, 0 once settled (and then settled is set). The
// first write and the first Ericsson rate command after a reset sleep the
// rest holding no exclusion and look again: a reset by the service may have
// come meanwhile.
uint32_t SettleTimeLeft(DeviceContext* ctx);

// The engine state a reset starts again from (receive and send slots,
// counters, resynchronisation, no line-rate switch), set without touching
// the card. ResetCard sets it while the reset pulse is held.
void RestartEngineState(DeviceContext* ctx);

// The line rate the card type's link runs at after a reset.
uint32_t CardDefaultRate(uint32_t hwIdentifier);

// Empties both rings and ends the pending write: callers hold receiveLock
// and sendLock and are inside the interrupt exclusion (ResetCardOnRequest),
// or run inside the service.
void ResetCard(DeviceContext* ctx);

// The reset a client path asks for (the vendor reset request): takes
// receiveLock, sendLock and the exclusion around ResetCard. Leaving the
// exclusion enables the card interrupt.
void ResetCardOnRequest(DeviceContext* ctx);
