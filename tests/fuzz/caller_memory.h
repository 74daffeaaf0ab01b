// The caller's memory as the fuzz harnesses lay it out, and a watch on every
// access the driver makes to it.
//
// Each real buffer is placed so that its last byte is the last byte before
// an inaccessible guard page: a request that reads or writes past the bytes
// it was given reaches the guard. A copy through the platform's guarded
// copy then merely fails, so the programs are also linked with the
// platform's CopyFromCaller and CopyToCaller wrapped (-Wl,--wrap): while a
// request is under way, a copy that reaches outside the lengths the request
// was given stops the program (fuzz::Violation), also when the bytes there
// happen to be readable. A direct access past the bytes faults on the guard.
//
// Besides the real buffers: a page that is neither readable nor writable and
// one that is read-only, for the hostile pointers of a caller.
//
// A copy that lies wholly in a real buffer or the scratch page, which stay
// readable and writable, cannot fail: the wrapper makes it with a plain copy
// instead of the platform's guarded one (a system call or more per copy, a
// tenth of the control entry's time). Every other copy, one that touches a
// guard, the read-only or the unmapped page among them, goes to the
// platform.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

namespace fuzz {

class CallerMemory {
public:
    static constexpr size_t kMaxBuffer = 65536;  // the longest real buffer

    CallerMemory();
    // `length` bytes (at most kMaxBuffer) ending right before a guard page;
    // what was there before is not kept.
    uint8_t* Input(size_t length);
    uint8_t* Output(size_t length);
    // `length` bytes (at most a page) ending at the end of a read-only page.
    uint8_t* ReadOnly(size_t length);
    uint8_t* Unmapped() const { return unmapped_; }
    // A page for the requests a harness makes for itself (its records and
    // bytes-returned count), readable and writable for good.
    uint8_t* Scratch() const { return scratch_; }
    static constexpr size_t kScratchSize = 4096;

    // A control request the harness makes for itself: its input and output
    // records (at most kRecordSize bytes each) and its bytes-returned count
    // are copied through the scratch page, so none of its copies need the
    // platform's guarded one. Returns KVZ_IOControl's result.
    static constexpr uint32_t kRecordSize = 1024;
    plat::BOOL Control(uintptr_t open, uint32_t code, const void* in, uint32_t inLength, void* out = nullptr,
                       uint32_t outLength = 0) const;
    // A bytes-returned count of the scratch page's own for a fuzzed request.
    uint32_t* Returned() const;

    // kMaxBuffer bytes, byte i being i modulo 256: what the harnesses write.
    static const uint8_t* CountingBytes();

private:
    uint8_t* input_;     // kMaxBuffer bytes, then a guard page
    uint8_t* output_;    // the same
    uint8_t* readOnly_;  // a page
    uint8_t* unmapped_;  // a page
    uint8_t* scratch_;   // kScratchSize bytes
};

// One CallerMemory for the whole process, made at the first call, for a
// harness that keeps no memory of its own.
CallerMemory& ProcessCallerMemory();

// The caller memory a request may touch while it is under way: its input
// (read), its output (read and written: the driver proves it writable by
// reading and writing back) and its bytes-returned count. Outside a watch
// every copy is allowed.
class AccessWatch {
public:
    AccessWatch(const void* in, size_t inLength, const void* out, size_t outLength, const void* returned);
    ~AccessWatch();
    AccessWatch(const AccessWatch&) = delete;
    AccessWatch& operator=(const AccessWatch&) = delete;
};

}  // namespace fuzz
