// Changing the line rate between the card and its Bluetooth module.
#pragma once

#include <cstdint>

struct DeviceContext;

// 1: the link runs at the rate (also when it already did); 0: refused or
// failed. Either way the card and its module run at one rate afterwards,
// the one currentBaud gives: an Ericsson command that reached the card but
// got no answer ends in a card reset (the default rate). Called with
// controlLock held and no ring lock; takes sendLock and the exclusion itself
// while it queues the Ericsson command, and both ring locks for the reset.
uint32_t SetLineRate(DeviceContext* ctx, uint32_t rate);
