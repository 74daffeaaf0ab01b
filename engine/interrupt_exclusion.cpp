// The interrupt exclusion: client paths, CardInterruptService and the
// hardware shutdown of close, kept apart by three counters under gateLock.
//
// gateLock is held only while the counters are looked at and changed (and
// the card interrupt enable written to match them), never across a wait.
// A thread that must wait resets the event of its wait after finding its
// condition false under gateLock, leaves the gate and waits; every change
// that can make the condition true sets that event under gateLock, so the
// wake-up cannot fall between the test and the wait. Each wait has its own
// event, so that resetting one never swallows a wake-up meant for another.
#include "engine/interrupt_exclusion.h"

#include "device/device_context.h"
#include "engine/register_window.h"
#include "platform/constants.h"
#include "platform/platform.h"
#include "support/lock_scope.h"

namespace {

// Called and returning with gateLock held; waits on `event` until `done`.
template <typename Condition>
void WaitWithGateHeld(InterruptExclusion& exclusion, plat::Handle event, Condition done) {
    while (!done()) {
        plat::ResetEvent(event);
        plat::LeaveCriticalSection(&exclusion.gateLock);
        plat::WaitForSingleObject(event, plat::INFINITE);
        plat::EnterCriticalSection(&exclusion.gateLock);
    }
}

plat::Handle NewManualResetEvent() { return plat::CreateEvent(plat::kTrue, plat::kFalse, nullptr); }

}  // namespace

bool InitInterruptExclusion(DeviceContext* ctx) {
    InterruptExclusion& exclusion = ctx->exclusion;
    exclusion.clientsInside = 0;
    exclusion.serviceRunning = 0;
    exclusion.shutdownActive = 0;
    exclusion.serviceEnded = NewManualResetEvent();
    exclusion.hardwareIdle = exclusion.serviceEnded != nullptr ? NewManualResetEvent() : nullptr;
    exclusion.shutdownEnded = exclusion.hardwareIdle != nullptr ? NewManualResetEvent() : nullptr;
    if (exclusion.shutdownEnded == nullptr) {
        if (exclusion.hardwareIdle != nullptr) plat::CloseHandle(exclusion.hardwareIdle);
        if (exclusion.serviceEnded != nullptr) plat::CloseHandle(exclusion.serviceEnded);
        exclusion.serviceEnded = exclusion.hardwareIdle = nullptr;
        return false;
    }
    plat::InitializeCriticalSection(&exclusion.gateLock);
    return true;
}

void DeleteInterruptExclusion(DeviceContext* ctx) {
    InterruptExclusion& exclusion = ctx->exclusion;
    plat::CloseHandle(exclusion.shutdownEnded);
    plat::CloseHandle(exclusion.hardwareIdle);
    plat::CloseHandle(exclusion.serviceEnded);
    exclusion.shutdownEnded = exclusion.hardwareIdle = exclusion.serviceEnded = nullptr;
    plat::DeleteCriticalSection(&exclusion.gateLock);
}

void EnterInterruptExclusion(DeviceContext* ctx) {
    plat::PassPausePoint(plat::PausePoint::EnteringInterruptExclusion);
    InterruptExclusion& exclusion = ctx->exclusion;
    LockScope gate(&exclusion.gateLock);
    WaitWithGateHeld(exclusion, exclusion.shutdownEnded, [&] { return exclusion.shutdownActive == 0; });
    ++exclusion.clientsInside;
    // From here no service starts; one that is running finishes first.
    DisableCardInterrupt(ctx);
    WaitWithGateHeld(exclusion, exclusion.serviceEnded, [&] { return exclusion.serviceRunning == 0; });
}

void LeaveInterruptExclusion(DeviceContext* ctx) {
    InterruptExclusion& exclusion = ctx->exclusion;
    LockScope gate(&exclusion.gateLock);
    if (exclusion.clientsInside == 0) return;  // a leave without its enter changes nothing
    if (--exclusion.clientsInside != 0) return;
    if (exclusion.shutdownActive != 0) {
        plat::SetEvent(exclusion.hardwareIdle);
    } else {
        // The card's interrupt is level-triggered: what it held back while
        // the clients worked is delivered now.
        EnableCardInterrupt(ctx);
    }
}

bool BeginInterruptService(DeviceContext* ctx) {
    InterruptExclusion& exclusion = ctx->exclusion;
    LockScope gate(&exclusion.gateLock);
    if (exclusion.serviceRunning != 0) return false;
    if (exclusion.clientsInside != 0 || exclusion.shutdownActive != 0) {
        // Keeps the card quiet until the last client leaves.
        DisableCardInterrupt(ctx);
        return false;
    }
    exclusion.serviceRunning = 1;
    return true;
}

void EndInterruptService(DeviceContext* ctx) {
    InterruptExclusion& exclusion = ctx->exclusion;
    LockScope gate(&exclusion.gateLock);
    exclusion.serviceRunning = 0;
    if (exclusion.clientsInside == 0 && exclusion.shutdownActive == 0) {
        EnableCardInterrupt(ctx);
        return;
    }
    // A client came in (or close began) while the service ran: the card stays
    // quiet, even when a reset inside the service enabled it at its end.
    DisableCardInterrupt(ctx);
    if (exclusion.clientsInside != 0) {
        plat::SetEvent(exclusion.serviceEnded);
    } else {
        plat::SetEvent(exclusion.hardwareIdle);
    }
}

void BeginHardwareShutdown(DeviceContext* ctx) {
    InterruptExclusion& exclusion = ctx->exclusion;
    LockScope gate(&exclusion.gateLock);
    WaitWithGateHeld(exclusion, exclusion.shutdownEnded, [&] { return exclusion.shutdownActive == 0; });
    exclusion.shutdownActive = 1;
    DisableCardInterrupt(ctx);
    WaitWithGateHeld(exclusion, exclusion.hardwareIdle,
                     [&] { return exclusion.clientsInside == 0 && exclusion.serviceRunning == 0; });
}

void EndHardwareShutdown(DeviceContext* ctx) {
    InterruptExclusion& exclusion = ctx->exclusion;
    LockScope gate(&exclusion.gateLock);
    exclusion.shutdownActive = 0;
    plat::SetEvent(exclusion.shutdownEnded);
}
