// Opening and closing the device: the card's resources from Card Services,
// the card reset, the interrupt hook and the state of an open period.
#include <new>

#include "btcard/stream_interface.h"
#include "device/device_context.h"
#include "driver/card_services_client.h"
#include "driver/registry_config.h"
#include "engine/activity_led.h"
#include "engine/card_reset.h"
#include "engine/comm_events.h"
#include "engine/interrupt_exclusion.h"
#include "engine/interrupt_service.h"
#include "engine/open_period.h"
#include "engine/register_map.h"
#include "engine/register_window.h"
#include "engine/transmit_engine.h"
#include "platform/constants.h"
#include "platform/platform.h"
#include "support/ring_buffer.h"
#include "support/timer_service.h"

namespace {

// Window record values: attributes 5, access speed 8.
constexpr uint16_t kWindowAttributes = 5;
constexpr uint8_t kWindowAccessSpeed = 8;
// Configuration record values: memory and I/O at 5.0 V, the configuration
// option register alone, set to 0x20.
constexpr uint16_t kConfigAttributes = 2;
constexpr uint8_t kInterfaceMemoryAndIo = 2;
constexpr uint8_t kVccTenthsOfVolt = 50;
constexpr uint8_t kRegistersConfigOption = 1;
constexpr uint8_t kConfigOptionValue = 0x20;

// What an open has obtained so far, so that a failure gives back exactly that.
struct OpenProgress {
    bool windowRequested = false;
    bool ringsLocked = false;  // receiveLock and sendLock held, inside the exclusion
    bool interruptHooked = false;
};

// The reset empties both rings and the open period starts them afresh: a
// reader, a writer or the removal path of an earlier session stays out.
void LockRingsAndEnterExclusion(DeviceContext* ctx, OpenProgress& progress) {
    plat::EnterCriticalSection(&ctx->receiveLock);
    plat::EnterCriticalSection(&ctx->sendLock);
    EnterInterruptExclusion(ctx);
    progress.ringsLocked = true;
}

// Leaving the exclusion enables the card interrupt.
void LeaveExclusionAndUnlockRings(DeviceContext* ctx, OpenProgress& progress) {
    progress.ringsLocked = false;
    LeaveInterruptExclusion(ctx);
    plat::LeaveCriticalSection(&ctx->sendLock);
    plat::LeaveCriticalSection(&ctx->receiveLock);
}

void DeleteTimerService(DeviceContext* ctx) {
    TimerService* timers = ctx->timerService;
    // The destructor stops the timer thread; only then is the field cleared,
    // so that a last OnTimer still finds the service it runs on.
    delete timers;
    ctx->timerService = nullptr;
    // A thread terminated inside its LED write leaves the registers held.
    ForgetTimerThread(ctx);
}

// Gives back the card's resources. The timer thread (the activity LED
// writes AUX_CTRL) is stopped before the window goes, and no register access
// can run through the window once `registers` is null.
void ReleaseCardResources(DeviceContext* ctx, bool interruptHooked) {
    if (interruptHooked) cardServices.CardReleaseIRQ(ctx->clientHandle, ctx->socket);
    DeleteTimerService(ctx);
    cardServices.CardReleaseConfiguration(ctx->clientHandle, ctx->socket);
    SetRegisterWindow(ctx, nullptr);
    cardServices.CardReleaseWindow(ctx->windowHandle);
    ctx->windowHandle = nullptr;
}

void FailOpen(DeviceContext* ctx, OpenProgress& progress) {
    if (progress.ringsLocked) {
        LeaveExclusionAndUnlockRings(ctx, progress);
        DisableCardInterrupt(ctx);
    }
    if (progress.windowRequested) {
        ReleaseCardResources(ctx, progress.interruptHooked);
    } else {
        DeleteTimerService(ctx);
    }
}

void StartTimers(void* timers) { static_cast<TimerService*>(timers)->Start(); }

// Starts the timer thread. A thread that does not come up leaves the
// service in place without one: the device works, the LED does not blink.
// Any other exception is raised again, for the open's guard.
void StartTimerService(TimerService* timers) {
    uint32_t code = 0;
    if (!plat::GuardedCall(&StartTimers, timers, &code) && code != TimerService::kThreadNotStarted) {
        plat::RaiseException(code, 0, 0, nullptr);
    }
}

plat::CARD_WINDOW_PARMS WindowRecord(const DeviceContext* ctx) {
    plat::CARD_WINDOW_PARMS window{};
    window.hSocket = ctx->socket;
    window.fAttributes = kWindowAttributes;
    window.uWindowSize = kWindowSize;
    window.fAccessSpeed = kWindowAccessSpeed;
    return window;
}

plat::CARD_CONFIG_INFO ConfigurationRecord(const DeviceContext* ctx) {
    plat::CARD_CONFIG_INFO config{};
    config.hSocket = ctx->socket;
    config.fAttributes = kConfigAttributes;
    config.fInterfaceType = kInterfaceMemoryAndIo;
    config.uVcc = kVccTenthsOfVolt;
    config.fRegisters = kRegistersConfigOption;
    config.uConfigReg = kConfigOptionValue;
    return config;
}

// OpenCard runs under an exception guard (a bound Card Services function
// may raise): `progress` tells the failure path what to give back, since a
// raise leaves OpenCard's frame without running anything of it.
struct OpenAttempt {
    DeviceContext* ctx;
    OpenProgress progress;
    uintptr_t opened;  // set only when OpenCard returned
};

uintptr_t OpenCard(DeviceContext* ctx, OpenProgress& progress) {
    TimerService* timers = new (std::nothrow) TimerService(ctx->timerClient);
    if (timers == nullptr) return 0;
    ctx->timerService = timers;
    StartTimerService(timers);

    plat::CARD_WINDOW_PARMS window = WindowRecord(ctx);
    ctx->windowHandle = cardServices.CardRequestWindow(ctx->clientHandle, &window);
    if (ctx->windowHandle == nullptr) {
        FailOpen(ctx, progress);
        return 0;
    }
    progress.windowRequested = true;

    auto* mapped = static_cast<volatile uint8_t*>(
        cardServices.CardMapWindow(ctx->windowHandle, ioAddress.load(), kWindowSize, nullptr));
    SetRegisterWindow(ctx, mapped);
    plat::CARD_CONFIG_INFO config = ConfigurationRecord(ctx);
    if (mapped == nullptr || cardServices.CardRequestConfiguration(ctx->clientHandle, &config) != plat::CERR_SUCCESS) {
        FailOpen(ctx, progress);
        return 0;
    }

    ctx->hwIdentifier = ReadRegister(ctx, AUX_CTRL) & AUX_CARD_TYPE_MASK;
    if (ctx->hwIdentifier != kEricssonCard && ctx->hwIdentifier != kTervaloCard) {
        FailOpen(ctx, progress);
        return 0;
    }
    SetHasLedTwo(ctx, 0);

    LockRingsAndEnterExclusion(ctx, progress);
    ResetCard(ctx);
    // The card stays quiet until the driver's state is ready.
    DisableCardInterrupt(ctx);
    if (cardServices.CardRequestIRQ(ctx->clientHandle, ctx->socket, &CardInterruptService,
                                    reinterpret_cast<uintptr_t>(ctx)) != plat::CERR_SUCCESS) {
        FailOpen(ctx, progress);
        return 0;
    }
    progress.interruptHooked = true;
    StartOpenPeriod(ctx);
    // The first read or wait on mask gets what the card delivers from now on.
    LeaveExclusionAndUnlockRings(ctx, progress);
    return reinterpret_cast<uintptr_t>(ctx);
}

void RunOpenAttempt(void* argument) {
    auto* attempt = static_cast<OpenAttempt*>(argument);
    attempt->opened = OpenCard(attempt->ctx, attempt->progress);
}

}  // namespace

