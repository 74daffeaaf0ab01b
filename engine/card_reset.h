// Card reset and line-rate switching.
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

// 1: the link runs at the rate (also when it already did); 0: refused or
// failed. Either way the card and its module run at one rate afterwards,
// the one currentBaud gives: an Ericsson command that reached the card but
// got no answer ends in a card reset (the default rate). Called with
// controlLock held and no ring lock; takes sendLock and the exclusion itself
// while it queues the Ericsson command, and both ring locks for the reset.
uint32_t SetLineRate(DeviceContext* ctx, uint32_t rate);
