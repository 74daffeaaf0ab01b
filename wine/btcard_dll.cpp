// BTCARD.DLL: the driver library as the device manager loads it. Its
// exports are the twenty stream entry points by their undecorated names
// (btcard.def); its attach entry binds Card Services, so that a platform
// whose PCMCIA.DLL or CEDDK.DLL lacks a function refuses to load it.
#include <windows.h>

#include "btcard/stream_interface.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    return DriverDllMain(static_cast<plat::Handle>(module), reason, reserved);
}
