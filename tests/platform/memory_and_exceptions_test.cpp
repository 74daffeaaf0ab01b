// Local memory and structured exceptions.
#include <gtest/gtest.h>

#include "platform/constants.h"
#include "platform/platform.h"

namespace {

using namespace plat;

TEST(LocalMemory, LptrGivesZeroFilledMemory) {
    constexpr size_t kBytes = 4096;
    auto* bytes = static_cast<unsigned char*>(LocalAlloc(LPTR, kBytes));
    ASSERT_NE(bytes, nullptr);
    for (size_t i = 0; i < kBytes; ++i) ASSERT_EQ(bytes[i], 0) << "at " << i;
    EXPECT_EQ(LocalFree(bytes), nullptr);
}

TEST(LocalMemory, FreeOfNullIsHarmless) { EXPECT_EQ(LocalFree(nullptr), nullptr); }

TEST(StructuredException, IsCaughtByItsCode) {
    uint32_t code = 0;
    try {
        RaiseException(0xE000000Au, 0, 0, nullptr);
    } catch (const StructuredException& e) {
        code = e.code;
    }
    EXPECT_EQ(code, 0xE000000Au);
}

TEST(StructuredException, IsCaughtByCatchAll) {
    bool caught = false;
    try {
        RaiseException(0xE0000001u, 1, 0, nullptr);
    } catch (...) {
        caught = true;
    }
    EXPECT_TRUE(caught);
}

}  // namespace
