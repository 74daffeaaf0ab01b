// The pending write as the purge sees it (serial/write.cpp owns it).
#pragma once

struct DeviceContext;

// A transmit abort or clear ends the waiting write: its writer returns the
// number of its bytes that entered sendBuffer. Called with sendLock held and
// inside the interrupt exclusion, before writeDoneEvent is set.
void EndPendingWriteByPurge(DeviceContext* ctx);
