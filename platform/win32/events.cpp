// Events and waits: straight to the platform's calls. Set, reset and pulse
// on manual- and auto-reset events are the kernel's own, which the
// conformance suite compares with the host backend's copy.
#include "platform/common/backend_common.h"
#include "platform/win32/win32_api.h"

namespace plat {

using namespace win32backend;

Handle CreateEvent(BOOL manualReset, BOOL initialState, const WChar* name) {
    if (common::InjectFault(common::FaultKind::CreateEvent)) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return Layer(::CreateEventW(nullptr, manualReset, initialState, Wide(name)));
}

BOOL SetEvent(Handle event) { return ::SetEvent(Native(event)); }

BOOL ResetEvent(Handle event) { return ::ResetEvent(Native(event)); }

BOOL PulseEvent(Handle event) { return ::PulseEvent(Native(event)); }

BOOL CloseHandle(Handle object) { return ::CloseHandle(Native(object)); }

uint32_t WaitForSingleObject(Handle object, uint32_t milliseconds) {
    return ::WaitForSingleObject(Native(object), milliseconds);
}

uint32_t MsgWaitForMultipleObjectsEx(uint32_t count, const Handle* handles, uint32_t milliseconds,
                                     uint32_t wakeMask, uint32_t flags) {
    // The device knows MWMO_INPUTAVAILABLE only; the desktop's MWMO_WAITALL
    // and MWMO_ALERTABLE are refused, as the host backend refuses them.
    if ((flags & ~static_cast<uint32_t>(MWMO_INPUTAVAILABLE)) != 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Handle and HANDLE are the same pointer type, so the array passes as is.
    return ::MsgWaitForMultipleObjectsEx(count, reinterpret_cast<const HANDLE*>(handles), milliseconds, wakeMask,
                                         flags);
}

}  // namespace plat
