#include "serial/read_timeouts.h"

#include "platform/constants.h"

namespace {

ReadWaitPlan ReturnAtOnce() { return ReadWaitPlan{true, 0, false, 0, plat::INFINITE}; }

}  // namespace

ReadWaitPlan PlanReadWait(const ReadTimeouts& timeouts, uint32_t count, uint32_t queued) {
    const bool intervalOff = timeouts.interval == plat::MAXDWORD;

    if (intervalOff && timeouts.multiplier == 0 && timeouts.constant == 0) return ReturnAtOnce();

    if (intervalOff && timeouts.multiplier == plat::MAXDWORD) {
        if (queued > 0 || timeouts.constant == 0) return ReturnAtOnce();
        return ReadWaitPlan{false, 1, true, timeouts.constant, plat::INFINITE};
    }

    const uint32_t total = count * timeouts.multiplier + timeouts.constant;
    const uint32_t interval = intervalOff ? plat::INFINITE : timeouts.interval;
    if (total == 0) {
        // Both totals 0: bytes already queued are taken at once; with none
        // the read has no total limit and only the interval ends it.
        if (queued > 0) return ReturnAtOnce();
        return ReadWaitPlan{false, count, false, 0, interval};
    }
    return ReadWaitPlan{false, count, true, total, interval};
}
