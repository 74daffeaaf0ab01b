// Holds the next thread that passes a pause point of the driver, for as long
// as the test needs; the hold ends at the latest when this goes out of scope,
// so a failed expectation never leaves a driver thread stuck.
#pragma once

#include <cstdint>

#include "platform/host.h"
#include "platform/platform.h"

namespace test_support {

class PauseHold {
public:
    explicit PauseHold(plat::PausePoint point) : point_(point) { plat::host::HoldAtPausePoint(point_); }
    ~PauseHold() { Release(); }
    PauseHold(const PauseHold&) = delete;
    PauseHold& operator=(const PauseHold&) = delete;

    // True once a thread is held there (generous: the machine may be busy).
    bool AwaitHeld(uint32_t milliseconds = 10000) { return plat::host::AwaitHeldAtPausePoint(point_, milliseconds); }
    void Release() { plat::host::ReleasePausePoint(point_); }

private:
    plat::PausePoint point_;
};

}  // namespace test_support
