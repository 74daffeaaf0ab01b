// Creation and destruction of the device context and of what it owns.
#include "driver/device_lifecycle.h"

#include <new>

#include "device/device_context.h"
#include "driver/card_services_client.h"
#include "engine/activity_led.h"
#include "engine/comm_events.h"
#include "engine/interrupt_exclusion.h"
#include "engine/open_period.h"
#include "engine/transmit_engine.h"
#include "platform/constants.h"
#include "platform/platform.h"
#include "support/lock_scope.h"
#include "support/ring_buffer.h"
#include "support/timer_service.h"

namespace {

constexpr uint32_t kWriterLeaveMs = 250;
constexpr uint32_t kReaderLeaveMs = 250;
constexpr uint32_t kWaiterLeaveMs = 100;

// A ring whose storage could not be obtained counts as not created.
RingBuffer* NewRing(uint32_t size) {
    RingBuffer* ring = new (std::nothrow) RingBuffer(size);
    if (ring != nullptr && ring->free_space() < size) {
        delete ring;
        ring = nullptr;
    }
    return ring;
}

plat::Handle NewManualResetEvent() { return plat::CreateEvent(plat::kTrue, plat::kFalse, nullptr); }

void CloseEvent(plat::Handle* event) {
    if (*event != nullptr) plat::CloseHandle(*event);
    *event = nullptr;
}

// Everything the record owns, whichever part of it was made; then the record.
void ReleaseRecord(DeviceContext* ctx, bool locksReady, bool exclusionReady) {
    CloseEvent(&ctx->writeDoneEvent);
    CloseEvent(&ctx->readDataEvent);
    CloseEvent(&ctx->commEvent);
    CloseEvent(&ctx->baudSwitchEvent);
    delete ctx->sendBuffer;
    ctx->sendBuffer = nullptr;
    delete ctx->receiveBuffer;
    ctx->receiveBuffer = nullptr;
    delete[] ctx->pendingWriteBuffer;
    ctx->pendingWriteBuffer = nullptr;
    delete ctx->timerService;
    ctx->timerService = nullptr;
    delete ctx->timerClient;
    ctx->timerClient = nullptr;
    if (exclusionReady) DeleteInterruptExclusion(ctx);
    if (locksReady) {
        plat::DeleteCriticalSection(&ctx->controlLock);
        plat::DeleteCriticalSection(&ctx->receiveLock);
        plat::DeleteCriticalSection(&ctx->sendLock);
        plat::DeleteCriticalSection(&ctx->shadowLock);
        plat::DeleteCriticalSection(&ctx->eventLock);
    }
    ctx->~DeviceContext();
    plat::LocalFree(ctx);
}

// Waits up to `limitMs` for `stillInside` to turn false.
template <typename Condition>
void GiveTimeToLeave(uint32_t limitMs, Condition stillInside) {
    const uint32_t start = plat::GetTickCount();
    while (stillInside() && plat::GetTickCount() - start < limitMs) plat::Sleep(1);
}

bool WriterWaiting(DeviceContext* ctx) {
    LockScope lock(&ctx->sendLock);
    return ctx->pendingWriteLength != 0;
}

// Sets each event a blocked thread may wait on and gives that thread time to
// leave the driver before the handle is closed: a writer has left once the
// pending write is gone and sendLock is free, a reader once it wants nothing
// and receiveLock is free, a comm-event waiter once it has unregistered and
// controlLock is free.
void WakeAndCloseEvents(DeviceContext* ctx) {
    plat::SetEvent(ctx->writeDoneEvent);
    GiveTimeToLeave(kWriterLeaveMs, [&] { return WriterWaiting(ctx); });
    CloseEvent(&ctx->writeDoneEvent);

    plat::SetEvent(ctx->readDataEvent);
    GiveTimeToLeave(kReaderLeaveMs, [&] { return ctx->readWanted != 0; });
    { LockScope reader(&ctx->receiveLock); }
    CloseEvent(&ctx->readDataEvent);

    plat::SetEvent(ctx->commEvent);
    ReleaseCommEventWaiters(ctx, kWaiterLeaveMs);
    { LockScope control(&ctx->controlLock); }
    CloseEvent(&ctx->commEvent);

    plat::SetEvent(ctx->baudSwitchEvent);
    CloseEvent(&ctx->baudSwitchEvent);
}

}  // namespace

DeviceContext* CreateDeviceContext() {
    void* memory = plat::LocalAlloc(plat::LPTR, sizeof(DeviceContext));
    if (memory == nullptr) return nullptr;
    auto* ctx = new (memory) DeviceContext();

    ctx->socket = {0xFF, 0xFF};
    ctx->validityTag = kValidityTag;

    ctx->sendBuffer = NewRing(kSendRingSize);
    ctx->receiveBuffer = ctx->sendBuffer != nullptr ? NewRing(kReceiveRingSize) : nullptr;
    if (ctx->receiveBuffer == nullptr) {
        ReleaseRecord(ctx, false, false);
        return nullptr;
    }
    ClearPendingWrite(ctx);
    ctx->pendingWriteBuffer = new (std::nothrow) uint8_t[kPendingWriteSize]();
    ctx->timerClient = ctx->pendingWriteBuffer != nullptr ? new (std::nothrow) ActivityLedClient(ctx) : nullptr;
    if (ctx->timerClient == nullptr) {
        ReleaseRecord(ctx, false, false);
        return nullptr;
    }
    ctx->isOpen = 0;
    ctx->notifyRemoval = 0;
    ctx->commEvent = plat::CreateEvent(plat::kFalse, plat::kFalse, nullptr);
    if (ctx->commEvent == nullptr) {
        ReleaseRecord(ctx, false, false);
        return nullptr;
    }

    plat::InitializeCriticalSection(&ctx->controlLock);
    plat::InitializeCriticalSection(&ctx->receiveLock);
    plat::InitializeCriticalSection(&ctx->sendLock);
    plat::InitializeCriticalSection(&ctx->shadowLock);
    plat::InitializeCriticalSection(&ctx->eventLock);
    SetOpenPeriodDefaults(ctx);

    ctx->writeDoneEvent = NewManualResetEvent();
    ctx->readDataEvent = ctx->writeDoneEvent != nullptr ? NewManualResetEvent() : nullptr;
    ctx->baudSwitchEvent = ctx->readDataEvent != nullptr ? NewManualResetEvent() : nullptr;
    if (ctx->baudSwitchEvent == nullptr) {
        ReleaseRecord(ctx, true, false);
        return nullptr;
    }
    if (!InitInterruptExclusion(ctx)) {
        ReleaseRecord(ctx, true, false);
        return nullptr;
    }
    return ctx;
}

void DestroyDeviceContext(DeviceContext* ctx) {
    if (ctx == nullptr) return;
    // First: after the deregistration no callback can reach the record.
    if (ctx->clientHandle != nullptr) {
        if (cardServices.CardReleaseConfiguration != nullptr) {
            cardServices.CardReleaseConfiguration(ctx->clientHandle, ctx->socket);
        }
        if (cardServices.CardDeregisterClient != nullptr) cardServices.CardDeregisterClient(ctx->clientHandle);
        ctx->clientHandle = nullptr;
    }
    WakeAndCloseEvents(ctx);
    ReleaseRecord(ctx, true, true);
}
