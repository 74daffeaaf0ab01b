// Basic types that cross the boundary between the driver and the platform.
//
// The driver core (driver/, engine/, serial/, support/) sees the operating
// system only through platform/. The names follow the platform's own calls so
// that a Win32/CE backend is a thin pass-through; the host backend
// (platform/host/) gives the same semantics on POSIX.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

using BOOL = int32_t;

// Wide text of the platform: UTF-16 code units (wchar_t on the platform).
using WChar = char16_t;

// A kernel object (event, thread) or module handle. Null is "no handle".
using Handle = void*;

// A registry key handle.
using HKey = void*;

// The most alignment a record of the driver's in heap memory may ask for
// (the device context in a LocalAlloc block; the rings, the timer service
// and their records from new): a pointer's, 4 bytes on the device. The driver
// relies on no more from the platform's allocators, and its ARMv4 build has
// no doubleword access that would need more; a record with a 64-bit field
// asks for 8 on ARM and fails the checks that name this value.
constexpr size_t kHeapRecordAlignment = alignof(void*);

// A critical section lives inside the record that uses it (the device
// context embeds three). The backend keeps its own object in this storage;
// it needs no allocation, so initialisation cannot fail. Each backend checks
// that its object fits the size and the alignment (the platform's
// CRITICAL_SECTION is 20 bytes and 4-aligned on the device).
struct CriticalSection {
    alignas(kHeapRecordAlignment) unsigned char opaque[64];
};
static_assert(alignof(CriticalSection) <= kHeapRecordAlignment, "a critical section fits a heap record");

// Thread entry: the argument given at creation; the result is the exit code.
using ThreadProc = uint32_t (*)(void* argument);

// One message of a thread's message queue.
struct Msg {
    Handle hwnd;
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
    uint32_t time;
};

// A library's attach entry: module handle, reason (DLL_PROCESS_ATTACH, ...),
// reserved. Returns FALSE from process attach to refuse the load.
using DllMainProc = BOOL (*)(Handle module, uint32_t reason, void* reserved);

// One exported function of an in-process module (host backend).
struct ExportEntry {
    const char* name;
    void* function;
};

// A structured exception as raised by RaiseException. Both backends carry it
// as a C++ exception of this type; the driver sees it only through
// GuardedCall, while the card model and the tests, built with C++
// exceptions, may also catch it with `catch (const plat::StructuredException& e)`.
struct StructuredException {
    uint32_t code;
    uint32_t flags;
};

}  // namespace plat
