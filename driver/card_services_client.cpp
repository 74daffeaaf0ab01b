// The Card Services client: binding, card events and the removal notice.
#include "driver/card_services_client.h"

#include <cstring>

#include "device/device_context.h"
#include "engine/comm_events.h"
#include "platform/constants.h"
#include "platform/platform.h"

CardServicesBindings cardServices = {};

namespace {

template <typename Function>
bool Bind(plat::Handle library, const plat::WChar* name, Function* slot) {
    void* address = plat::GetProcAddress(library, name);
    *slot = reinterpret_cast<Function>(address);
    return address != nullptr;
}

DeviceContext* ContextOf(const plat::CARD_EVENT_PARMS* parms) {
    if (parms == nullptr) return nullptr;
    // The client data may sit unaligned in the record.
    uintptr_t data = 0;
    std::memcpy(&data, reinterpret_cast<const unsigned char*>(parms) + offsetof(plat::CARD_EVENT_PARMS, uClientData),
                sizeof data);
    return reinterpret_cast<DeviceContext*>(data);
}

// The callback waits for nothing: a settle wait under sendLock, a reset
// inside the service (receiveLock and the exclusion) or a close can last
// seconds. The notice is posted and enters receiveBuffer at the next look at
// the queue (engine/removal_notice.h); the reader is woken at once. On a
// real loss of the card the waiting write ends too (no send-empty indication
// will come for it): the loss is counted, and the writer and the refill see
// it against the count the write was admitted with.
void PutRemovalNotice(DeviceContext* ctx, bool cardLost) {
    if (cardLost) {
        ctx->cardLosses.fetch_add(1);
        plat::SetEvent(ctx->writeDoneEvent);
    }
    if (ctx->notifyRemoval == 0) return;
    ctx->removalNoticesPosted.fetch_add(1);
    plat::SetEvent(ctx->readDataEvent);
}

void OnCardRemoval(DeviceContext* ctx) {
    if (IsCardPresent(ctx->socket) != 0) {
        // The removal concerned something else.
        ctx->cardPresent = 1;
        return;
    }
    ctx->cardPresent = 0;
    PutRemovalNotice(ctx, true);
    RaiseRemovalEvents(ctx);
}

}  // namespace

plat::BOOL BindCardServices() {
    CardServicesBindings& cs = cardServices;
    cs.pcmciaLibrary = plat::LoadLibrary(u"PCMCIA.DLL");
    cs.ceddkLibrary = plat::LoadLibrary(u"CEDDK.DLL");
    if (cs.pcmciaLibrary == nullptr) return plat::kFalse;

    const plat::Handle pcmcia = cs.pcmciaLibrary;
    // Every lookup is made before any result is looked at.
    bool bound = true;
    bound &= Bind(pcmcia, u"CardRegisterClient", &cs.CardRegisterClient);
    bound &= Bind(pcmcia, u"CardDeregisterClient", &cs.CardDeregisterClient);
    bound &= Bind(pcmcia, u"CardGetFirstTuple", &cs.CardGetFirstTuple);
    bound &= Bind(pcmcia, u"CardGetNextTuple", &cs.CardGetNextTuple);
    bound &= Bind(pcmcia, u"CardGetTupleData", &cs.CardGetTupleData);
    bound &= Bind(pcmcia, u"CardGetParsedTuple", &cs.CardGetParsedTuple);
    bound &= Bind(pcmcia, u"CardRequestWindow", &cs.CardRequestWindow);
    bound &= Bind(pcmcia, u"CardReleaseWindow", &cs.CardReleaseWindow);
    bound &= Bind(pcmcia, u"CardMapWindow", &cs.CardMapWindow);
    bound &= Bind(pcmcia, u"CardRequestConfiguration", &cs.CardRequestConfiguration);
    bound &= Bind(pcmcia, u"CardReleaseConfiguration", &cs.CardReleaseConfiguration);
    bound &= Bind(pcmcia, u"CardRequestIRQ", &cs.CardRequestIRQ);
    bound &= Bind(pcmcia, u"CardReleaseIRQ", &cs.CardReleaseIRQ);
    bound &= Bind(pcmcia, u"CardGetStatus", &cs.CardGetStatus);
    if (!bound) return plat::kFalse;

    if (cs.ceddkLibrary == nullptr) return plat::kFalse;
    if (!Bind(cs.ceddkLibrary, u"WRITE_PORT_UCHAR", &cs.WRITE_PORT_UCHAR)) return plat::kFalse;
    if (!Bind(cs.ceddkLibrary, u"READ_PORT_UCHAR", &cs.READ_PORT_UCHAR)) return plat::kFalse;
    return plat::kTrue;
}

plat::STATUS CardEventCallback(plat::CARD_EVENT eventCode, plat::CARD_SOCKET_HANDLE /*socket*/,
                               plat::CARD_EVENT_PARMS* parms) {
    DeviceContext* ctx = ContextOf(parms);
    if (ctx == nullptr) return plat::CERR_SUCCESS;
    switch (eventCode) {
        case plat::CE_CARD_REMOVAL:
            OnCardRemoval(ctx);
            break;
        case plat::CE_PM_RESUME:
            PutRemovalNotice(ctx, false);
            break;
        case plat::CE_EXCLUSIVE_REQUEST:
            return plat::CERR_IN_USE;
        case plat::CE_CARD_INSERTION:
            ctx->cardPresent = IsCardPresent(ctx->socket);
            break;
        default:
            break;
    }
    return plat::CERR_SUCCESS;
}

uint32_t IsCardPresent(plat::CARD_SOCKET_HANDLE socket) {
    if (cardServices.CardGetStatus == nullptr) return 0;
    plat::CARD_STATUS status{};
    status.hSocket = socket;
    if (cardServices.CardGetStatus(&status) != plat::CERR_SUCCESS) return 0;
    return (status.fCardState & plat::EVENT_MASK_CARD_DETECT) != 0 ? 1 : 0;
}

uint32_t PostRemovalNotice(DeviceContext* ctx) {
    PutRemovalNotice(ctx, false);
    return 1;
}
