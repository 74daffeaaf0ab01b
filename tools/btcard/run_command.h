// `btcard run`: the device bridged to one client at a time, with the card
// console on standard input.
#pragma once

#include "tools/btcard/options.h"

namespace btcard {

// 0 after SIGINT, SIGTERM, SIGHUP, `quit` or Ctrl-D on a terminal; 1 when
// the device, the endpoint or a capture file could not be set up.
int RunBridge(const RunOptions& options);

}  // namespace btcard
