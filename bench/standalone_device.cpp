#include "bench/standalone_device.h"

#include "device/device_context.h"
#include "driver/device_lifecycle.h"
#include "engine/activity_led.h"
#include "engine/card_reset.h"
#include "engine/comm_events.h"
#include "engine/interrupt_exclusion.h"
#include "engine/open_period.h"
#include "engine/register_map.h"
#include "engine/register_window.h"
#include "engine/transmit_engine.h"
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
    InterruptExclusionScope inside(ctx);
    // What the card reset leaves behind, without its pulse and latch waits:
    // the engine state, the default rate, no pending write, and a card that
    // has settled and needs no resynchronisation.
    ctx->hwIdentifier = cardType_;
    RestartEngineState(ctx);
    ctx->currentBaud = CardDefaultRate(cardType_);
    ClearPendingWrite(ctx);
    ctx->readWanted = 0;
    ctx->awaitingSync = 0;
    ctx->resetTick = plat::GetTickCount();
    ctx->settled = 1;
    SetAuxControl(ctx, 0x2E);
    // Interrupt enable set, RTS on, rate code 0: what the reset leaves.
    SetLineControl(ctx, 0x28);
    StartOpenPeriod(ctx);
}

}  // namespace bench
