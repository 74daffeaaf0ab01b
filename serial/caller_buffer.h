// The one way the control codes touch a caller's buffer.
//
// A caller's buffer may be unmapped or read-only. Every read and write of one
// goes through the platform's guarded copy, so a bad buffer gives false
// instead of a fault: the driver's record is left as it was (reads go
// through a copy of the caller's bytes) and the caller's buffer is either
// written whole or not at all. Callers make these copies while holding no
// lock but controlLock, so a refused copy never leaves a ring lock, the
// event lock or the interrupt exclusion behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/platform.h"

// Copies `n` bytes of the caller's buffer into driver memory; a refused copy
// may have written part of `destination`.
inline bool ReadCallerBytes(void* destination, const uint8_t* callerSource, size_t n) {
    return plat::CopyFromCaller(destination, callerSource, n) != 0;
}

// Copies `n` bytes of driver memory into the caller's buffer.
inline bool WriteCallerBytes(uint8_t* callerDestination, const void* source, size_t n) {
    return plat::CopyToCaller(callerDestination, source, n) != 0;
}

// The record is written only when the whole copy went through.
template <typename Record>
bool ReadCallerRecord(const uint8_t* callerSource, Record* record) {
    static_assert(std::is_trivially_copyable<Record>::value, "caller records are plain bytes");
    Record copy;
    if (!ReadCallerBytes(&copy, callerSource, sizeof copy)) return false;
    *record = copy;
    return true;
}

template <typename Record>
bool WriteCallerRecord(uint8_t* callerDestination, const Record& record) {
    static_assert(std::is_trivially_copyable<Record>::value, "caller records are plain bytes");
    return WriteCallerBytes(callerDestination, &record, sizeof record);
}

// The caller's bytes-returned count; a missing pointer is not an error.
inline bool WriteBytesReturned(uint32_t* bytesReturned, uint32_t count) {
    if (bytesReturned == nullptr) return true;
    return WriteCallerBytes(reinterpret_cast<uint8_t*>(bytesReturned), &count, sizeof count);
}

// Proves the first `n` bytes of the caller's buffer writable without changing
// them, for a request whose effect on the card cannot be undone once made
// (reading a status or buffer register): the caller's own bytes are read and
// written back.
inline bool ProbeCallerWritable(uint8_t* callerDestination, size_t n) {
    uint8_t scratch[64];
    for (size_t done = 0; done < n;) {
        const size_t chunk = n - done < sizeof scratch ? n - done : sizeof scratch;
        if (!ReadCallerBytes(scratch, callerDestination + done, chunk)) return false;
        if (!WriteCallerBytes(callerDestination + done, scratch, chunk)) return false;
        done += chunk;
    }
    return true;
}
