// The priority at which a Bluetooth stack's threads call the driver on the
// device, for the host programs and tests that act as the stack.
#pragma once

#include "platform/constants.h"
#include "platform/platform.h"

namespace tools {

// On the device the stack's reader and writer run above the machine's
// ordinary threads and below the card's interrupt thread.
constexpr int kStackThreadPriority = plat::THREAD_PRIORITY_HIGHEST;

// Raises the calling thread to the stack's priority while it lives (a thread
// that already runs higher stays as it is) and gives the thread back its own
// priority after. The host owes a rate switch on the Ericsson card its
// deadline only in such a thread: the module answers at its new rate a few
// tens of milliseconds after the command, and the caller must have set the
// card's rate by then.
class AsStackThread {
public:
    AsStackThread() : self_(plat::GetCurrentThread()), previous_(plat::GetThreadPriority(self_)) {
        raised_ = previous_ != plat::THREAD_PRIORITY_ERROR_RETURN && previous_ > kStackThreadPriority &&
                  plat::SetThreadPriority(self_, kStackThreadPriority) == plat::kTrue;
    }
    ~AsStackThread() {
        if (raised_) plat::SetThreadPriority(self_, previous_);
    }
    AsStackThread(const AsStackThread&) = delete;
    AsStackThread& operator=(const AsStackThread&) = delete;

private:
    plat::Handle self_;
    int previous_;
    bool raised_ = false;
};

}  // namespace tools
