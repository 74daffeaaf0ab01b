// The register window and the shadows of its write-only control registers.
//
// Every access goes through the platform's single-byte register calls under
// shadowLock. The lock makes each shadow change and its register write one
// step against every other (a client thread, the interrupt service and the
// timer thread all change LINE_CTRL or AUX_CTRL), and it keeps an access from
// running through a window that close is releasing: close sets `registers`
// to null under the same lock before the window goes.
#include "engine/register_window.h"

#include "device/device_context.h"
#include "engine/register_map.h"
#include "platform/platform.h"
#include "support/debug_print.h"
#include "support/lock_scope.h"

namespace {

// With shadowLock held.
void WriteLocked(DeviceContext* ctx, uint32_t offset, uint8_t value) {
    volatile uint8_t* registers = ctx->registers;
    if (registers == nullptr || offset >= kWindowSize) return;
    plat::WriteRegisterUchar(registers + offset, value);
}

// The part of a run that lies inside the window.
uint32_t InWindow(volatile uint8_t* registers, uint32_t offset, uint32_t count) {
    if (registers == nullptr || offset >= kWindowSize) return 0;
    return count < kWindowSize - offset ? count : kWindowSize - offset;
}

uint8_t ReplaceBits(uint8_t value, uint8_t clear, uint8_t set) {
    return static_cast<uint8_t>((value & ~clear) | set);
}

void LedOneLocked(DeviceContext* ctx, uint32_t on) {
    ctx->auxShadow = ReplaceBits(ctx->auxShadow, AUX_LED_ONE, on != 0 ? AUX_LED_ONE : 0);
    ctx->auxShadow = static_cast<uint8_t>(ctx->auxShadow | AUX_LED_ONE_COMPANION);
    WriteLocked(ctx, AUX_CTRL, ctx->auxShadow);
}

}  // namespace

uint8_t ReadRegister(DeviceContext* ctx, uint32_t offset) {
    LockScope lock(&ctx->shadowLock);
    volatile uint8_t* registers = ctx->registers;
    if (registers == nullptr || offset >= kWindowSize) return 0xFF;
    return plat::ReadRegisterUchar(registers + offset);
}

void WriteRegister(DeviceContext* ctx, uint32_t offset, uint8_t value) {
    LockScope lock(&ctx->shadowLock);
    WriteLocked(ctx, offset, value);
}

void ReadRegisterBlock(DeviceContext* ctx, uint32_t offset, uint8_t* destination, uint32_t count) {
    LockScope lock(&ctx->shadowLock);
    volatile uint8_t* registers = ctx->registers;
    const uint32_t inside = InWindow(registers, offset, count);
    if (inside > 0) plat::ReadRegisterBufferUchar(registers + offset, destination, inside);
    for (uint32_t i = inside; i < count; ++i) destination[i] = 0xFF;
}

void WriteRegisterBlock(DeviceContext* ctx, uint32_t offset, const uint8_t* source, uint32_t count) {
    LockScope lock(&ctx->shadowLock);
    volatile uint8_t* registers = ctx->registers;
    const uint32_t inside = InWindow(registers, offset, count);
    if (inside > 0) plat::WriteRegisterBufferUchar(registers + offset, source, inside);
}

uint8_t ChangeLineControl(DeviceContext* ctx, uint8_t clear, uint8_t set) {
    LockScope lock(&ctx->shadowLock);
    ctx->controlShadow = ReplaceBits(ctx->controlShadow, clear, set);
    WriteLocked(ctx, LINE_CTRL, ctx->controlShadow);
    return ctx->controlShadow;
}

uint8_t SetLineControl(DeviceContext* ctx, uint8_t value) {
    return ChangeLineControl(ctx, 0xFF, value);
}

uint8_t ChangeAuxControl(DeviceContext* ctx, uint8_t clear, uint8_t set) {
    LockScope lock(&ctx->shadowLock);
    ctx->auxShadow = ReplaceBits(ctx->auxShadow, clear, set);
    WriteLocked(ctx, AUX_CTRL, ctx->auxShadow);
    return ctx->auxShadow;
}

