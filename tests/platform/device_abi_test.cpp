// The device's ABI, where a tree builds for it, and the allocator's
// alignment on every backend.
//
// The device is a 32-bit ARM: plain char is unsigned, pointers are 32 bits,
// and the Card Services records carry their pointer-sized fields at the
// platform's 32-bit offsets. A tree built for the device (the ARM tree
// defines BTCARD_DEVICE_ABI) fails to compile when its compiler gives it
// anything else, so that it cannot pass while testing a different ABI.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/cardservices.h"
#include "platform/constants.h"
#include "platform/platform.h"

#if defined(BTCARD_DEVICE_ABI)
static_assert(CHAR_MIN == 0, "plain char is unsigned on the device");
static_assert(sizeof(void*) == 4 && UINTPTR_MAX == 0xFFFFFFFFu, "pointers are 32 bits on the device");
static_assert(sizeof(long) == 4, "long is 32 bits on the device");
static_assert(plat::kHeapRecordAlignment == 4, "the driver's heap records ask for 4-byte alignment at most");
static_assert(offsetof(plat::CLIENT_REGISTER_PARMS, uClientData) == 4 && sizeof(plat::CLIENT_REGISTER_PARMS) == 8,
              "the registration record's client data at its 32-bit offset");
static_assert(offsetof(plat::CARD_EVENT_PARMS, Parm1) == 4 && offsetof(plat::CARD_EVENT_PARMS, Parm2) == 8 &&
                  sizeof(plat::CARD_EVENT_PARMS) == 12,
              "the event record's fields at their 32-bit offsets");
#endif

namespace {

TEST(DeviceAbi, PlainCharIsUnsignedWherePointersAre32Bits) {
#if defined(BTCARD_DEVICE_ABI)
    const char top = static_cast<char>(0xFF);
    EXPECT_GT(top, 0);
    EXPECT_EQ(sizeof(uintptr_t), 4u);
#else
    GTEST_SKIP() << "this tree does not build for the device's ABI";
#endif
}

// Records the driver places in LocalAlloc blocks ask for no more alignment
// than every block has.
TEST(LocalAllocAlignment, EveryBlockIsAlignedForTheRecordsPlacedInIt) {
    std::vector<void*> blocks;
    for (size_t bytes : {1u, 7u, 24u, 100u, 1000u, 4096u}) {
        for (int i = 0; i < 16; ++i) {
            void* block = plat::LocalAlloc(plat::LPTR, bytes + i);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % plat::kHeapRecordAlignment, 0u) << bytes + i;
            blocks.push_back(block);
        }
    }
    for (void* block : blocks) EXPECT_EQ(plat::LocalFree(block), nullptr);
    EXPECT_LE(alignof(plat::CriticalSection), plat::kHeapRecordAlignment);
}

}  // namespace
