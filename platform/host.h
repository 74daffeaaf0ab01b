// Hooks of the host (POSIX) backend for the card model, the tools and the
// tests: the test seam that both backends offer (platform/test_seam.h), and
// what only the host can tell. The driver core never includes this file.
#pragma once

#include <cstddef>

#include "platform/test_seam.h"
#include "platform/types.h"

namespace plat {
namespace host {

// ---- Introspection for tests. ----
// The number of threads blocked in a wait on `object` (an event or a thread
// handle) at this moment; 0 for a handle that is not open. Lets a test know
// that a waiter has arrived before it signals.
size_t WaitingThreadsOn(Handle object);

}  // namespace host
}  // namespace plat
