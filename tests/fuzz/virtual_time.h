// Virtual time for the fuzz targets.
//
// The card reset sleeps 320 ms, the first write after it waits out 1500 ms,
// the Tervalo line-rate latch 100 ms, and a line-rate switch whose answer
// never comes waits a second: real sleeps would bring a fuzzer down to a few
// executions per second. The fuzz programs are linked with the platform's
// Sleep and WaitForSingleObject wrapped (-Wl,--wrap): a sleep returns at once
// and moves the tick count on by its length, and a wait with a time-out
// waits for real only a short slice and, when nothing came in it, moves the
// tick count on by the rest and times out. Every path still runs exactly as
// it does on the device; only the idle wall-clock time is skipped, and the
// tick count shows the driver the time it expects to have passed.
//
// An endless wait (INFINITE) on an event that nobody sets within a slice is
// ended by setting the event, as a mask change or a close would; waits on
// threads stay endless.
#pragma once

#include <cstdint>

namespace fuzz {

// How long a wait looks at its object for real before its time-out is
// taken as passed: a fiftieth of the time-out, at most this many
// microseconds. A wait of the platform's own granularity (a millisecond)
// would cost more than all the rest of an input.
constexpr int64_t kRealLookMaxUs = 500;
// An endless wait then waits this long for real before its event is set.
constexpr uint32_t kRealWaitSliceMs = 2;

// For a harness with no thread but its own behind the driver (no card
// model, no timer thread): nothing can arrive while a wait waits, so every
// wait ends at once, as its time-out or as an endless wait ended by its
// event, without the real looks.
void NothingArrivesWhileWaiting();

// Counters, for the harness's report.
uint64_t VirtualSleeps();
uint64_t CompressedWaits();

}  // namespace fuzz
