// Changing the line rate between the card and its Bluetooth module.
#pragma once

#include <cstdint>

struct DeviceContext;

// The phases of an Ericsson card's line-rate switch (baudSwitchPhase). A
// card reset ends a switch in any phase; writers are refused while one is
// under way.
constexpr uint32_t kNoRateSwitch = 0;
// The rate command is queued, alone in sendBuffer; the drain that hands it
// to the card sets baudSwitchEvent.
constexpr uint32_t kRateCommandQueued = 1;
// The card follows at the new rate; the receive engine swallows the
// module's answer and sets baudSwitchEvent.
constexpr uint32_t kRateAnswerAwaited = 2;

// 1: the link runs at the rate (also when it already did); 0: refused or
// failed. Either way the card and its module run at one rate afterwards,
// the one currentBaud gives: an Ericsson command that reached the card but
// got no answer ends in a card reset (the default rate). Called with
// controlLock held and no ring lock; takes sendLock and the exclusion itself
// while it queues the Ericsson command, and both ring locks for the reset.
uint32_t SetLineRate(DeviceContext* ctx, uint32_t rate);
