// The signals that end a btcard command: SIGINT, SIGTERM and SIGHUP, and,
// where asked for, SIGPIPE (standard output closed under the demo, as by
// `| head`). The handler only records the signal and wakes a poll; the
// command notices, closes the device, stops what it started and ends.
#pragma once

namespace btcard {

// Installs the handlers; false when the wake-up pipe cannot be had.
bool InstallStopSignals(bool pipeStops);
// Readable once a stop signal arrived.
int StopDescriptor();
// The signal that asked to stop, or 0.
int StopSignal();
// Ends the process by the signal that stopped it, with its default action,
// so that the caller (a shell, `timeout`) sees how it ended.
[[noreturn]] void EndByStopSignal();

}  // namespace btcard
