// Every loss a benchmark saw, explained: the overruns the card model kept
// since a moment, counted by whom they are laid to, each with where the
// driver's time went.
#pragma once

#include <cstdint>
#include <string>

#include "bench/bench_report.h"
#include "sim/card.h"

namespace bench {

// The wall time now, microseconds since 1970 UTC, as the overrun records keep it.
uint64_t WallMicrosecondsNow();

// Adds "<prefix>overruns laid to <cause>" (overruns and bytes) for each
// cause seen since `sinceMicroseconds`, the card's stop-level holds, and a
// note per overrun (the first ten).
void AddOverrunBreakdown(Figures& figures, const std::string& prefix, const sim::Card& card,
                         uint64_t sinceMicroseconds);

}  // namespace bench
