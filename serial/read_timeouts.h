// How long a read may wait: the port's read time-outs applied to one read.
//
// ReadIntervalTimeout limits each wait and, once new bytes have arrived
// during the read, ends it when the line has been quiet for longer than the
// interval. The total (count x multiplier + constant, in wrapping 32-bit
// arithmetic) limits the whole read; no wait runs past it. MAXDWORD
// settings have the platform's meanings:
//   - interval MAXDWORD, both totals 0: return at once with what is queued;
//   - interval and multiplier MAXDWORD, a constant: return at once with
//     what is queued, else at the first byte that arrives, else with 0 bytes
//     when the constant has passed;
//   - any other interval of MAXDWORD: no interval rule, only the total.
#pragma once

#include <cstdint>

struct ReadTimeouts {
    uint32_t interval;    // ReadIntervalTimeout
    uint32_t multiplier;  // ReadTotalTimeoutMultiplier
    uint32_t constant;    // ReadTotalTimeoutConstant
};

struct ReadWaitPlan {
    bool returnAtOnce;  // take what is queued without waiting
    uint32_t wanted;    // readWanted: the count, or 1 to end at the first byte
    bool hasTotalLimit;
    uint32_t totalLimitMs;  // meaningful with hasTotalLimit
    uint32_t intervalMs;    // the longest single wait; INFINITE: no interval rule
};

// For a read of `count` bytes that finds `queued` (< count) bytes queued.
ReadWaitPlan PlanReadWait(const ReadTimeouts& timeouts, uint32_t count, uint32_t queued);
