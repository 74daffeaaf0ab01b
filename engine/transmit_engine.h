// The transmit engine: sendBuffer into the card's two hardware send buffers.
#pragma once

#include <cstdint>

struct DeviceContext;

// Inside the interrupt exclusion or the service. Returns the bytes moved.
uint32_t FillSendBuffers(DeviceContext* ctx, const uint8_t* bytes, uint32_t length);
// Starts an idle engine after bytes were put into an empty sendBuffer: hands
// the card an empty hardware send buffer when the next one is free, and its
// send-buffer-empty indication then drains sendBuffer through the service.
// With the next buffer busy the engine is running already, and nothing
// changes. Inside the interrupt exclusion with sendLock held.
void StartTransmit(DeviceContext* ctx);
void ServiceSendEmpty(DeviceContext* ctx, uint8_t status);
void DrainSendRing(DeviceContext* ctx);
uint32_t RefillFromPendingWrite(DeviceContext* ctx);

// Ends a pending write as failed (a card reset, a removal, a close): no
// send-empty indication will come for it. Sets pendingWriteAborted and
// writeDoneEvent, so the writer returns -1 at once. Inside the exclusion
// with sendLock held, inside the service, or with the hardware shut down.
void AbortPendingWrite(DeviceContext* ctx);

// The pending write is ended as failed: aborted, or the card was lost since
// it was admitted (the callback counts losses without entering the
// exclusion). Where AbortPendingWrite may run.
bool PendingWriteEnded(const DeviceContext* ctx);
