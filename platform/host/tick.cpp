// The host's millisecond clock (the monotonic clock; platform/common/tick.cpp
// makes the tick count of it) and sleeping.
#include <time.h>

#include <chrono>
#include <thread>

#include "platform/common/backend_common.h"
#include "platform/constants.h"
#include "platform/host/backend.h"
#include "platform/platform.h"

namespace plat {

uint32_t common::ClockMilliseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

void Sleep(uint32_t milliseconds) {
    // A wait on nothing, so that a thread terminated while it sleeps ends
    // there, as at any other wait.
    hostbackend::WaitForObjects(nullptr, 0, nullptr, 0, false, milliseconds);
    if (milliseconds == 0) std::this_thread::yield();
}

}  // namespace plat
