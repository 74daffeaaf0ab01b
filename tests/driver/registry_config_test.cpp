// The socket and the window address from the registry: the precedence of
// the global and the active key, inheritance between devices, and values of
// the wrong length.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "btcard/stream_interface.h"
#include "device/device_context.h"
#include "driver/registry_config.h"
#include "platform/constants.h"
#include "platform/platform.h"
#include "tests/driver/driver_world.h"

namespace driver_test {
namespace {

const plat::WChar kGlobalKey[] = u"Software\\Brantvik\\Bluetooth\\BTCard";
const plat::WChar kOwnActiveKey[] = u"Drivers\\Active\\RegistryTest";

void WriteValue(const plat::WChar* keyPath, const plat::WChar* name, const std::vector<uint8_t>& bytes) {
    plat::HKey key = nullptr;
    ASSERT_EQ(plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, keyPath, &key), static_cast<long>(plat::ERROR_SUCCESS));
    EXPECT_EQ(plat::RegSetValueEx(key, name, plat::REG_BINARY, bytes.data(), static_cast<uint32_t>(bytes.size())),
              static_cast<long>(plat::ERROR_SUCCESS));
    plat::RegCloseKey(key);
}

struct Precedence {
    const char* name;
    std::optional<uint32_t> global;
    std::optional<uint32_t> active;
    uint32_t expected;
};

std::ostream& operator<<(std::ostream& out, const Precedence& row) { return out << row.name; }

class AddressPrecedence : public InitialisedDevice, public ::testing::WithParamInterface<Precedence> {
protected:
    void SetUp() override {
        WorldOptions options;
        options.globalIoAddress = GetParam().global;
        options.keys.ioAddress = GetParam().active;
        Build(options);
    }
};

TEST_P(AddressPrecedence, ActiveKeyWinsOverGlobalKeyWinsOverDefault) {
    EXPECT_EQ(ioAddress.load(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Keys, AddressPrecedence,
                         ::testing::Values(Precedence{"SocketOnly", std::nullopt, std::nullopt, 0x300},
                                           Precedence{"GlobalOnly", 0x320, std::nullopt, 0x320},
                                           Precedence{"ActiveOnly", std::nullopt, 0x340, 0x340},
                                           Precedence{"Both", 0x320, 0x340, 0x340}),
                         [](const ::testing::TestParamInfo<Precedence>& row) { return std::string(row.param.name); });

class RegistryOfTwoDevices : public InitialisedDevice {
protected:
    void TearDown() override {
        Ctx()->socket = {0, 0};
        InitialisedDevice::TearDown();
        plat::RegDeleteKey(plat::HKEY_LOCAL_MACHINE, kOwnActiveKey);
        plat::RegDeleteKey(plat::HKEY_LOCAL_MACHINE, kGlobalKey);
    }
};

TEST_F(RegistryOfTwoDevices, SecondDeviceWithoutAddressInheritsTheFirstOnes) {
    sim::DeviceKeys first;
    first.ioAddress = 0x340;
    sim::Device* one = world_->Devices().ActivateDevice(first);
    ASSERT_NE(one, nullptr);
    sim::Device* two = world_->Devices().ActivateDevice(sim::DeviceKeys{});
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(ioAddress.load(), 0x340u);
    world_->Devices().DeactivateDevice(two);
    world_->Devices().DeactivateDevice(one);
}

TEST_F(RegistryOfTwoDevices, SocketValueOfFourBytesFailsInit) {
    sim::DeviceKeys keys;
    keys.rawSckt = std::vector<uint8_t>{0, 0, 0, 0};
    EXPECT_EQ(world_->Devices().ActivateDevice(keys), nullptr);
}

TEST_F(RegistryOfTwoDevices, ActiveKeyWithoutSocketFailsInitAfterTheGlobalKeyWasRead) {
    WriteValue(kGlobalKey, u"IoAddress", {0x60, 0x03, 0x00, 0x00});
    WriteValue(kOwnActiveKey, u"IOAddress", {0x80, 0x03, 0x00, 0x00});
    EXPECT_EQ(KVZ_Init(kOwnActiveKey), 0u);
    EXPECT_EQ(ioAddress.load(), 0x360u);
}

TEST_F(RegistryOfTwoDevices, MissingActiveKeyFailsInit) {
    EXPECT_EQ(KVZ_Init(u"Drivers\\Active\\NoSuchKey"), 0u);
    EXPECT_EQ(KVZ_Init(nullptr), 0u);
}

TEST_F(RegistryOfTwoDevices, ShortGlobalAddressGivesItsOwnBytesOnly) {
    ioAddress = 0x12345678;
    WriteValue(kGlobalKey, u"IoAddress", {0x20, 0x03});
    ReadGlobalConfig();
    EXPECT_EQ(ioAddress.load(), 0x320u);
}

TEST_F(RegistryOfTwoDevices, GlobalAddressTakesTheFirstFourBytesOfALongerValue) {
    WriteValue(kGlobalKey, u"IoAddress", {0x20, 0x03, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD});
    ReadGlobalConfig();
    EXPECT_EQ(ioAddress.load(), 0x320u);
}

TEST_F(RegistryOfTwoDevices, GlobalAddressLongerThanItsBufferIsIgnored) {
    ioAddress = 0x340;
    WriteValue(kGlobalKey, u"IoAddress", std::vector<uint8_t>(81, 0x11));
    ReadGlobalConfig();
    EXPECT_EQ(ioAddress.load(), 0x340u);
}

TEST_F(RegistryOfTwoDevices, ShortActiveAddressGivesItsOwnBytesOnly) {
    ioAddress = 0x12345678;
    WriteValue(kOwnActiveKey, u"Sckt", {0, 0});
    WriteValue(kOwnActiveKey, u"IOAddress", {0x40, 0x03});
    ASSERT_EQ(ReadActiveKey(kOwnActiveKey, Ctx()), 1u);
    EXPECT_EQ(ioAddress.load(), 0x340u);
}

TEST_F(RegistryOfTwoDevices, ActiveAddressLongerThanFourBytesLeavesTheAddressAlone) {
    ioAddress = 0x320;
    WriteValue(kOwnActiveKey, u"Sckt", {0, 0});
    WriteValue(kOwnActiveKey, u"IOAddress", {0x40, 0x03, 0, 0, 0});
    ASSERT_EQ(ReadActiveKey(kOwnActiveKey, Ctx()), 1u);
    EXPECT_EQ(ioAddress.load(), 0x320u);
}

TEST_F(RegistryOfTwoDevices, SocketValueSetsSocketAndFunction) {
    WriteValue(kOwnActiveKey, u"Sckt", {3, 1});
    ASSERT_EQ(ReadActiveKey(kOwnActiveKey, Ctx()), 1u);
    EXPECT_EQ(Ctx()->socket.uSocket, 3);
    EXPECT_EQ(Ctx()->socket.uFunction, 1);
}

TEST_F(RegistryOfTwoDevices, OneByteSocketValueIsZeroExtended) {
    Ctx()->socket = {3, 1};
    WriteValue(kOwnActiveKey, u"Sckt", {2});
    ASSERT_EQ(ReadActiveKey(kOwnActiveKey, Ctx()), 1u);
    EXPECT_EQ(Ctx()->socket.uSocket, 2);
    EXPECT_EQ(Ctx()->socket.uFunction, 0) << "the function byte the value does not have is 0";
}

class WindowAtActiveKeyAddress : public InitialisedDevice {
protected:
    void SetUp() override {
        WorldOptions options;
        options.cardIoBase = 0x340;
        options.globalIoAddress = 0x320;
        options.keys.ioAddress = 0x340;
        Build(options);
    }
};

TEST_F(WindowAtActiveKeyAddress, OpenMapsTheWindowWhereTheCardDecodes) {
    Open();
    bool mappedThere = false;
    for (const sim::WindowInfo& window : Services().Windows()) {
        if (window.mapped && !window.released && window.cardAddress == 0x340) mappedThere = true;
    }
    EXPECT_TRUE(mappedThere);
    EXPECT_EQ(Ctx()->hwIdentifier, 2u);
}

}  // namespace
}  // namespace driver_test
