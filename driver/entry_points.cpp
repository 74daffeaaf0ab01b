// The stream entry points of the device's life (init, deinit) and the ones
// that do nothing, and the COM_ twins of all ten, each calling its KVZ_
// entry with the same arguments.
#include "btcard/stream_interface.h"
#include "device/device_context.h"
#include "driver/card_services_client.h"
#include "driver/device_lifecycle.h"
#include "driver/registry_config.h"
#include "platform/constants.h"

namespace {

// An I/O client that wants insertion events for cards in shared and in
// exclusive use; card-detect events.
constexpr uint16_t kClientAttributes = plat::CLIENT_ATTR_IO_DRIVER | plat::CLIENT_ATTR_NOTIFY_SHARED |
                                       plat::CLIENT_ATTR_NOTIFY_EXCLUSIVE;

}  // namespace

extern "C" {

uintptr_t KVZ_Init(const plat::WChar* activeKeyPath) {
    ReadGlobalConfig();
    DeviceContext* ctx = CreateDeviceContext();
    if (ctx == nullptr) return 0;
    if (ReadActiveKey(activeKeyPath, ctx) == 0) {
        DestroyDeviceContext(ctx);
        return 0;
    }
    plat::CLIENT_REGISTER_PARMS registration{};
    registration.fAttributes = kClientAttributes;
    registration.fEventMask = plat::EVENT_MASK_CARD_DETECT;
    registration.uClientData = reinterpret_cast<uintptr_t>(ctx);
    // A card already in the socket is reported by an insertion event, which
    // sets cardPresent.
    ctx->clientHandle = cardServices.CardRegisterClient(&CardEventCallback, &registration);
    if (ctx->clientHandle == nullptr) {
        DestroyDeviceContext(ctx);
        return 0;
    }
    return reinterpret_cast<uintptr_t>(ctx);
}

plat::BOOL KVZ_Deinit(uintptr_t device) {
    auto* ctx = reinterpret_cast<DeviceContext*>(device);
    if (ctx == nullptr || ctx->clientHandle == nullptr) return plat::kTrue;
    // The window and the interrupt hook go with the close.
    if (ctx->isOpen != 0) KVZ_Close(device);
    DestroyDeviceContext(ctx);
    return plat::kTrue;
}

uint32_t KVZ_Seek(uintptr_t /*open*/, int32_t /*amount*/, uint32_t /*type*/) { return 0; }

void KVZ_PowerUp(uintptr_t /*device*/) {}

void KVZ_PowerDown(uintptr_t /*device*/) {}

uintptr_t COM_Init(const plat::WChar* activeKeyPath) { return KVZ_Init(activeKeyPath); }

plat::BOOL COM_Deinit(uintptr_t device) { return KVZ_Deinit(device); }

uintptr_t COM_Open(uintptr_t device, uint32_t accessCode, uint32_t shareMode) {
    return KVZ_Open(device, accessCode, shareMode);
}

plat::BOOL COM_Close(uintptr_t open) { return KVZ_Close(open); }

uint32_t COM_Read(uintptr_t open, void* buffer, uint32_t count) { return KVZ_Read(open, buffer, count); }

uint32_t COM_Write(uintptr_t open, const void* buffer, uint32_t count) { return KVZ_Write(open, buffer, count); }

uint32_t COM_Seek(uintptr_t open, int32_t amount, uint32_t type) { return KVZ_Seek(open, amount, type); }

plat::BOOL COM_IOControl(uintptr_t open, uint32_t code, uint8_t* inBuffer, uint32_t inLength, uint8_t* outBuffer,
                         uint32_t outLength, uint32_t* bytesReturned) {
    return KVZ_IOControl(open, code, inBuffer, inLength, outBuffer, outLength, bytesReturned);
}

void COM_PowerUp(uintptr_t device) { KVZ_PowerUp(device); }

void COM_PowerDown(uintptr_t device) { KVZ_PowerDown(device); }

}  // extern "C"
