#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/ring_buffer.h"
#include "tests/support/allocation_faults.h"

namespace {

// Bytes 0, 1, 2, ... starting at `first`, so that order is visible.
std::vector<uint8_t> Sequence(uint32_t length, uint8_t first = 0) {
    std::vector<uint8_t> bytes(length);
    for (uint32_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

std::vector<uint8_t> TakeAll(RingBuffer& ring) {
    std::vector<uint8_t> bytes(ring.count());
    const uint32_t taken = ring.get(bytes.data(), static_cast<uint32_t>(bytes.size()));
    bytes.resize(taken);
    return bytes;
}

// Storage length, seen from outside: queued + free + the two spare slots.
uint32_t CapacityOf(const RingBuffer& ring) { return ring.count() + ring.free_space() + 2; }

void Put(RingBuffer& ring, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(ring.put(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

class NewRing : public ::testing::TestWithParam<uint32_t> {};

TEST_P(NewRing, IsEmptyWithRoomForItsRequestedSize) {
    RingBuffer ring(GetParam());
    EXPECT_EQ(ring.count(), 0u);
    EXPECT_EQ(ring.free_space(), GetParam());
    EXPECT_EQ(ring.dropped_bytes(), 0u);
}

TEST_P(NewRing, TakesItsRequestedSizeWithoutGrowing) {
    RingBuffer ring(GetParam());
    const uint8_t* before = ring.c_ptr(0, 0);
    const std::vector<uint8_t> bytes = Sequence(GetParam());
    Put(ring, bytes);
    EXPECT_EQ(ring.free_space(), 0u);
    EXPECT_EQ(CapacityOf(ring), GetParam() + 2);
    EXPECT_EQ(ring.c_ptr(0, ring.count()), before);
    EXPECT_EQ(TakeAll(ring), bytes);
}

INSTANTIATE_TEST_SUITE_P(RequestedSizes, NewRing, ::testing::Values(0u, 1u, 15u, 4096u, 16384u),
                         [](const ::testing::TestParamInfo<uint32_t>& row) {
                             return "Size" + std::to_string(row.param);
                         });

TEST(RingBuffer, PutBeyondFreeSpaceGrowsByTheWholePut) {
    RingBuffer ring(16);
    const std::vector<uint8_t> first = Sequence(10);
    Put(ring, first);
    const uint32_t freeBefore = ring.free_space();
    ASSERT_EQ(freeBefore, 6u);

    const std::vector<uint8_t> second = Sequence(7, 100);
    Put(ring, second);

    EXPECT_EQ(CapacityOf(ring), 18u + 7u);
    EXPECT_EQ(ring.free_space(), freeBefore);
    std::vector<uint8_t> expected = first;
    Append(expected, second);
    EXPECT_EQ(TakeAll(ring), expected);
}

TEST(RingBuffer, GrowthKeepsWrappedBytesInOrder) {
    RingBuffer ring(8);  // storage of 10
    Put(ring, Sequence(7));
    uint8_t sink[7];
    ASSERT_EQ(ring.get(sink, 6), 6u);
    const std::vector<uint8_t> wrapping = Sequence(7, 50);  // runs past the end
    Put(ring, wrapping);
    ASSERT_EQ(ring.count(), 8u);

    const std::vector<uint8_t> growing = Sequence(5, 200);
    Put(ring, growing);

    EXPECT_EQ(CapacityOf(ring), 15u);
    std::vector<uint8_t> expected = {6};
    Append(expected, wrapping);
    Append(expected, growing);
    EXPECT_EQ(TakeAll(ring), expected);
}

TEST(RingBuffer, PutEndingExactlyAtTheEndContinuesAtTheStart) {
    RingBuffer ring(8);  // storage of 10
    const uint8_t* start = ring.c_ptr(0, 0);
    Put(ring, Sequence(8));
    uint8_t sink[8];
    ASSERT_EQ(ring.get(sink, 8), 8u);

    // Fills slots 8 and 9 and stops at the end of the storage.
    Put(ring, Sequence(2, 20));
    EXPECT_EQ(ring.c_ptr(0, ring.count()), start + 8);  // not wrapped, so not moved

    // Goes on at slot 0.
    Put(ring, Sequence(3, 22));
    EXPECT_EQ(ring.count(), 5u);
    EXPECT_EQ(CapacityOf(ring), 10u);
    EXPECT_EQ(TakeAll(ring), Sequence(5, 20));
}

TEST(RingBuffer, GetAboveCountReturnsCountAndEmptiesTheRing) {
    RingBuffer ring(32);
    Put(ring, Sequence(5));
    std::vector<uint8_t> out(100, 0xEE);
    EXPECT_EQ(ring.get(out.data(), 100), 5u);
    EXPECT_EQ(ring.count(), 0u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 5), Sequence(5));
    EXPECT_EQ(out[5], 0xEE);
}

TEST(RingBuffer, ZeroLengthGetSkipAndPutChangeNothing) {
    RingBuffer ring(8);
    Put(ring, Sequence(6));
    uint8_t sink[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    const uint8_t* oldest = ring.c_ptr(0, 0);

    EXPECT_EQ(ring.get(sink, 0), 0u);
    ring.skip(0);
    EXPECT_TRUE(ring.put(sink, 0));
    EXPECT_TRUE(ring.put(nullptr, 0));

    EXPECT_EQ(sink[0], 0xEE);
    EXPECT_EQ(ring.count(), 6u);
    EXPECT_EQ(ring.c_ptr(0, 0), oldest);
    EXPECT_EQ(TakeAll(ring), Sequence(6));
}

TEST(RingBuffer, SkipDiscardsOldestBytesAcrossTheEnd) {
    RingBuffer ring(8);
    Put(ring, Sequence(8));
    ring.skip(7);
    Put(ring, Sequence(6, 8));  // wraps
    ring.skip(3);               // passes the end
    EXPECT_EQ(TakeAll(ring), Sequence(4, 10));
    ring.skip(5);  // more than is queued
    EXPECT_EQ(ring.count(), 0u);
}

TEST(RingBuffer, PeekCopiesTheOldestBytesAcrossTheEndAndMovesNothing) {
    RingBuffer ring(8);
    Put(ring, Sequence(8));
    ring.skip(6);
    Put(ring, Sequence(5, 8));  // slots 6..9 and 0..2: wrapped
    const uint8_t* oldest = ring.c_ptr(0, 1);

    std::vector<uint8_t> copy(9, 0xEE);
    EXPECT_EQ(ring.peek(copy.data(), 5), 5u);  // runs past the end
    EXPECT_EQ(std::vector<uint8_t>(copy.begin(), copy.begin() + 5), Sequence(5, 6));
    EXPECT_EQ(ring.peek(copy.data(), 9), 7u);  // more than is queued
    EXPECT_EQ(std::vector<uint8_t>(copy.begin(), copy.begin() + 7), Sequence(7, 6));
    EXPECT_EQ(copy[7], 0xEE);
    EXPECT_EQ(ring.peek(nullptr, 3), 0u);

    // Still queued where they lay.
    EXPECT_EQ(ring.count(), 7u);
    EXPECT_EQ(ring.c_ptr(0, 1), oldest);
    EXPECT_EQ(TakeAll(ring), Sequence(7, 6));
}

TEST(RingBuffer, CPtrOnWrappedDataMovesTheBytesToTheStartInOrder) {
    RingBuffer ring(8);
    const uint8_t* start = ring.c_ptr(0, 0);
    Put(ring, Sequence(8));
    uint8_t sink[6];
    ASSERT_EQ(ring.get(sink, 6), 6u);
    Put(ring, Sequence(5, 8));  // 2 at the end, 3 at the start
    ASSERT_EQ(ring.count(), 7u);

    const uint8_t* bytes = ring.c_ptr(0, ring.count());

    EXPECT_EQ(bytes, start);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 7), Sequence(7, 6));
    // The queue itself is unchanged, and puts continue behind it.
    Put(ring, Sequence(1, 13));
    EXPECT_EQ(TakeAll(ring), Sequence(8, 6));
}

TEST(RingBuffer, CPtrOnUnwrappedDataPointsAtTheOldestByteWithoutMoving) {
    RingBuffer ring(16);
    const uint8_t* start = ring.c_ptr(0, 0);
    Put(ring, Sequence(12));
    ring.skip(5);

    const uint8_t* bytes = ring.c_ptr(0, ring.count());
    EXPECT_EQ(bytes, start + 5);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 7), Sequence(7, 5));
    EXPECT_EQ(ring.c_ptr(3, 4), start + 8);
}

TEST(RingBuffer, CPtrWithAnOffsetMovesWhenTheRangeRunsPastTheEnd) {
    RingBuffer ring(8);
    const uint8_t* start = ring.c_ptr(0, 0);
    Put(ring, Sequence(8));
    ring.skip(6);  // oldest at slot 6; slots 6 and 7 queued, not wrapped
    const uint8_t* second = ring.c_ptr(1, 1);
    EXPECT_EQ(second, start + 7);
    // Slot 6 + offset 1 + length 4 runs past the 10 slots: moved first.
    Put(ring, Sequence(3, 8));
    const uint8_t* moved = ring.c_ptr(1, 4);
    EXPECT_EQ(moved, start + 1);
    EXPECT_EQ(std::vector<uint8_t>(moved, moved + 4), Sequence(4, 7));
}

TEST(RingBuffer, ClearAfterGrowthKeepsTheGrownStorage) {
    RingBuffer ring(4);
    Put(ring, Sequence(4));
    Put(ring, Sequence(10));
    const uint32_t grown = CapacityOf(ring);
    ASSERT_EQ(grown, 6u + 10u);

    ring.clear();

    EXPECT_EQ(ring.count(), 0u);
    EXPECT_EQ(CapacityOf(ring), grown);
    EXPECT_EQ(ring.free_space(), grown - 2);
}

TEST(RingBuffer, FailedGrowthKeepsQueuedBytesAndCountsTheDroppedOnes) {
    RingBuffer ring(8);
    Put(ring, Sequence(8));
    ring.skip(5);
    Put(ring, Sequence(4, 8));  // queued bytes wrap
    const uint8_t* oldest = ring.c_ptr(0, 0);

    const std::vector<uint8_t> tooMany = Sequence(9, 50);
    {
        allocation_faults::Scope failNext(0);
        EXPECT_FALSE(ring.put(tooMany.data(), static_cast<uint32_t>(tooMany.size())));
    }

    EXPECT_EQ(ring.dropped_bytes(), 9u);
    EXPECT_EQ(CapacityOf(ring), 10u);
    EXPECT_EQ(ring.c_ptr(0, 0), oldest);
    // Later puts that fit still work, and nothing queued was lost.
    Put(ring, Sequence(1, 12));
    EXPECT_EQ(TakeAll(ring), Sequence(8, 5));
}

TEST(RingBuffer, RingWhoseStorageFailedStartsEmptyAndGrowsOnPut) {
    std::unique_ptr<RingBuffer> ring;
    {
        allocation_faults::Scope failNext(0);
        ring.reset(new RingBuffer(4096));
    }
    EXPECT_EQ(ring->count(), 0u);
    EXPECT_EQ(ring->free_space(), 0u);
    EXPECT_EQ(ring->c_ptr(0, 0), nullptr);

    const std::vector<uint8_t> bytes = Sequence(20);
    Put(*ring, bytes);
    EXPECT_EQ(ring->free_space(), 0u);
    EXPECT_EQ(TakeAll(*ring), bytes);
}

TEST(RingBuffer, CPtrBeyondTheQueuedBytesIsRefusedWithoutMoving) {
    RingBuffer ring(8);
    Put(ring, Sequence(8));
    ring.skip(6);
    Put(ring, Sequence(3, 8));  // wraps: 5 queued
    EXPECT_EQ(ring.c_ptr(0, 6), nullptr);
    EXPECT_EQ(ring.c_ptr(5, 1), nullptr);
    EXPECT_EQ(ring.c_ptr(0xFFFFFFFFu, 2), nullptr);
    EXPECT_EQ(TakeAll(ring), Sequence(5, 6));
}

TEST(RingBuffer, MissingSourceOrDestinationIsRefused) {
    RingBuffer ring(8);
    EXPECT_FALSE(ring.put(nullptr, 3));
    EXPECT_EQ(ring.count(), 0u);
    Put(ring, Sequence(3));
    EXPECT_EQ(ring.get(nullptr, 3), 0u);
    EXPECT_EQ(ring.count(), 3u);
}

// The transmit engine's way of draining: look at everything in place, let the
// card take part of it, skip what it took. Mixed with puts, gets and clears,
// against a plain queue as the model.
TEST(RingBuffer, BehavesAsAQueueUnderMixedUse) {
    std::mt19937 random(20240229);
    RingBuffer ring(32);
    std::deque<uint8_t> model;
    uint8_t next = 0;
    for (int step = 0; step < 20000; ++step) {
        const int action = static_cast<int>(random() % 10);
        if (action < 4) {
            const uint32_t length = random() % 24;
            std::vector<uint8_t> bytes(length);
            for (uint8_t& b : bytes) {
                b = next++;
            }
            ASSERT_TRUE(ring.put(bytes.data(), length));
            model.insert(model.end(), bytes.begin(), bytes.end());
        } else if (action < 6) {
            const uint32_t length = random() % 30;
            std::vector<uint8_t> out(length);
            const uint32_t n = ring.get(out.data(), length);
            ASSERT_EQ(n, std::min<uint32_t>(length, static_cast<uint32_t>(model.size())));
            for (uint32_t i = 0; i < n; ++i) {
                ASSERT_EQ(out[i], model.front());
                model.pop_front();
            }
        } else if (action < 9) {
            const uint32_t queued = ring.count();
            const uint8_t* bytes = ring.c_ptr(0, queued);
            for (uint32_t i = 0; i < queued; ++i) {
                ASSERT_EQ(bytes[i], model[i]);
            }
            const uint32_t taken = std::min<uint32_t>(queued, random() % 31);
            ring.skip(taken);
            model.erase(model.begin(), model.begin() + taken);
        } else if (random() % 8 == 0) {
            ring.clear();
            model.clear();
        }
        ASSERT_EQ(ring.count(), model.size());
    }
}

}  // namespace
