// `btcard run`: the device bridged to one client at a time, with the card
// console on standard input.
#pragma once

#include "tools/btcard/options.h"

namespace btcard {

// 0 after SIGINT, SIGTERM or `quit`; 2 when the device or the endpoint
// could not be set up.
int RunBridge(const RunOptions& options);

}  // namespace btcard
