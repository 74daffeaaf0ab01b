// The driver's side of the PC Card Services boundary: the sixteen functions
// bound by name at attach, the client callback, the card status test and the
// removal notice.
#pragma once

#include <cstdint>

#include "engine/removal_notice.h"
#include "platform/cardservices.h"
#include "platform/types.h"

struct DeviceContext;

// Bound once, when the library is attached to a process, and never changed
// afterwards; shared by every device of the process.
struct CardServicesBindings {
    plat::Handle pcmciaLibrary;
    plat::Handle ceddkLibrary;
    plat::PFN_CardRegisterClient CardRegisterClient;
    plat::PFN_CardDeregisterClient CardDeregisterClient;
    plat::PFN_CardGetFirstTuple CardGetFirstTuple;
    plat::PFN_CardGetNextTuple CardGetNextTuple;
    plat::PFN_CardGetTupleData CardGetTupleData;
    plat::PFN_CardGetParsedTuple CardGetParsedTuple;
    plat::PFN_CardRequestWindow CardRequestWindow;
    plat::PFN_CardReleaseWindow CardReleaseWindow;
    plat::PFN_CardMapWindow CardMapWindow;
    plat::PFN_CardRequestConfiguration CardRequestConfiguration;
    plat::PFN_CardReleaseConfiguration CardReleaseConfiguration;
    plat::PFN_CardRequestIRQ CardRequestIRQ;
    plat::PFN_CardReleaseIRQ CardReleaseIRQ;
    plat::PFN_CardGetStatus CardGetStatus;
    // Bound so that the library loads only where the platform has them; the
    // card is reached through the mapped window instead.
    plat::PFN_WRITE_PORT_UCHAR WRITE_PORT_UCHAR;
    plat::PFN_READ_PORT_UCHAR READ_PORT_UCHAR;
};

extern CardServicesBindings cardServices;

// Loads "PCMCIA.DLL" and "CEDDK.DLL" and binds the sixteen functions. FALSE
// when a library or any function is missing: the driver library then
// refuses to load.
plat::BOOL BindCardServices();

// The client callback registered by KVZ_Init; the client data is the device
// context. Runs on the Card Services callback thread.
plat::STATUS CardEventCallback(plat::CARD_EVENT eventCode, plat::CARD_SOCKET_HANDLE socket,
                               plat::CARD_EVENT_PARMS* parms);

// 1 when Card Services reports a card in the socket; a failing status call
// counts as no card.
uint32_t IsCardPresent(plat::CARD_SOCKET_HANDLE socket);

// While the device is open: posts the 80-byte removal notice for the receive
// queue (engine/removal_notice.h) and wakes the reader, without waiting for
// any lock. Always 1.
uint32_t PostRemovalNotice(DeviceContext* ctx);
