// The read time-out table: each row a setting of the read time-outs, what
// the module sends around the read, and what the read returns and how long
// it lasts. Two programs run it: test_serial in real time on the platform's
// own waits, and test_serial_virtual_time on the deterministic backend with
// the card model in virtual time (tests/serial/virtual_time/).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/constants.h"

namespace serial_test {

struct ReadCase {
    const char* name;
    uint32_t interval, multiplier, constant;  // the read time-outs
    uint32_t queuedBefore;                    // bytes in the receive queue when the read starts
    uint32_t arriving;                        // bytes the module sends during the read (0: none)
    uint32_t arriveAfterMs;
    uint32_t count;     // asked for
    uint32_t expected;  // returned
    double atLeastMs;   // the read lasts at least this long
    double atMostMs;    // and ends within this (generous: it proves "not waiting on")
};

// Names the row in test output.
inline void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

constexpr uint32_t kReadMax = plat::MAXDWORD;

inline constexpr ReadCase kReadCases[] = {
    {"DefaultsEndAtTheTotalWhenNothingArrives", 5, 0, 100, 0, 0, 0, 10, 0, 90, 1500},
    {"EnoughQueuedReturnsAtOnce", 5, 0, 3000, 10, 0, 0, 10, 10, 0, 1500},
    {"QueuedBytesWaitForTheTotalWhenNoneArrive", 5, 0, 400, 3, 0, 0, 10, 3, 380, 2500},
    {"QuietIntervalAfterNewBytesEndsTheRead", 5, 0, 3000, 0, 5, 50, 10, 5, 40, 1500},
    {"CountReachedEndsTheRead", 1000, 0, 3000, 0, 10, 50, 10, 10, 40, 900},
    {"IntervalLongerThanTheTotalEndsAtTheTotal", 1000, 0, 100, 0, 0, 0, 10, 0, 90, 700},
    {"MultiplierCountsPerByteAsked", 5, 20, 100, 0, 0, 0, 10, 0, 280, 2500},
    {"MaxIntervalWithZeroTotalsReturnsQueuedAtOnce", kReadMax, 0, 0, 3, 0, 0, 10, 3, 0, 1500},
    {"MaxIntervalWithZeroTotalsReturnsNothingAtOnce", kReadMax, 0, 0, 0, 0, 0, 10, 0, 0, 1500},
    {"MaxIntervalWithATotalIgnoresAQuietLine", kReadMax, 0, 400, 0, 5, 50, 10, 5, 380, 2500},
    {"MaxIntervalAndMultiplierReturnQueuedAtOnce", kReadMax, kReadMax, 3000, 3, 0, 0, 10, 3, 0, 1500},
    {"MaxIntervalAndMultiplierReturnAtTheFirstArrival", kReadMax, kReadMax, 3000, 0, 5, 50, 10, 5, 40, 1500},
    {"MaxIntervalAndMultiplierEndEmptyAfterTheConstant", kReadMax, kReadMax, 300, 0, 0, 0, 10, 0, 280, 2500},
    {"MaxIntervalAndMultiplierWithoutConstantReturnAtOnce", kReadMax, kReadMax, 0, 0, 0, 0, 10, 0, 0, 1500},
    {"BothTotalsZeroReturnQueuedAtOnce", 5, 0, 0, 3, 0, 0, 10, 3, 0, 1500},
    {"BothTotalsZeroWaitForTheIntervalAfterNewBytes", 5, 0, 0, 0, 5, 50, 10, 5, 40, 1500},
    {"ZeroCountReturnsAtOnce", 5, 0, 3000, 0, 0, 0, 0, 0, 0, 1500},
};

// A row with the tick counter as it comes (false) or crossing 2^32 during
// the read (true).
using ReadRow = std::tuple<ReadCase, bool>;

inline std::string ReadCaseName(const ::testing::TestParamInfo<ReadRow>& info) {
    return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "AcrossTickWrap" : "");
}

// The tick count a row that crosses the wrap starts its read at: the read's
// start and its deadline straddle 2^32.
constexpr uint32_t kTickJustBelowTheWrap = 0xFFFFFFFFu - 30;

// What the row's rule says of a read that returned `got` bytes into
// `buffer` (of count + 16 bytes, filled with 0xEE before) after `tookMs`.
inline void ExpectReadAsItsTimeoutsSay(const ReadCase& c, uint32_t got, double tookMs,
                                       const std::vector<uint8_t>& buffer) {
    EXPECT_EQ(got, c.expected);
    EXPECT_GE(tookMs, c.atLeastMs);
    EXPECT_LE(tookMs, c.atMostMs);
    EXPECT_EQ(buffer[c.count], 0xEE) << "the read wrote past its count";
    for (uint32_t i = 0; i < got && i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], static_cast<uint8_t>(0x04 + i)) << "byte " << i;
    }
}

}  // namespace serial_test
