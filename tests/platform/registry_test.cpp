// The registry with the platform's rules: keys and values by name, case
// ignored, typed values, and the buffer-length rule of a query.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/constants.h"
#include "platform/platform.h"
#include "platform_test_support.h"

namespace {

using namespace plat;
using platform_test::Wide;

// A key of its own under HKEY_LOCAL_MACHINE for each case, removed after.
class ScratchKey : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = Wide("Software\\BtcardPlatformTest\\") + Wide(info->name());
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path_.c_str(), &key_), static_cast<long>(ERROR_SUCCESS));
    }
    void TearDown() override {
        EXPECT_EQ(RegCloseKey(key_), static_cast<long>(ERROR_SUCCESS));
        EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, path_.c_str()), static_cast<long>(ERROR_SUCCESS));
    }
    void SetDword(const char* name, uint32_t value) {
        ASSERT_EQ(RegSetValueEx(key_, Wide(name).c_str(), REG_DWORD, reinterpret_cast<const uint8_t*>(&value),
                                sizeof value),
                  static_cast<long>(ERROR_SUCCESS));
    }

    std::u16string path_;
    HKey key_ = nullptr;
};

TEST_F(ScratchKey, DwordReadsBackWithItsType) {
    SetDword("IoAddress", 0x300);
    uint32_t type = 0;
    uint32_t value = 0;
    uint32_t length = sizeof value;
    EXPECT_EQ(RegQueryValueEx(key_, Wide("IoAddress").c_str(), nullptr, &type, reinterpret_cast<uint8_t*>(&value),
                              &length),
              static_cast<long>(ERROR_SUCCESS));
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(value, 0x300u);
    EXPECT_EQ(length, 4u);
}

TEST_F(ScratchKey, StringValueKeepsItsBytes) {
    const std::u16string text = Wide("COM");
    const auto bytes = static_cast<uint32_t>((text.size() + 1) * sizeof(char16_t));
    ASSERT_EQ(RegSetValueEx(key_, Wide("Prefix").c_str(), REG_SZ, reinterpret_cast<const uint8_t*>(text.c_str()),
                            bytes),
              static_cast<long>(ERROR_SUCCESS));
    char16_t buffer[16] = {};
    uint32_t length = sizeof buffer;
    uint32_t type = 0;
    EXPECT_EQ(RegQueryValueEx(key_, Wide("Prefix").c_str(), nullptr, &type, reinterpret_cast<uint8_t*>(buffer),
                              &length),
              static_cast<long>(ERROR_SUCCESS));
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(length, bytes);
    EXPECT_EQ(std::u16string(buffer), text);
}

TEST_F(ScratchKey, MissingValueIsFileNotFound) {
    uint32_t value = 0;
    uint32_t length = sizeof value;
    EXPECT_EQ(RegQueryValueEx(key_, Wide("Sckt").c_str(), nullptr, nullptr, reinterpret_cast<uint8_t*>(&value),
                              &length),
              static_cast<long>(ERROR_FILE_NOT_FOUND));
}

TEST_F(ScratchKey, NamesIgnoreCase) {
    SetDword("IOAddress", 0x2F8);
    HKey again = nullptr;
    std::u16string upper;
    for (char16_t c : path_) upper.push_back(c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c);
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, upper.c_str(), 0, KEY_READ, &again), static_cast<long>(ERROR_SUCCESS));
    uint32_t value = 0;
    uint32_t length = sizeof value;
    EXPECT_EQ(RegQueryValueEx(again, Wide("ioaddress").c_str(), nullptr, nullptr, reinterpret_cast<uint8_t*>(&value),
                              &length),
              static_cast<long>(ERROR_SUCCESS));
    EXPECT_EQ(value, 0x2F8u);
    EXPECT_EQ(RegCloseKey(again), static_cast<long>(ERROR_SUCCESS));
}

TEST_F(ScratchKey, SettingAgainReplacesValueAndType) {
    SetDword("Sckt", 1);
    const uint8_t raw[] = {1, 2, 3};
    ASSERT_EQ(RegSetValueEx(key_, Wide("SCKT").c_str(), REG_BINARY, raw, sizeof raw), static_cast<long>(ERROR_SUCCESS));
    uint8_t buffer[8] = {};
    uint32_t length = sizeof buffer;
    uint32_t type = 0;
    EXPECT_EQ(RegQueryValueEx(key_, Wide("Sckt").c_str(), nullptr, &type, buffer, &length),
              static_cast<long>(ERROR_SUCCESS));
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::memcmp(buffer, raw, sizeof raw), 0);
}

