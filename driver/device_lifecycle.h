// Creation and destruction of the device context, which the shell does at
// KVZ_Init and KVZ_Deinit.
#pragma once

struct DeviceContext;

// Creation and destruction of the record and what it owns. Creation gives
// null when any allocation, event or ring fails, with everything made so far
// released again.
DeviceContext* CreateDeviceContext();
// Deregisters the Card Services client first (no callback afterwards), then
// wakes the threads still blocked on the events, closes them and frees
// everything the record owns. A null context is ignored. The device must
// not be open (KVZ_Deinit closes it first).
void DestroyDeviceContext(DeviceContext* ctx);
