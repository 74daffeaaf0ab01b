// A library for the loader cases, provided the way each backend loads
// libraries: on the host an in-process module (host_test_module.cpp), under
// Win32 a real DLL built beside the test program (win32_test_module.cpp).
//
// The library exports "Answer" (int(), returns 42) and "AttachCount"
// (int(), the DLL_PROCESS_ATTACH calls it had since it was loaded), and no
// other function. Its attach refuses the load while refusal is switched on.
#pragma once

#include <string>

namespace platform_test {

// The library's file name, in capitals.
std::u16string TestModuleName();

// Makes the library's attach refuse (or accept) the loads that follow.
void SetTestModuleRefusesAttach(bool refuse);

}  // namespace platform_test
