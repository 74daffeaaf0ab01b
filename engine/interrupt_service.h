// The card interrupt service and the receive engine.
#pragma once

#include <cstdint>

struct DeviceContext;

// Hooked with CardRequestIRQ at open; the context is the DeviceContext.
void CardInterruptService(uintptr_t context);

void ServiceStatus(DeviceContext* ctx);
void ReceiveHardwareBuffer(DeviceContext* ctx);
// Inside the exclusion (or the service, or with the hardware shut down):
// discards every queued received byte and counts the clear in
// receiveClears, so that a reader that copied bytes before it knows they
// are gone.
void DiscardReceivedBytes(DeviceContext* ctx);
// Run by the reader after every read, outside the interrupt exclusion; takes
// receiveLock (the reader may hold it already) and enters the exclusion.
void ResumeReceiveFlow(DeviceContext* ctx);
