// KVZ_IOControl: the driver's control entry point. Every request runs with
// controlLock held (a comm-event waiter lets go of it while it waits); the
// vendor codes are served here, every other code by SerialIOControl.
#include "btcard/stream_interface.h"
#include "device/device_context.h"
#include "platform/constants.h"
#include "serial/caller_buffer.h"
#include "serial/control_request.h"
#include "serial/serial_ioctl.h"
#include "serial/vendor_ioctl.h"
#include "support/lock_scope.h"

extern "C" plat::BOOL KVZ_IOControl(uintptr_t open, uint32_t code, uint8_t* inBuffer, uint32_t inLength,
                                    uint8_t* outBuffer, uint32_t outLength, uint32_t* bytesReturned) {
    DeviceContext* ctx = reinterpret_cast<DeviceContext*>(open);
    if (!WriteBytesReturned(bytesReturned, 0)) return plat::kFalse;
    if (ctx == nullptr) return plat::kFalse;

    const ControlRequest request{ctx, code, inBuffer, inLength, outBuffer, outLength, bytesReturned};
    LockScope lock(&ctx->controlLock);
    // Caller buffers are reached only through the guarded copy; anything
    // raised all the same ends the request with FALSE, and the scopes give
    // back every lock the request took.
    try {
        if (IsVendorControlCode(code)) return VendorIOControl(request);
        return SerialIOControl(ctx, code, inBuffer, inLength, outBuffer, outLength, bytesReturned);
    } catch (...) {
        return plat::kFalse;
    }
}
