// Hooks of the Win32 backend for a card model that runs in a Windows process
// (under Wine). The driver core never includes this file.
//
// The card model maps its register windows with plat::host::MapRegisterRegion
// (platform/host.h), which the Win32 backend implements too: the window is a
// reserved range of address space with no access, and ReadRegisterUchar and
// WriteRegisterUchar on an address inside it call the region's handlers.
//
// The model and the driver are separate libraries, each with its own copy of
// the backend, and the regions live in the model's copy. Since a window
// pointer comes from Card Services' CardMapWindow, the library that owns the
// windows is the process's "PCMCIA.DLL": a card model built as that library
// exports the function below (by this name, in its .def file), and the
// backend of every other module sends an access it has no region for there.
// A PCMCIA.DLL without the export (the platform's own) means plain volatile
// accesses, as on the device.
#pragma once

#include <cstdint>

#include "platform/types.h"

// The export's name and the module it is looked up in.
#define BTCARD_REGISTER_ACCESS_EXPORT "BtcardRegisterWindowAccess"
#define BTCARD_REGISTER_ACCESS_MODULE u"PCMCIA.DLL"

extern "C" {
// Serves one register access through this module's regions: a read stores
// the byte in *value, a write (isWrite nonzero) takes it from *value.
// Returns FALSE when no region of this module holds the address.
plat::BOOL BtcardRegisterWindowAccess(volatile uint8_t* address, plat::BOOL isWrite, uint8_t* value);
}
