// The Card Services libraries of the Win32 build, "PCMCIA.DLL" and
// "CEDDK.DLL": real DLLs that export the platform's functions by their
// undecorated names, so that the driver library binds them with LoadLibrary
// and GetProcAddress as it does on the device. The card model behind them
// runs in the device manager program (sim/card_services.cpp); when it
// installs itself it hands each library its function table, and every
// exported function forwards to the installed one (or fails as a Card
// Services with no card world would, before installation and after).
//
// The register window: the model's windows are regions of the program's
// platform backend (plat::host::MapRegisterRegion). The driver library's
// backend sends a register access it has no region for to PCMCIA.DLL's
// BtcardRegisterWindowAccess (platform/win32.h), which forwards it to the
// function installed with the table: the program's backend.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

// The functions each library can export, in the order the driver binds them.
inline constexpr const char* kPcmciaFunctionNames[] = {
    "CardRegisterClient",
    "CardDeregisterClient",
    "CardGetFirstTuple",
    "CardGetNextTuple",
    "CardGetTupleData",
    "CardGetParsedTuple",
    "CardRequestWindow",
    "CardReleaseWindow",
    "CardMapWindow",
    "CardRequestConfiguration",
    "CardReleaseConfiguration",
    "CardRequestIRQ",
    "CardReleaseIRQ",
    "CardGetStatus",
};
inline constexpr const char* kCeddkFunctionNames[] = {"WRITE_PORT_UCHAR", "READ_PORT_UCHAR"};

// The export both libraries have besides the platform's functions.
#define BTCARD_INSTALL_CARD_SERVICES_EXPORT "BtcardInstallCardServices"

using RegisterAccessProc = plat::BOOL (*)(volatile uint8_t* address, plat::BOOL isWrite, uint8_t* value);

// Installs the card model's functions (by name; names the library does not
// know are ignored, functions it knows and the table lacks fail as when not
// installed) and the register access of the program's backend. A null table
// uninstalls. Returns FALSE when a name is not one of the library's.
using InstallCardServicesProc = plat::BOOL (*)(const plat::ExportEntry* functions, size_t count,
                                               RegisterAccessProc registerAccess);
