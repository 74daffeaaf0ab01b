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

namespace {

// One request under the exception guard, and its answer.
struct GuardedRequest {
    const ControlRequest& request;
    uint8_t* inBuffer;  // the caller's, as the standard codes take it
    plat::BOOL result;  // FALSE unless the request returned
};

void ServeRequest(void* argument) {
    auto* guarded = static_cast<GuardedRequest*>(argument);
    const ControlRequest& r = guarded->request;
    guarded->result = IsVendorControlCode(r.code) ? VendorIOControl(r)
                                                  : SerialIOControl(r.ctx, r.code, guarded->inBuffer, r.inLength,
                                                                    r.outBuffer, r.outLength, r.bytesReturned);
}

}  // namespace

extern "C" plat::BOOL KVZ_IOControl(uintptr_t open, uint32_t code, uint8_t* inBuffer, uint32_t inLength,
                                    uint8_t* outBuffer, uint32_t outLength, uint32_t* bytesReturned) {
    DeviceContext* ctx = reinterpret_cast<DeviceContext*>(open);
    if (!WriteBytesReturned(bytesReturned, 0)) return plat::kFalse;
    if (ctx == nullptr) return plat::kFalse;

    const ControlRequest request{ctx, code, inBuffer, inLength, outBuffer, outLength, bytesReturned};
    LockScope lock(&ctx->controlLock);
    // Caller buffers are reached only through the guarded copy; anything
    // raised all the same ends the request with FALSE. controlLock, taken
    // outside the guard, is given back either way.
    GuardedRequest guarded{request, inBuffer, plat::kFalse};
    plat::GuardedCall(&ServeRequest, &guarded, nullptr);
    return guarded.result;
}
