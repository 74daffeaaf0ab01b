// Libraries: the platform's loader. LoadLibraryW runs a library's DllMain
// with DLL_PROCESS_ATTACH at its first load and fails (ERROR_DLL_INIT_FAILED)
// when that refuses; GetProcAddress binds by name and answers null with
// ERROR_PROC_NOT_FOUND for a missing function.
#include <cstring>

#include "platform/win32/win32_api.h"

namespace plat {

using namespace win32backend;

Handle LoadLibrary(const WChar* fileName) { return Layer(::LoadLibraryW(Wide(fileName))); }

void* GetProcAddress(Handle module, const char* procName) {
    const FARPROC function = ::GetProcAddress(static_cast<HMODULE>(module), procName);
    // A function address travels as void*, as the platform's own bound
    // entries do; the caller converts it back to the function's type.
    void* address = nullptr;
    static_assert(sizeof(address) == sizeof(function), "code and data pointers have one size");
    std::memcpy(&address, &function, sizeof(address));
    return address;
}

BOOL FreeLibrary(Handle module) { return ::FreeLibrary(static_cast<HMODULE>(module)); }

}  // namespace plat
