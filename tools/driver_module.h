// Registers the driver library with the host's in-process module loader under
// "BTCARD.DLL", the way the platform finds a driver DLL on disk, so that the
// device manager model loads it by name and runs its attach entry.
#pragma once

namespace tools {
void RegisterDriverModule();
}
