// The register window and the shadows of its write-only control registers.
//
// Every access goes through the platform's single-byte register calls
// holding shadowLock, which client threads and the interrupt service take.
// The timer thread (the activity LED) changes AUX_CTRL only, holding the
// register gate alone, and never waits for it; so a change of AUX_CTRL (or
// of what the LED routine reads) holds shadowLock and then the gate, which
// makes each such change and its register write one step against the
// timer's. Close sets `registers` to null holding both before the window
// goes, so no access runs through a window it is releasing.
//
// Every other access holds shadowLock alone: the timer thread runs at an
// ordinary priority and may be preempted holding the gate, and a service
// that waited for it there yielded its turns and then slept a whole tick
// while the card's receive buffers (half a millisecond at 921600) ran out.
//
// The timer thread holds no lock, because close may terminate it anywhere
// (after 5000 ms without quitting) and a critical section it owned would stay
// owned for good. It asks for its LED change in ledTwoRequest and takes the
// gate only when it is free; when a client holds it, that client makes the
// change before it lets go. A gate the timer thread held when it ended is
// given back by close once the thread is gone (ForgetTimerThread).
#include "engine/register_window.h"

#include "device/device_context.h"
#include "engine/register_map.h"
#include "platform/platform.h"
#include "support/debug_print.h"
#include "support/lock_scope.h"

namespace {

constexpr uint32_t kGateFree = 0;
constexpr uint32_t kGateClient = 1;  // held under shadowLock
constexpr uint32_t kGateTimer = 2;   // held by the timer thread
constexpr uint32_t kNoRequest = 0;
constexpr uint32_t kLedTwoOff = 1;
constexpr uint32_t kLedTwoOn = 2;
// Turns of the gate's wait spent yielding before it sleeps: the timer thread
// holds the gate for one shadow change and one store, unless it was
// preempted there.
constexpr uint32_t kGateYields = 16;

bool TakeGate(DeviceContext* ctx, uint32_t holder) {
    uint32_t expected = kGateFree;
    return ctx->registerGate.compare_exchange(expected, holder);
}

void LedTwoLocked(DeviceContext* ctx, uint32_t on);

// Holding the gate: the LED change the timer thread asked for, if any.
void ApplyLedTwoRequest(DeviceContext* ctx) {
    const uint32_t request = ctx->ledTwoRequest.exchange(kNoRequest);
    if (request != kNoRequest) LedTwoLocked(ctx, request == kLedTwoOn ? 1 : 0);
}

// Lets go of the gate. A request made while it was held is carried out
// first by whoever takes the gate next: this holder, or the timer thread
// once it sees the gate free.
void GiveGateBack(DeviceContext* ctx, uint32_t holder) {
    for (;;) {
        ctx->registerGate.store(kGateFree);
        if (ctx->ledTwoRequest.load() == kNoRequest) return;
        if (!TakeGate(ctx, holder)) return;  // the taker carries it out
        ApplyLedTwoRequest(ctx);
    }
}

// shadowLock, for the life of a scope: what an access that changes nothing
// the timer thread shares holds.
class WindowScope {
public:
    explicit WindowScope(DeviceContext* ctx) : lock_(&ctx->shadowLock) {}
    WindowScope(const WindowScope&) = delete;
    WindowScope& operator=(const WindowScope&) = delete;

private:
    LockScope lock_;
};

// shadowLock and then the gate, for the life of a scope: what a change of
// AUX_CTRL, of what the LED routine reads, or of the window holds.
class ShadowScope {
public:
    explicit ShadowScope(DeviceContext* ctx) : ctx_(ctx), lock_(&ctx->shadowLock) {
        for (uint32_t turn = 0; !TakeGate(ctx_, kGateClient); ++turn) plat::Sleep(turn < kGateYields ? 0 : 1);
    }
    ~ShadowScope() { GiveGateBack(ctx_, kGateClient); }
    ShadowScope(const ShadowScope&) = delete;
    ShadowScope& operator=(const ShadowScope&) = delete;

private:
    DeviceContext* ctx_;
    LockScope lock_;
};

// With shadowLock held (and the gate, for AUX_CTRL).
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

uint8_t ReplaceBits(uint8_t value, uint8_t clear, uint8_t set) { return static_cast<uint8_t>((value & ~clear) | set); }

void LedOneLocked(DeviceContext* ctx, uint32_t on) {
    ctx->auxShadow = ReplaceBits(ctx->auxShadow, AUX_LED_ONE, on != 0 ? AUX_LED_ONE : 0);
    ctx->auxShadow = static_cast<uint8_t>(ctx->auxShadow | AUX_LED_ONE_COMPANION);
    WriteLocked(ctx, AUX_CTRL, ctx->auxShadow);
}

void LedTwoLocked(DeviceContext* ctx, uint32_t on) {
    if (ctx->hasLedTwo == 0) {
        // Without a second LED the blink shows as LED one going dark.
        LedOneLocked(ctx, on != 0 ? 0 : 1);
        return;
    }
    ctx->auxShadow = ReplaceBits(ctx->auxShadow, AUX_LED_TWO, on != 0 ? AUX_LED_TWO : 0);
    ctx->auxShadow = static_cast<uint8_t>(ctx->auxShadow | AUX_LED_TWO_COMPANION);
    WriteLocked(ctx, AUX_CTRL, ctx->auxShadow);
}

}  // namespace

