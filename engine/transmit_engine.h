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

// The pending write: a write whose bytes did not all fit sendBuffer, waiting
// for the refill to move the rest. Its state (pendingWriteLength,
// pendingWriteDone, pendingWriteAborted, pendingWritePurged,
// pendingWriteLosses) changes only through the functions below. A client
// path changes it, and the writer looks at it, with sendLock held and inside
// the interrupt exclusion, where neither another writer nor the refill can
// run: two writers cannot both be admitted, no write slips in behind a
// line-rate command, and a write that timed out is never refilled again
// once its writer has looked. The service changes it inside the service
// (the refill, the abort of a card reset).

// Admits a write of `length` bytes, the first `queued` of them already in
// sendBuffer, as the pending write. Resets writeDoneEvent and then notes
// cardLosses, so that a loss counted from here on ends the write.
void BeginPendingWrite(DeviceContext* ctx, uint32_t length, uint32_t queued);

// Moves the next part of the pending write into an empty sendBuffer; sets
// writeDoneEvent once its last byte is in. Returns the bytes moved.
uint32_t RefillFromPendingWrite(DeviceContext* ctx);

// Ends a pending write as failed (a card reset, a removal, a close): no
// send-empty indication will come for it. Sets pendingWriteAborted and
// writeDoneEvent, so the writer returns -1 at once. Inside the exclusion
// with sendLock held, inside the service, or with the hardware shut down.
void AbortPendingWrite(DeviceContext* ctx);

// A transmit abort or clear ends the waiting write: its writer returns the
// number of its bytes that entered sendBuffer. Called with sendLock held and
// inside the interrupt exclusion, before writeDoneEvent is set.
void EndPendingWriteByPurge(DeviceContext* ctx);

// The pending write is ended as failed: aborted, or the card was lost since
// it was admitted (the callback counts losses without entering the
// exclusion). Where AbortPendingWrite may run.
bool PendingWriteEnded(const DeviceContext* ctx);

// No write pending any more: length, progress and both ends back to 0. By
// the writer once it has its result, by open when no write is pending, and
// at creation, before any other thread can reach the record.
void ClearPendingWrite(DeviceContext* ctx);
