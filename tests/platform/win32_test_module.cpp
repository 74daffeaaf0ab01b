// The loader cases' library under Win32: PLATTEST_MODULE.DLL, built from
// modules/test_module_dll.cpp into the test program's folder, where
// LoadLibrary finds it. Its attach reads whether to refuse from the
// environment, which the test program and the library share.
#include <cstdlib>

#include "platform_test_module.h"
#include "platform_test_support.h"

namespace platform_test {

std::u16string TestModuleName() { return Wide("PLATTEST_MODULE.DLL"); }

void SetTestModuleRefusesAttach(bool refuse) {
    // The C runtime's copy of the environment is written through to the
    // process's, which the library's GetEnvironmentVariableW reads.
    _putenv_s("PLATTEST_REFUSE_ATTACH", refuse ? "1" : "");
}

}  // namespace platform_test
