// `btcard demo`: a host's HCI session on the modelled card through the
// driver, printed one line per step, with a closing summary.
#pragma once

#include "tools/btcard/options.h"

namespace btcard {

// Exit status: 0 when every step checked out, 1 when one did not, 2 when
// the device could not be set up at all.
int RunDemo(const DemoOptions& options);

}  // namespace btcard
