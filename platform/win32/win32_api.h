// Internals shared by the files of the Win32 backend: the platform's own
// header, brought in after platform/platform.h, with the function-name macros
// it defines for the calls this backend implements taken away again, and the
// conversions between the layer's types and the platform's.
//
// Never include platform/constants.h next to this file: windows.h defines the
// same names (INFINITE, WAIT_TIMEOUT, PM_REMOVE, ...) as macros. Values the
// two must agree on are checked here with literal numbers.
#pragma once

#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// The layer's names are functions in namespace plat; the ANSI/wide macros of
// windows.h would rename them.
#undef CreateEvent
#undef PeekMessage
#undef PostThreadMessage
#undef DispatchMessage
#undef RegOpenKeyEx
#undef RegQueryValueEx
#undef RegCreateKeyEx
#undef RegSetValueEx
#undef RegDeleteKey
#undef LoadLibrary
#undef OutputDebugString

#include <cstring>
#include <cwchar>

namespace plat {
namespace win32backend {

static_assert(sizeof(wchar_t) == sizeof(WChar), "the platform's wide text is UTF-16");
static_assert(sizeof(BOOL) == sizeof(::BOOL), "BOOL is 32-bit on both sides");
static_assert(sizeof(Handle) == sizeof(HANDLE), "handles are pointers");
static_assert(sizeof(DWORD) == sizeof(uint32_t), "DWORD is 32-bit");

// The values the driver uses through platform/constants.h, as the platform
// defines them.
static_assert(INFINITE == 0xFFFFFFFFu && WAIT_OBJECT_0 == 0 && WAIT_TIMEOUT == 0x102 && WAIT_FAILED == 0xFFFFFFFFu,
              "wait results");
static_assert(QS_POSTMESSAGE == 0x0008 && QS_SENDMESSAGE == 0x0040 && WM_QUIT == 0x0012 && WM_USER == 0x0400 &&
                  PM_NOREMOVE == 0 && PM_REMOVE == 1,
              "message queue values");
static_assert(LPTR == 0x0040 && LMEM_ZEROINIT == 0x0040, "local allocation flags");
static_assert(ERROR_MORE_DATA == 234 && ERROR_FILE_NOT_FOUND == 2 && ERROR_INVALID_PARAMETER == 87 &&
                  ERROR_PROC_NOT_FOUND == 127 && ERROR_MOD_NOT_FOUND == 126 && ERROR_INVALID_THREAD_ID == 1444,
              "error codes");
static_assert(DLL_PROCESS_ATTACH == 1 && DLL_PROCESS_DETACH == 0, "attach reasons");

// Wide text: the layer's UTF-16 code units are the platform's wchar_t.
inline const wchar_t* Wide(const WChar* text) { return reinterpret_cast<const wchar_t*>(text); }

inline HANDLE Native(Handle handle) { return static_cast<HANDLE>(handle); }
inline Handle Layer(HANDLE handle) { return static_cast<Handle>(handle); }

// A registry key of the layer as the platform's HKEY. The layer spells the
// predefined keys as the 32-bit device does (HKEY_LOCAL_MACHINE is
// 0x80000002); a 64-bit Win32 sign-extends them, so they are widened here.
inline HKEY NativeKey(HKey key) {
    const auto value = reinterpret_cast<uintptr_t>(key);
    if (value >= 0x80000000u && value <= 0x800000FFu) {
        return reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(static_cast<uint32_t>(value))));
    }
    return reinterpret_cast<HKEY>(key);
}

inline HKey LayerKey(HKEY key) { return reinterpret_cast<HKey>(key); }

}  // namespace win32backend
}  // namespace plat