TEST_F(ScratchKey, MissingSubkeyIsFileNotFound) {
    HKey sub = reinterpret_cast<HKey>(1);
    EXPECT_EQ(RegOpenKeyEx(key_, Wide("Nowhere\\Deeper").c_str(), 0, KEY_READ, &sub),
              static_cast<long>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(sub, nullptr);
}

TEST_F(ScratchKey, OpeningThroughAParentKeyFindsTheChild) {
    HKey child = nullptr;
    ASSERT_EQ(RegCreateKeyEx(key_, Wide("Active\\12").c_str(), &child), static_cast<long>(ERROR_SUCCESS));
    EXPECT_EQ(RegCloseKey(child), static_cast<long>(ERROR_SUCCESS));
    HKey opened = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, (path_ + Wide("\\Active\\12")).c_str(), 0, KEY_READ, &opened),
              static_cast<long>(ERROR_SUCCESS));
    EXPECT_EQ(RegCloseKey(opened), static_cast<long>(ERROR_SUCCESS));
}

// The device has no access rights on keys: the driver opens its keys with
// an access mask of 0 and reads them.
TEST_F(ScratchKey, KeyOpenedWithoutAnAccessMaskCanBeRead) {
    SetDword("IOAddress", 0x2F8);
    HKey opened = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, path_.c_str(), 0, 0, &opened), static_cast<long>(ERROR_SUCCESS));
    uint32_t value = 0;
    uint32_t length = sizeof value;
    EXPECT_EQ(RegQueryValueEx(opened, Wide("IOAddress").c_str(), nullptr, nullptr, reinterpret_cast<uint8_t*>(&value),
                              &length),
              static_cast<long>(ERROR_SUCCESS));
    EXPECT_EQ(value, 0x2F8u);
    EXPECT_EQ(RegCloseKey(opened), static_cast<long>(ERROR_SUCCESS));
}

TEST_F(ScratchKey, DeletedKeyCannotBeOpened) {
    HKey child = nullptr;
    ASSERT_EQ(RegCreateKeyEx(key_, Wide("Gone").c_str(), &child), static_cast<long>(ERROR_SUCCESS));
    EXPECT_EQ(RegCloseKey(child), static_cast<long>(ERROR_SUCCESS));
    EXPECT_EQ(RegDeleteKey(key_, Wide("Gone").c_str()), static_cast<long>(ERROR_SUCCESS));
    EXPECT_EQ(RegOpenKeyEx(key_, Wide("Gone").c_str(), 0, KEY_READ, &child), static_cast<long>(ERROR_FILE_NOT_FOUND));
}

TEST_F(ScratchKey, ClosedKeyIsAnInvalidHandle) {
    HKey child = nullptr;
    ASSERT_EQ(RegCreateKeyEx(key_, Wide("Closed").c_str(), &child), static_cast<long>(ERROR_SUCCESS));
    EXPECT_EQ(RegCloseKey(child), static_cast<long>(ERROR_SUCCESS));
    EXPECT_EQ(RegCloseKey(child), static_cast<long>(ERROR_INVALID_HANDLE));
    uint32_t length = 0;
    EXPECT_EQ(RegQueryValueEx(child, Wide("x").c_str(), nullptr, nullptr, nullptr, &length),
              static_cast<long>(ERROR_INVALID_HANDLE));
}

// The buffer-length rule for a 4-byte value, one row per buffer.
struct BufferCase {
    const char* name;
    bool withBuffer;
    uint32_t bufferLength;
    long result;
    uint32_t lengthAfter;
    bool copied;
};

class QueryBuffer : public ScratchKey, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(QueryBuffer, FollowsTheLengthRule) {
    const BufferCase& c = GetParam();
    SetDword("Value", 0xA1B2C3D4u);
    uint8_t buffer[8];
    std::memset(buffer, 0xEE, sizeof buffer);
    uint32_t length = c.bufferLength;
    EXPECT_EQ(RegQueryValueEx(key_, Wide("Value").c_str(), nullptr, nullptr, c.withBuffer ? buffer : nullptr, &length),
              c.result);
    EXPECT_EQ(length, c.lengthAfter);
    if (c.copied) {
        uint32_t value = 0;
        std::memcpy(&value, buffer, sizeof value);
        EXPECT_EQ(value, 0xA1B2C3D4u);
        EXPECT_EQ(buffer[4], 0xEE);  // nothing past the value
    }
}

INSTANTIATE_TEST_SUITE_P(Registry, QueryBuffer,
                         ::testing::Values(BufferCase{"NullDataTellsTheLength", false, 0, 0, 4, false},
                                           BufferCase{"EmptyBufferIsMoreData", true, 0, 234, 4, false},
                                           BufferCase{"ShortBufferIsMoreData", true, 3, 234, 4, false},
                                           BufferCase{"ExactBufferFits", true, 4, 0, 4, true},
                                           BufferCase{"LongerBufferFits", true, 8, 0, 4, true}),
                         [](const ::testing::TestParamInfo<BufferCase>& row) { return row.param.name; });

}  // namespace
