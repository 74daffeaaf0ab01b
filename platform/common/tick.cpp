// The 32-bit millisecond tick count: the backend's clock; in the test
// programs' platform library (BTCARD_TEST_SEAMS) the clock plus an offset, in
// steps.
//
// There a test (or the BTCARD_TICK_START environment variable) moves the
// offset so that the count can be started just below 2^32 and every time-out
// made to cross the wrap. BTCARD_TICK_STEP makes the count advance in steps of that
// many milliseconds, as the platform's tick does on a desktop (about 16 ms),
// so that every time-out path can be run against a coarse tick. Waits do not
// use the tick: neither setting shortens or lengthens a wait.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/common/backend_common.h"
#include "platform/platform.h"
#include "platform/test_seam.h"

namespace plat {

#ifndef BTCARD_TEST_SEAMS

uint32_t GetTickCount() { return common::ClockMilliseconds(); }

#else

namespace {

// Parses "123" or "0x7B"; false for anything else.
bool ParseTickSetting(const char* text, uint32_t* value) {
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

// The environment's value of `name`; false when it is unset or not a number
// (said on standard error).
bool Setting(const char* name, uint32_t* value) {
    const char* setting = std::getenv(name);
    if (setting == nullptr || *setting == '\0') return false;
    if (!ParseTickSetting(setting, value)) {
        std::fprintf(stderr, "btcard: %s=\"%s\" is not a decimal or 0x hex number; ignored\n", name, setting);
        return false;
    }
    return true;
}

// The offset from the clock to the tick count. Without the environment
// setting the tick counts the clock's milliseconds, as the platform's does.
uint32_t InitialOffset() {
    uint32_t start = 0;
    return Setting("BTCARD_TICK_START", &start) ? start - common::ClockMilliseconds() : 0;
}

std::atomic<uint32_t>& Offset() {
    static std::atomic<uint32_t> offset{InitialOffset()};
    return offset;
}

uint32_t Step() {
    static const uint32_t step = [] {
        uint32_t value = 1;
        return Setting("BTCARD_TICK_STEP", &value) && value != 0 ? value : 1u;
    }();
    return step;
}

}  // namespace

uint32_t GetTickCount() {
    // The offset first: its first use reads the clock to start the count
    // from the environment, and a clock read before that would be older.
    const uint32_t offset = Offset().load(std::memory_order_relaxed);
    const uint32_t tick = common::ClockMilliseconds() + offset;
    const uint32_t step = Step();
    return step == 1 ? tick : tick - tick % step;
}

namespace host {

void SetTickCount(uint32_t value) { Offset().store(value - common::ClockMilliseconds(), std::memory_order_relaxed); }

}  // namespace host

#endif  // BTCARD_TEST_SEAMS

}  // namespace plat
