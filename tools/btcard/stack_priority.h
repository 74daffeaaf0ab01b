// The priority of the threads through which btcard acts as the host stack.
#pragma once

#include "tools/stack_priority.h"

namespace btcard {

// Runs the calling thread above the machine's ordinary threads, as a
// Bluetooth stack's reader and writer run on the device. A thread that is
// preempted while it is inside the driver keeps the card's interrupt service
// out, and at the card's top rates its buffers last well under a
// millisecond. The priority stays below the interrupt thread's, and every
// such thread blocks in the driver or in a wait; none spins.
void RunAsStackThread();

// The same for one call from a thread that is not a stack thread (the
// console's, the start-up's): the thread runs at the stack's priority while
// this lives and at its own after.
using AsStackThread = tools::AsStackThread;

}  // namespace btcard
