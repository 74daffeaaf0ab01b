#include "bench/standalone_device.h"

#include "driver/device_context.h"
#include "engine/activity_led.h"
#include "engine/comm_events.h"
#include "engine/interrupt_exclusion.h"
#include "engine/register_map.h"
#include "engine/register_window.h"
#include "platform/platform.h"
#include "support/ring_buffer.h"
#include "support/timer_service.h"

namespace bench {

PlainWindow::PlainWindow() {
    for (uint32_t i = 0; i < 64; ++i) bytes_[i] = 0;
}

StandaloneDevice::StandaloneDevice(volatile uint8_t* registers, uint32_t cardType)
    : StandaloneDevice(registers, cardType, Options{}) {}

StandaloneDevice::StandaloneDevice(volatile uint8_t* registers, uint32_t cardType, const Options& options)
    : registers_(registers), cardType_(cardType) {
    ctx_ = CreateDeviceContext();
    if (ctx_ == nullptr) return;
    ctx_->cardPresent = 1;
    ctx_->timerService = new TimerService(ctx_->timerClient);
    if (options.timerThread) ctx_->timerService->Start();
    SetRegisterWindow(ctx_, registers_);
    SetHasLedTwo(ctx_, 0);
    Restart();
}

StandaloneDevice::~StandaloneDevice() {
    if (ctx_ == nullptr) return;
    BeginHardwareShutdown(ctx_);
    ctx_->isOpen = 0;
    delete ctx_->timerService;
    ctx_->timerService = nullptr;
    SetRegisterWindow(ctx_, nullptr);
    EndHardwareShutdown(ctx_);
    DestroyDeviceContext(ctx_);
}

void StandaloneDevice::Restart() {
    DeviceContext* ctx = ctx_;
    {
        InterruptExclusionScope inside(ctx);
        ctx->hwIdentifier = cardType_;
        ctx->currentBaud = cardType_ == kEricssonCard ? 57600u : 115200u;
        ctx->nextRxSlot = 0;
        ctx->nextTxSlot = 0;
        ctx->txSlotBusy[0] = ctx->txSlotBusy[1] = 0;
        ctx->awaitingSync = 0;
        ctx->baudSwitchPhase = 0;
        plat::ResetEvent(ctx->baudSwitchEvent);
        ctx->pendingWriteLength = 0;
        ctx->pendingWriteDone = 0;
        ctx->pendingWriteAborted = 0;
        ctx->pendingWritePurged = 0;
        ctx->receiveBuffer->clear();
        ctx->sendBuffer->clear();
        ctx->hwOverrunCount = 0;
        ctx->bytesDropped = 0;
        ctx->flowStopCount = 0;
        ctx->rtsHeldOff = 0;
        ctx->rxFlowStopped = 0;
        ctx->readWanted = 0;
        ctx->lastReceiveTick = plat::GetTickCount();
        ctx->receiveSerial = 0;
        ctx->resetTick = plat::GetTickCount();
        ctx->settled = 1;
        ctx->isOpen = 1;
        ctx->notifyRemoval = 1;
        SetOpenPeriodDefaults(ctx);
        SetAuxControl(ctx, 0x2E);
        // Interrupt enable set, RTS on, rate code 0: what the reset leaves.
        SetLineControl(ctx, 0x28);
        OSKRALedOneCtrl(ctx, 1);
    }
}

}  // namespace bench