extern "C" uintptr_t KVZ_Open(uintptr_t device, uint32_t /*accessCode*/, uint32_t /*shareMode*/) {
    auto* ctx = reinterpret_cast<DeviceContext*>(device);
    if (ctx == nullptr) return 0;
    // The device is open, or another open is under way: that open owns the
    // timer service, the window and the configuration, so this one leaves.
    if (ctx->openClaimed.exchange(1) != 0) return 0;
    if (ctx->cardPresent == 0) {
        ctx->openClaimed = 0;
        return 0;
    }
    plat::PassPausePoint(plat::PausePoint::OpenAdmitted);
    OpenAttempt attempt{ctx, OpenProgress{}, 0};
    if (!plat::GuardedCall(&RunOpenAttempt, &attempt, nullptr)) {
        ctx->isOpen = 0;
        ctx->notifyRemoval = 0;
        FailOpen(ctx, attempt.progress);
    }
    if (attempt.opened == 0) ctx->openClaimed = 0;
    return attempt.opened;
}

extern "C" plat::BOOL KVZ_Close(uintptr_t open) {
    auto* ctx = reinterpret_cast<DeviceContext*>(open);
    if (ctx == nullptr) return plat::kTrue;

    BeginHardwareShutdown(ctx);
    ctx->isOpen = 0;
    ctx->notifyRemoval = 0;
    AbortPendingWrite(ctx);
    if (HasRegisterWindow(ctx)) {
        SetLineControl(ctx, LINE_CLOSED);
        OSKRALedOneCtrl(ctx, 0);
    }
    // The hook goes before the configuration; Card Services waits out a call
    // of the service that is in flight.
    cardServices.CardReleaseIRQ(ctx->clientHandle, ctx->socket);
    ReleaseCardResources(ctx, false);
    EndHardwareShutdown(ctx);

    // Every thread still blocked in the driver returns now; none of them
    // touches the window (the accessors see no window). The writer was woken
    // by AbortPendingWrite.
    plat::SetEvent(ctx->readDataEvent);
    ReleaseCommEventWaiters(ctx);
    ctx->openClaimed = 0;
    return plat::kTrue;
}
