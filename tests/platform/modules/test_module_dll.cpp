// PLATTEST_MODULE.DLL: the library of the loader cases under Win32 (see
// ../platform_test_module.h). Refuses its attach while the environment
// variable PLATTEST_REFUSE_ATTACH is 1.
#include <windows.h>

namespace {
int gAttaches = 0;  // written only under the loader lock
}

extern "C" {

__declspec(dllexport) int Answer() { return 42; }

__declspec(dllexport) int AttachCount() { return gAttaches; }

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    wchar_t setting[4] = {};
    if (GetEnvironmentVariableW(L"PLATTEST_REFUSE_ATTACH", setting, 4) == 1 && setting[0] == L'1') return FALSE;
    ++gAttaches;
    return TRUE;
}

}  // extern "C"
