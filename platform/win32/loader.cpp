// Libraries: the in-process modules of the test seam first
// (platform/common/in_process_modules.cpp), then the platform's loader.
// LoadLibraryW runs a library's DllMain with DLL_PROCESS_ATTACH at its first
// load and fails (ERROR_DLL_INIT_FAILED) when that refuses; GetProcAddress
// binds by name and answers null with ERROR_PROC_NOT_FOUND for a missing
// function.
#include <cstring>
#include <string>

#include "platform/common/backend_common.h"
#include "platform/win32/win32_api.h"

namespace plat {

using namespace win32backend;

// An in-process module's handle is the address of a byte of its own: no
// image base and no kernel handle of the process has it.
uintptr_t common::NewModuleHandleValue() { return reinterpret_cast<uintptr_t>(new char); }

Handle LoadLibrary(const WChar* fileName) {
    Handle module = nullptr;
    if (fileName != nullptr && common::LoadInProcessModule(fileName, &module)) return module;
    return Layer(::LoadLibraryW(Wide(fileName)));
}

void* GetProcAddress(Handle module, const WChar* procName) {
    void* address = nullptr;
    if (procName != nullptr && common::InProcessProcAddress(module, procName, &address)) return address;
    // The desktop's loader takes the narrow name (an ordinal passes as is).
    std::string name;
    const char* nativeName = reinterpret_cast<const char*>(procName);
    if (reinterpret_cast<uintptr_t>(procName) >= 0x10000u) {
        if (!common::NarrowProcName(procName, &name)) {
            ::SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
        nativeName = name.c_str();
    }
    const FARPROC function = ::GetProcAddress(static_cast<HMODULE>(module), nativeName);
    // A function address travels as void*, as the platform's own bound
    // entries do; the caller converts it back to the function's type.
    static_assert(sizeof(address) == sizeof(function), "code and data pointers have one size");
    std::memcpy(&address, &function, sizeof(address));
    return address;
}

BOOL FreeLibrary(Handle module) {
    BOOL result = FALSE;
    if (common::FreeInProcessModule(module, &result)) return result;
    return ::FreeLibrary(static_cast<HMODULE>(module));
}

}  // namespace plat
