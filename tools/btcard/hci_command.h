// `btcard hci`: one HCI command to a running `btcard run` (over its unix
// socket, TCP port or pseudo-terminal), and its answer decoded, as
// `hcitool cmd` does for a local controller.
#pragma once

#include "tools/btcard/options.h"

namespace btcard {

// 0 when the command was answered with status 0x00; 1 for another status,
// no answer or no bridge to be reached.
int RunHciCommand(const HciOptions& options);

}  // namespace btcard
