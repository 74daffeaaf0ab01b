// The receive engine: the card's hardware receive buffers into
// receiveBuffer, and the far side's flow control.
#pragma once

struct DeviceContext;

// Inside the service: one full hardware receive buffer into receiveBuffer.
void ReceiveHardwareBuffer(DeviceContext* ctx);
// Inside the exclusion (or the service, or with the hardware shut down):
// discards every queued received byte and counts the clear in
// receiveClears, so that a reader that copied bytes before it knows they
// are gone.
void DiscardReceivedBytes(DeviceContext* ctx);
// Run by the reader after every read, outside the interrupt exclusion; takes
// receiveLock (the reader may hold it already) and enters the exclusion.
void ResumeReceiveFlow(DeviceContext* ctx);
