// Local memory, structured exceptions and the exception guard.
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>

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

// One procedure under the guard and what the guard answers.
struct GuardedCase {
    const char* name;
    GuardedProc procedure;
    BOOL returned;
    uint32_t code;  // the code the guard reports when it does not return
};

void PrintTo(const GuardedCase& row, std::ostream* out) { *out << row.name; }

void Returns(void* ran) { *static_cast<bool*>(ran) = true; }
void Raises(void*) { RaiseException(0xE000000Au, 0, 0, nullptr); }
void Throws(void*) { throw std::runtime_error("not a structured exception"); }
// An inner guard takes the exception; the outer one sees a return.
void RaisesUnderItsOwnGuard(void* ran) {
    uint32_t inner = 0;
    if (!GuardedCall(&Raises, nullptr, &inner) && inner == 0xE000000Au) Returns(ran);
}

class GuardedCallOf : public ::testing::TestWithParam<GuardedCase> {};

TEST_P(GuardedCallOf, ReportsHowTheProcedureEnded) {
    bool ran = false;
    uint32_t code = 0x12345678u;
    EXPECT_EQ(GuardedCall(GetParam().procedure, &ran, &code), GetParam().returned);
    EXPECT_EQ(ran, GetParam().returned == kTrue);
    EXPECT_EQ(code, GetParam().returned == kTrue ? 0x12345678u : GetParam().code);
    // The code may be left unasked.
    EXPECT_EQ(GuardedCall(GetParam().procedure, &ran, nullptr), GetParam().returned);
}

INSTANTIATE_TEST_SUITE_P(Procedures, GuardedCallOf,
                         ::testing::Values(GuardedCase{"Returns", &Returns, kTrue, 0},
                                           GuardedCase{"Raises", &Raises, kFalse, 0xE000000Au},
                                           GuardedCase{"ThrowsACppException", &Throws, kFalse, CPP_EXCEPTION_CODE},
                                           GuardedCase{"RaisesUnderItsOwnGuard", &RaisesUnderItsOwnGuard, kTrue, 0}),
                         [](const ::testing::TestParamInfo<GuardedCase>& row) { return row.param.name; });

}  // namespace
