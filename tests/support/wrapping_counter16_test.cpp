// The driver's 16-bit counters (overruns, ring overflows) are kept in 32-bit
// interlocked words, the platform's only interlocked width, and must still
// read and wrap as 16-bit counters.
#include <gtest/gtest.h>

#include "support/wrapping_counter16.h"

namespace {

TEST(WrappingCounter16, WrapsFromFFFFToZeroAsItsCallersSeeIt) {
    WrappingCounter16 counter;
    counter = 0xFFFE;
    EXPECT_EQ(counter.fetch_add(1), 0xFFFEu);
    EXPECT_EQ(counter.load(), 0xFFFFu);
    EXPECT_EQ(counter.fetch_add(1), 0xFFFFu);
    EXPECT_EQ(counter.load(), 0u);
    EXPECT_EQ(static_cast<uint16_t>(counter), 0u);  // as the status and statistics requests read it
    counter.fetch_add(3);
    EXPECT_EQ(counter.load(), 3u);
}

}  // namespace