uint8_t SetAuxControl(DeviceContext* ctx, uint8_t value) {
    return ChangeAuxControl(ctx, 0xFF, value);
}

void ChangeLineControlShadow(DeviceContext* ctx, uint8_t clear, uint8_t set) {
    LockScope lock(&ctx->shadowLock);
    ctx->controlShadow = ReplaceBits(ctx->controlShadow, clear, set);
}

void PrepareShadowsAfterReset(DeviceContext* ctx) {
    LockScope lock(&ctx->shadowLock);
    ctx->ledThreeShadow = 0;
    ctx->auxShadow = static_cast<uint8_t>(ctx->auxShadow | AUX_RTS_STOP_LEVEL);
}

void SetRegisterWindow(DeviceContext* ctx, volatile uint8_t* registers) {
    LockScope lock(&ctx->shadowLock);
    ctx->registers = registers;
}

bool HasRegisterWindow(DeviceContext* ctx) {
    LockScope lock(&ctx->shadowLock);
    return ctx->registers != nullptr;
}

void SetHasLedTwo(DeviceContext* ctx, uint32_t present) {
    LockScope lock(&ctx->shadowLock);
    ctx->hasLedTwo = present;
}

void EnableCardInterrupt(DeviceContext* ctx) {
    ChangeLineControl(ctx, 0, LINE_INTERRUPT_ENABLE);
}

void DisableCardInterrupt(DeviceContext* ctx) {
    ChangeLineControl(ctx, LINE_INTERRUPT_ENABLE, 0);
}

void SetRtsLine(DeviceContext* ctx, uint32_t value) {
    if ((value & 0xFFFFu) == 1) {
        ChangeLineControl(ctx, LINE_RTS_OFF, 0);
    } else {
        ChangeLineControl(ctx, 0, LINE_RTS_OFF);
    }
}

void AckInterruptStatus(DeviceContext* ctx, uint8_t bits) {
    WriteRegister(ctx, INT_STATUS, bits);
}

void ReleaseReceiveBuffers(DeviceContext* ctx) {
    WriteRegister(ctx, BUF_CTRL, BUF_CTRL_RELEASE_BOTH);
}

void OSKRALedOneCtrl(DeviceContext* ctx, uint32_t on) {
    LockScope lock(&ctx->shadowLock);
    LedOneLocked(ctx, on);
}

void OSKRALedTwoCtrl(DeviceContext* ctx, uint32_t on) {
    LockScope lock(&ctx->shadowLock);
    if (ctx->hasLedTwo == 0) {
        // Without a second LED the blink shows as LED one going dark.
        LedOneLocked(ctx, on != 0 ? 0 : 1);
        return;
    }
    ctx->auxShadow = ReplaceBits(ctx->auxShadow, AUX_LED_TWO, on != 0 ? AUX_LED_TWO : 0);
    ctx->auxShadow = static_cast<uint8_t>(ctx->auxShadow | AUX_LED_TWO_COMPANION);
    WriteLocked(ctx, AUX_CTRL, ctx->auxShadow);
}

void OSKRALedThreeCtrl(DeviceContext* ctx, uint32_t on, uint8_t value) {
    if (DebugOutputOn()) DebugPrint("OSKRALedThreeCtrl called");
    if (ctx->hwIdentifier != kTervaloCard) {
        if (DebugOutputOn()) DebugPrint("OSKRALedThreeCtrl called although this is not a tervalo card!");
        return;
    }
    LockScope lock(&ctx->shadowLock);
    uint8_t shadow = ReplaceBits(ctx->ledThreeShadow, 0x80, on != 0 ? 0x80 : 0);
    shadow = ReplaceBits(shadow, 0x1F, static_cast<uint8_t>(value & 0x1F));
    ctx->ledThreeShadow = shadow;
    WriteLocked(ctx, LED3_CTRL, shadow);
}
