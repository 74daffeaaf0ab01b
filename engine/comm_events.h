// Raising comm events: the one mechanism every producer uses.
//
// pendingEvents, waitMask and commEventWaiters change only under eventLock,
// so that no raised bit is lost to another change. A raise that finds a
// waiter registered (a thread in a wait on mask, between its check and the
// end of its wait) signals commEvent so that it ends even when it has not
// begun to wait yet; with no waiter the bit stays recorded in pendingEvents.
#pragma once

#include <cstdint>

struct DeviceContext;

// EV_RXCHAR, EV_RXFLAG, EV_TXEMPTY: recorded only when waitMask has the bit.
void RaiseCommEvent(DeviceContext* ctx, uint32_t event);
// EV_RXFLAG once for every byte equal to the DCB's EvtChar (the receive
// engine, inside the service).
void RaiseReceiveFlagEvents(DeviceContext* ctx, const uint8_t* bytes, uint32_t length);
// Card removal: EV_DSR | EV_ERR recorded whatever the mask; the waiter is
// signalled only when waitMask and pendingEvents share a bit.
void RaiseRemovalEvents(DeviceContext* ctx);
// Clears bits from pendingEvents (a write clearing EV_TXEMPTY).
void ClearPendingEvents(DeviceContext* ctx, uint32_t events);
// IOCTL_SERIAL_SET_WAIT_MASK: stores the mask and releases a waiter.
void SetCommEventMask(DeviceContext* ctx, uint32_t mask);
// Open: waitMask and pendingEvents back to 0.
void ResetCommEvents(DeviceContext* ctx);
// Wakes every comm-event waiter (close, deinit): signals commEvent until no
// waiter is registered any more, for at most `limitMs`.
void ReleaseCommEventWaiters(DeviceContext* ctx, uint32_t limitMs = 100);
