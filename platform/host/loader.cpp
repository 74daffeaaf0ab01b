// Loading libraries and binding their functions by name.
//
// The host has no DLLs: every module is an in-process one, registered through
// the test seam (platform/common/in_process_modules.cpp has the loader's
// rules). A name that no module has is missing.
#include "platform/common/backend_common.h"
#include "platform/constants.h"
#include "platform/host/backend.h"
#include "platform/platform.h"

namespace plat {

// Module handles come from the backend's one handle counter, so a module
// handle never passes for an event or a thread.
uintptr_t common::NewModuleHandleValue() { return hostbackend::NewHandleValue(); }

Handle LoadLibrary(const WChar* fileName) {
    if (fileName == nullptr || *fileName == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Handle module = nullptr;
    if (common::LoadInProcessModule(fileName, &module)) return module;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

void* GetProcAddress(Handle module, const WChar* procName) {
    if (procName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* function = nullptr;
    if (common::InProcessProcAddress(module, procName, &function)) return function;
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

BOOL FreeLibrary(Handle module) {
    BOOL result = kFalse;
    if (common::FreeInProcessModule(module, &result)) return result;
    SetLastError(ERROR_INVALID_HANDLE);
    return kFalse;
}

}  // namespace plat
