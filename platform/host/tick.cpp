// The host's millisecond clock (the monotonic clock; platform/common/tick.cpp
// makes the tick count of it) and sleeping.
#include <time.h>

#include <chrono>
#include <thread>

#include "platform/common/backend_common.h"
#include "platform/constants.h"
#include "platform/platform.h"

namespace plat {

uint32_t common::ClockMilliseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

void Sleep(uint32_t milliseconds) {
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace plat
