// The 32-bit millisecond tick count and sleeping.
//
// The count follows the monotonic clock, plus an offset that a test (or the
// BTCARD_TICK_START environment variable) moves so that the count can be
// started just below 2^32 and every time-out made to cross the wrap. Waits do
// not use the tick: moving it never shortens or lengthens a wait.
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/constants.h"
#include "platform/host.h"
#include "platform/host/backend.h"
#include "platform/platform.h"

namespace plat {
namespace {

uint32_t MonotonicMilliseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

// Parses "123" or "0x7B"; false for anything else.
bool ParseTickStart(const char* text, uint32_t* value) {
    int base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    if (*text == '\0' || *text == '-' || *text == '+' || *text == ' ') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text, &end, base);
    if (errno != 0 || *end != '\0' || parsed > 0xFFFFFFFFull) return false;
    *value = static_cast<uint32_t>(parsed);
    return true;
}

// The offset from the monotonic milliseconds to the tick count. Without the
// environment setting the tick counts the milliseconds since boot, as the
// platform's does.
uint32_t InitialOffset() {
    const char* setting = std::getenv("BTCARD_TICK_START");
    if (setting == nullptr || *setting == '\0') return 0;
    uint32_t start = 0;
    if (!ParseTickStart(setting, &start)) {
        std::fprintf(stderr, "btcard: BTCARD_TICK_START=\"%s\" is not a decimal or 0x hex number; ignored\n",
                     setting);
        return 0;
    }
    return start - MonotonicMilliseconds();
}

std::atomic<uint32_t>& Offset() {
    static std::atomic<uint32_t> offset{InitialOffset()};
    return offset;
}

}  // namespace

uint32_t GetTickCount() {
    // The offset first: its first use reads the clock to start the count
    // from the environment, and a clock read before that would be older.
    const uint32_t offset = Offset().load(std::memory_order_relaxed);
    return MonotonicMilliseconds() + offset;
}

void Sleep(uint32_t milliseconds) {
    // A wait on nothing, so that a thread terminated while it sleeps ends
    // there, as at any other wait.
    hostbackend::WaitForObjects({}, nullptr, 0, false, milliseconds);
    if (milliseconds == 0) std::this_thread::yield();
}

namespace host {

void SetTickCount(uint32_t value) { Offset().store(value - MonotonicMilliseconds(), std::memory_order_relaxed); }

}  // namespace host
}  // namespace plat