uint8_t ReadRegister(DeviceContext* ctx, uint32_t offset) {
    WindowScope lock(ctx);
    volatile uint8_t* registers = ctx->registers;
    if (registers == nullptr || offset >= kWindowSize) return 0xFF;
    return plat::ReadRegisterUchar(registers + offset);
}

void WriteRegister(DeviceContext* ctx, uint32_t offset, uint8_t value) {
    if (offset == AUX_CTRL) {
        ShadowScope lock(ctx);
        WriteLocked(ctx, offset, value);
        return;
    }
    WindowScope lock(ctx);
    WriteLocked(ctx, offset, value);
}

void ReadRegisterBlock(DeviceContext* ctx, uint32_t offset, uint8_t* destination, uint32_t count) {
    WindowScope lock(ctx);
    volatile uint8_t* registers = ctx->registers;
    const uint32_t inside = InWindow(registers, offset, count);
    if (inside > 0) plat::ReadRegisterBufferUchar(registers + offset, destination, inside);
    for (uint32_t i = inside; i < count; ++i) destination[i] = 0xFF;
}

void WriteRegisterBlock(DeviceContext* ctx, uint32_t offset, const uint8_t* source, uint32_t count) {
    const auto write = [&] {
        volatile uint8_t* registers = ctx->registers;
        const uint32_t inside = InWindow(registers, offset, count);
        if (inside > 0) plat::WriteRegisterBufferUchar(registers + offset, source, inside);
    };
    if (offset <= AUX_CTRL && AUX_CTRL - offset < count) {
        ShadowScope lock(ctx);
        write();
        return;
    }
    WindowScope lock(ctx);
    write();
}

uint8_t ChangeLineControl(DeviceContext* ctx, uint8_t clear, uint8_t set) {
    WindowScope lock(ctx);
    ctx->controlShadow = ReplaceBits(ctx->controlShadow, clear, set);
    WriteLocked(ctx, LINE_CTRL, ctx->controlShadow);
    return ctx->controlShadow;
}

uint8_t SetLineControl(DeviceContext* ctx, uint8_t value) { return ChangeLineControl(ctx, 0xFF, value); }

uint8_t ChangeAuxControl(DeviceContext* ctx, uint8_t clear, uint8_t set) {
    ShadowScope lock(ctx);
    ctx->auxShadow = ReplaceBits(ctx->auxShadow, clear, set);
    WriteLocked(ctx, AUX_CTRL, ctx->auxShadow);
    return ctx->auxShadow;
}

