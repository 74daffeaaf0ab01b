// Guarded copies between a caller's buffer and the driver's own memory.
//
// The device guards these copies with a structured-exception handler; GCC
// has none (see exceptions_and_memory.cpp). Here the kernel does the access:
// ReadProcessMemory and WriteProcessMemory on the own process fail with an
// error code on a range that is not mapped, instead of faulting.
//
// Two rules of the layer need more than those calls:
//  - WriteProcessMemory makes a read-only code page writable for the copy
//    (it is how debuggers set breakpoints), where the device would fault, so
//    every page of a caller's destination is first checked to be committed
//    with a writable protection (VirtualQuery);
//  - a failed copy to a caller leaves the caller's buffer unchanged, so its
//    range is checked whole before a byte of it is written.
// A copy from a caller goes straight into the driver's memory, once, with
// nothing allocated; a refused one may have written part of it, which the
// driver never keeps. The kernel call still does the access, so a buffer
// unmapped by another thread between the check and the copy fails the copy
// rather than the process. A refused copy leaves the thread's last error as
// it was: the driver reports a bad caller buffer without an error code.
#include "platform/win32/win32_api.h"

namespace plat {
namespace {

bool RangeWraps(const void* start, size_t n) {
    return reinterpret_cast<uintptr_t>(start) + n < reinterpret_cast<uintptr_t>(start);
}

bool Readable(DWORD protect) {
    if ((protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return false;
    return (protect & (PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE |
                       PAGE_EXECUTE_WRITECOPY)) != 0;
}

bool Writable(DWORD protect) {
    if ((protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return false;
    return (protect & (PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
}

// Is every page of [start, start + n) committed with the access asked for?
bool RangeAccessible(const void* start, size_t n, bool forWriting) {
    auto address = reinterpret_cast<uintptr_t>(start);
    const uintptr_t end = address + n;
    while (address < end) {
        MEMORY_BASIC_INFORMATION info{};
        if (::VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info) != sizeof info) return false;
        if (info.State != MEM_COMMIT) return false;
        if (!(forWriting ? Writable(info.Protect) : Readable(info.Protect))) return false;
        const uintptr_t regionEnd = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
        if (regionEnd <= address) return false;
        address = regionEnd;
    }
    return true;
}

// Restores the calling thread's last error when the copy is done: the calls
// below set it on failure.
class LastErrorKept {
public:
    LastErrorKept() : saved_(::GetLastError()) {}
    ~LastErrorKept() { ::SetLastError(saved_); }
    LastErrorKept(const LastErrorKept&) = delete;
    LastErrorKept& operator=(const LastErrorKept&) = delete;

private:
    DWORD saved_;
};

}  // namespace

BOOL CopyFromCaller(void* destination, const void* callerSource, size_t n) {
    if (n == 0) return TRUE;
    if (destination == nullptr || callerSource == nullptr || RangeWraps(callerSource, n)) return FALSE;
    const LastErrorKept lastError;
    if (!RangeAccessible(callerSource, n, false)) return FALSE;
    SIZE_T copied = 0;
    return ::ReadProcessMemory(::GetCurrentProcess(), callerSource, destination, n, &copied) && copied == n;
}

BOOL CopyToCaller(void* callerDestination, const void* source, size_t n) {
    if (n == 0) return TRUE;
    if (callerDestination == nullptr || source == nullptr || RangeWraps(callerDestination, n)) return FALSE;
    const LastErrorKept lastError;
    if (!RangeAccessible(callerDestination, n, true)) return FALSE;
    SIZE_T copied = 0;
    if (!::WriteProcessMemory(::GetCurrentProcess(), callerDestination, source, n, &copied) || copied != n) {
        return FALSE;
    }
    return TRUE;
}

}  // namespace plat
