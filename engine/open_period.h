// The state an open period starts from: the port settings a stack finds at
// every open, and the rings, counters and flags of a fresh session.
#pragma once

struct DeviceContext;

// The open-period defaults: timeouts, dcb, modemStatus, waitMask,
// pendingEvents.
void SetOpenPeriodDefaults(DeviceContext* ctx);

// Empties the rings, clears the counters and what an earlier session left
// (RTS hold, flow stop, LED timer, a line-rate switch), marks the device open
// with the removal notice armed and lights LED one. Runs with both ring locks
// held and inside the interrupt exclusion, after the card reset.
void StartOpenPeriod(DeviceContext* ctx);
