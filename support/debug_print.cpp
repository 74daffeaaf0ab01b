#include "support/debug_print.h"

#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"

uint32_t debugMask = 7;

namespace {

// Both buffers hold a message of 511 characters and its terminator.
constexpr int kMessageBufferSize = 512;

}  // namespace

int DebugPrint(const char* format, ...) {
    char text[kMessageBufferSize];
    plat::WChar wide[kMessageBufferSize];
    if (format == nullptr) {
        return 0;
    }

    va_list arguments;
    va_start(arguments, format);
    const int formatted = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (formatted < 0) {
        return 0;
    }
    // vsnprintf has cut a longer message to the buffer, terminator included.
    const int length = formatted < kMessageBufferSize ? formatted : kMessageBufferSize - 1;

    // One byte to one 16-bit character, the terminator included.
    for (int i = 0; i <= length; ++i) {
        wide[i] = static_cast<plat::WChar>(static_cast<unsigned char>(text[i]));
    }
    plat::OutputDebugString(wide);
    return length;
}
