// Loading a library and binding its functions by name, as the driver binds
// Card Services: a missing library or function is a null answer with the
// platform's error code, and an attach that refuses fails the load.
#include <gtest/gtest.h>

#include "platform/constants.h"
#include "platform/platform.h"
#include "platform_test_module.h"
#include "platform_test_support.h"

namespace {

using namespace plat;
using platform_test::SetTestModuleRefusesAttach;
using platform_test::TestModuleName;

using IntFunction = int (*)();

IntFunction Bind(Handle module, const WChar* name) {
    return reinterpret_cast<IntFunction>(GetProcAddress(module, name));
}

TEST(Library, LoadsByNameIgnoringCaseAndBindsItsFunctions) {
    std::u16string lower;
    for (char16_t c : TestModuleName()) lower.push_back(c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 0x20) : c);
    Handle module = LoadLibrary(lower.c_str());
    ASSERT_NE(module, nullptr);
    IntFunction answer = Bind(module, u"Answer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(FreeLibrary(module), kTrue);
}

TEST(Library, LoadingAgainGivesTheSameModuleAndAttachesOnce) {
    Handle first = LoadLibrary(TestModuleName().c_str());
    Handle second = LoadLibrary(TestModuleName().c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(second, first);
    IntFunction attachCount = Bind(first, u"AttachCount");
    ASSERT_NE(attachCount, nullptr);
    EXPECT_EQ(attachCount(), 1);
    EXPECT_EQ(FreeLibrary(second), kTrue);
    EXPECT_EQ(FreeLibrary(first), kTrue);
}

TEST(Library, MissingFunctionBindsToNull) {
    Handle module = LoadLibrary(TestModuleName().c_str());
    ASSERT_NE(module, nullptr);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(module, u"CardRegisterClient"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // A name differing only in case is another name.
    EXPECT_EQ(GetProcAddress(module, u"answer"), nullptr);
    EXPECT_EQ(FreeLibrary(module), kTrue);
}

TEST(Library, MissingLibraryIsNotFound) {
    const std::u16string name = platform_test::Wide("BTCARD_NO_SUCH_LIBRARY.DLL");
    SetLastError(0);
    EXPECT_EQ(LoadLibrary(name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(Library, RefusingAttachFailsTheLoadAndALaterLoadAttachesAgain) {
    SetTestModuleRefusesAttach(true);
    SetLastError(0);
    EXPECT_EQ(LoadLibrary(TestModuleName().c_str()), nullptr);
    EXPECT_EQ(GetLastError(), 1114u);  // ERROR_DLL_INIT_FAILED
    SetTestModuleRefusesAttach(false);
    Handle module = LoadLibrary(TestModuleName().c_str());
    ASSERT_NE(module, nullptr);
    FreeLibrary(module);
}

}  // namespace