uint8_t SetAuxControl(DeviceContext* ctx, uint8_t value) { return ChangeAuxControl(ctx, 0xFF, value); }

void ChangeLineControlShadow(DeviceContext* ctx, uint8_t clear, uint8_t set) {
    WindowScope lock(ctx);
    ctx->controlShadow = ReplaceBits(ctx->controlShadow, clear, set);
}

void PrepareShadowsAfterReset(DeviceContext* ctx) {
    ShadowScope lock(ctx);
    ctx->ledThreeShadow = 0;
    ctx->auxShadow = static_cast<uint8_t>(ctx->auxShadow | AUX_RTS_STOP_LEVEL);
}

void SetRegisterWindow(DeviceContext* ctx, volatile uint8_t* registers) {
    ShadowScope lock(ctx);
    ctx->registers = registers;
}

bool HasRegisterWindow(DeviceContext* ctx) {
    WindowScope lock(ctx);
    return ctx->registers != nullptr;
}

void SetHasLedTwo(DeviceContext* ctx, uint32_t present) {
    ShadowScope lock(ctx);
    ctx->hasLedTwo = present;
}

void EnableCardInterrupt(DeviceContext* ctx) { ChangeLineControl(ctx, 0, LINE_INTERRUPT_ENABLE); }

void DisableCardInterrupt(DeviceContext* ctx) { ChangeLineControl(ctx, LINE_INTERRUPT_ENABLE, 0); }

void SetRtsLine(DeviceContext* ctx, uint32_t value) {
    if ((value & 0xFFFFu) == 1) {
        ChangeLineControl(ctx, LINE_RTS_OFF, 0);
    } else {
        ChangeLineControl(ctx, 0, LINE_RTS_OFF);
    }
}

void AckInterruptStatus(DeviceContext* ctx, uint8_t bits) { WriteRegister(ctx, INT_STATUS, bits); }

void ReleaseReceiveBuffers(DeviceContext* ctx) { WriteRegister(ctx, BUF_CTRL, BUF_CTRL_RELEASE_BOTH); }

void OSKRALedOneCtrl(DeviceContext* ctx, uint32_t on) {
    ShadowScope lock(ctx);
    LedOneLocked(ctx, on);
}

void OSKRALedTwoCtrl(DeviceContext* ctx, uint32_t on) {
    ShadowScope lock(ctx);
    LedTwoLocked(ctx, on);
}

void RequestLedTwo(DeviceContext* ctx, uint32_t on) {
    ctx->ledTwoRequest.store(on != 0 ? kLedTwoOn : kLedTwoOff);
    if (!TakeGate(ctx, kGateTimer)) return;  // the holder carries it out
    ApplyLedTwoRequest(ctx);
    GiveGateBack(ctx, kGateTimer);
}

void ForgetTimerThread(DeviceContext* ctx) {
    uint32_t expected = kGateTimer;
    ctx->registerGate.compare_exchange(expected, kGateFree);
}

void OSKRALedThreeCtrl(DeviceContext* ctx, uint32_t on, uint8_t value) {
    if (DebugOutputOn()) DebugPrint("OSKRALedThreeCtrl called");
    if (ctx->hwIdentifier != kTervaloCard) {
        if (DebugOutputOn()) DebugPrint("OSKRALedThreeCtrl called although this is not a tervalo card!");
        return;
    }
    ShadowScope lock(ctx);
    uint8_t shadow = ReplaceBits(ctx->ledThreeShadow, 0x80, on != 0 ? 0x80 : 0);
    shadow = ReplaceBits(shadow, 0x1F, static_cast<uint8_t>(value & 0x1F));
    ctx->ledThreeShadow = shadow;
    WriteLocked(ctx, LED3_CTRL, shadow);
}
