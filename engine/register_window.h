// Register accessors, the shadow bytes of the write-only control registers,
// and the LEDs.
//
// LINE_CTRL, AUX_CTRL and LED3_CTRL are never read back: every change is made
// in the shadow byte and the whole byte is written, holding the register gate
// (client threads and the service under shadowLock), so that a change by a
// client thread, by the interrupt service and by the timer thread (the
// activity LED) never loses a bit of another. Every access goes
// through the mapped window; with no window (closed device) writes do nothing
// and reads give 0xFF.
#pragma once

#include <cstdint>

struct DeviceContext;

uint8_t ReadRegister(DeviceContext* ctx, uint32_t offset);
void WriteRegister(DeviceContext* ctx, uint32_t offset, uint8_t value);

// A run of single-byte accesses at ascending offsets, made exactly as the
// byte accessors make them but under one hold of shadowLock and through the
// platform's buffer accessors: a receive page or a send buffer costs one
// lock, not one per byte. Offsets past the window read 0xFF and are not
// written.
void ReadRegisterBlock(DeviceContext* ctx, uint32_t offset, uint8_t* destination, uint32_t count);
void WriteRegisterBlock(DeviceContext* ctx, uint32_t offset, const uint8_t* source, uint32_t count);

// Shadowed writes: the new shadow value is computed from the old one by
// clearing `clear` and setting `set`, stored and written, atomically against
// every other shadow change. Return the value written.
uint8_t ChangeLineControl(DeviceContext* ctx, uint8_t clear, uint8_t set);
uint8_t SetLineControl(DeviceContext* ctx, uint8_t value);  // whole byte
uint8_t ChangeAuxControl(DeviceContext* ctx, uint8_t clear, uint8_t set);
uint8_t SetAuxControl(DeviceContext* ctx, uint8_t value);  // whole byte

// Shadow changes that are not written yet: the next shadowed write of the
// register carries them. The card reset prepares AUX_CTRL and LED3_CTRL this
// way, and a refused Tervalo rate leaves its rate code in controlShadow.
void ChangeLineControlShadow(DeviceContext* ctx, uint8_t clear, uint8_t set);
void PrepareShadowsAfterReset(DeviceContext* ctx);  // ledThreeShadow 0, auxShadow bit 1 set

// The mapped window, replaced under shadowLock so that no access runs through
// a window being released (open maps it, close sets null).
void SetRegisterWindow(DeviceContext* ctx, volatile uint8_t* registers);
bool HasRegisterWindow(DeviceContext* ctx);
// hasLedTwo, read by the LED two routine on the timer thread.
void SetHasLedTwo(DeviceContext* ctx, uint32_t present);

// LINE_CTRL bit 6. Client paths use the interrupt exclusion
// (engine/interrupt_exclusion.h), which calls these.
void EnableCardInterrupt(DeviceContext* ctx);
void DisableCardInterrupt(DeviceContext* ctx);

// value 1: the far side may send (bit 2 cleared); any other value: it stops.
// Only the low 16 bits count.
void SetRtsLine(DeviceContext* ctx, uint32_t value);
void AckInterruptStatus(DeviceContext* ctx, uint8_t bits);
void ReleaseReceiveBuffers(DeviceContext* ctx);

void OSKRALedOneCtrl(DeviceContext* ctx, uint32_t on);
void OSKRALedTwoCtrl(DeviceContext* ctx, uint32_t on);
// The timer thread's way to LED two: takes no lock and never waits. The
// change is made at once when no other thread is at the registers, or else
// by that thread before it lets go of them.
void RequestLedTwo(DeviceContext* ctx, uint32_t on);
// Once the timer thread is gone (stopped, or terminated anywhere): the
// registers it may have held when it ended are free again.
void ForgetTimerThread(DeviceContext* ctx);
void OSKRALedThreeCtrl(DeviceContext* ctx, uint32_t on, uint8_t value);
