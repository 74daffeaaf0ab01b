// Keeps client paths and CardInterruptService apart.
//
// A client path (reader, writer, purge, line-rate switch, card reset, open)
// that works on the rings, nextTxSlot, txSlotBusy, the pending write or the
// hardware buffers does so inside the exclusion: entering it disables the
// card interrupt, waits out a service that is running and keeps a new one
// from starting until the last client path inside leaves, which enables the
// card interrupt again. Several client paths may be inside at once (they are
// kept apart from each other by their own locks). The service enters as the
// service: refused while a client path is inside, in which case it disables
// the card interrupt and returns at once; the level-triggered interrupt comes
// back when the last client leaves.
//
// Close and deinit shut the hardware down: they wait until no client path is
// inside and no service runs, and keep new client paths waiting until they
// are done, so that nothing touches the window while it is released.
//
// The exclusion does not nest: a path inside it must not enter it again, and
// the shutdown owner does not enter it. Entering waits only for the service
// and for a shutdown, never for a lock, so it may be entered with a ring lock
// held (the lock order in device/device_context.h).
#pragma once

struct DeviceContext;

// At creation: the gate and the three events. False when an event cannot be
// created; nothing is left to release then.
bool InitInterruptExclusion(DeviceContext* ctx);
void DeleteInterruptExclusion(DeviceContext* ctx);  // at destruction

void EnterInterruptExclusion(DeviceContext* ctx);
void LeaveInterruptExclusion(DeviceContext* ctx);

// For CardInterruptService: false when a client path is inside (or the
// hardware is being shut down); then the service must return at once.
bool BeginInterruptService(DeviceContext* ctx);
// Ends the service: enables the card interrupt unless a client path came in
// meanwhile, in which case it leaves it disabled.
void EndInterruptService(DeviceContext* ctx);

// Close and deinit: wait for sole ownership of the hardware, then give it back.
void BeginHardwareShutdown(DeviceContext* ctx);
void EndHardwareShutdown(DeviceContext* ctx);

// RAII form for client paths.
class InterruptExclusionScope {
public:
    explicit InterruptExclusionScope(DeviceContext* ctx) : ctx_(ctx) { EnterInterruptExclusion(ctx_); }
    ~InterruptExclusionScope() { LeaveInterruptExclusion(ctx_); }
    InterruptExclusionScope(const InterruptExclusionScope&) = delete;
    InterruptExclusionScope& operator=(const InterruptExclusionScope&) = delete;

private:
    DeviceContext* ctx_;
};
