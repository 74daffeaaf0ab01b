// The driver's shared words read like std::atomic<uint32_t> over the
// platform's signed 32-bit interlocked operations: unsigned values across
// the whole range, the value before or after as each operation promises.
#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "support/interlocked_word.h"

namespace {

TEST(InterlockedWord, ZeroFilledStorageHoldsZero) {
    alignas(InterlockedWord) unsigned char storage[sizeof(InterlockedWord)];
    std::memset(storage, 0, sizeof storage);
    auto* word = new (storage) InterlockedWord;
    EXPECT_EQ(word->load(), 0u);
}

TEST(InterlockedWord, OperationsKeepUnsignedValuesAcrossTheSignBit) {
    InterlockedWord word{0x7FFFFFFFu};
    EXPECT_EQ(word.fetch_add(1), 0x7FFFFFFFu);
    EXPECT_EQ(word.load(), 0x80000000u);
    EXPECT_EQ(word.fetch_sub(0x80000001u), 0x80000000u);
    EXPECT_EQ(word.load(), 0xFFFFFFFFu);
    EXPECT_EQ(word.increment(), 0u);
    EXPECT_EQ(word.decrement(), 0xFFFFFFFFu);
    EXPECT_EQ(word.exchange(0x90000000u), 0xFFFFFFFFu);
    word = 12;
    EXPECT_EQ(static_cast<uint32_t>(word), 12u);
    word.store(0xFFFFFFF0u);
    EXPECT_EQ(word.load(), 0xFFFFFFF0u);
}

TEST(InterlockedWord, CompareExchangeStoresOnAMatchAndReportsWhatItFound) {
    InterlockedWord word{0xC0000000u};
    uint32_t expected = 1;
    EXPECT_FALSE(word.compare_exchange(expected, 2));
    EXPECT_EQ(expected, 0xC0000000u);
    EXPECT_EQ(word.load(), 0xC0000000u);
    EXPECT_TRUE(word.compare_exchange(expected, 0xFFFFFFFFu));
    EXPECT_EQ(expected, 0xC0000000u);
    EXPECT_EQ(word.load(), 0xFFFFFFFFu);
}

}  // namespace
