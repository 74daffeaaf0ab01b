// The client's side of RTS, shared by the standard and the vendor codes.
//
// RTS is the card's receive flow-control line. The receive engine stops the
// far side when receiveBuffer is nearly full (rxFlowStopped); the client may
// hold it off as well (rtsHeldOff). The line is asserted only when neither
// holds it off.
#pragma once

#include <cstdint>

struct DeviceContext;

// Ends the client's hold; asserts RTS unless the receive engine holds the
// far side off, in which case the next read's ResumeReceiveFlow asserts it.
void ReleaseClientRtsHold(DeviceContext* ctx);

// Holds the far side off for the client; `rtsValue` goes to SetRtsLine
// (any value but 1 stops the far side).
void HoldClientRts(DeviceContext* ctx, uint32_t rtsValue);
