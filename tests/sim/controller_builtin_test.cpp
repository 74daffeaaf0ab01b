#include <gtest/gtest.h>

#include <vector>

#include "sim/builtin_controller.h"
#include "sim/hci.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

const BdAddr kAddress = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

// A built-in controller whose answers are collected.
class BuiltinControllerWorld : public ::testing::Test {
protected:
    BuiltinControllerWorld() : controller(kAddress) {
        controller.SetSink([this](const Bytes& p) { answers.push_back(p); });
    }

    std::vector<Bytes> Send(const Bytes& packet) {
        answers.clear();
        controller.FromHost(packet.data(), packet.size());
        return answers;
    }

    BuiltinController controller;
    std::vector<Bytes> answers;
};

struct CommandCase {
    const char* name;
    Bytes command;
    Bytes answer;
};

class BuiltinControllerCommands : public BuiltinControllerWorld, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(BuiltinControllerCommands, AnswersEachCommand) {
    const auto got = Send(GetParam().command);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BuiltinControllerCommands,
    ::testing::Values(
        CommandCase{"Reset", {0x01, 0x03, 0x0C, 0x00}, {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}},
        CommandCase{"ReadLocalVersion",
                    {0x01, 0x01, 0x10, 0x00},
                    {0x04, 0x0E, 0x0C, 0x01, 0x01, 0x10, 0x00, 0x01, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00}},
        CommandCase{"ReadBdAddr",
                    {0x01, 0x09, 0x10, 0x00},
                    {0x04, 0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
        CommandCase{"ReadBufferSize",
                    {0x01, 0x05, 0x10, 0x00},
                    // ACL 1021 (0x03FD), SCO 64, 8 ACL packets, 1 SCO packet
                    {0x04, 0x0E, 0x0B, 0x01, 0x05, 0x10, 0x00, 0xFD, 0x03, 0x40, 0x08, 0x00, 0x01, 0x00}},
        CommandCase{"ReadLoopbackMode", {0x01, 0x01, 0x18, 0x00}, {0x04, 0x0E, 0x05, 0x01, 0x01, 0x18, 0x00, 0x00}},
        CommandCase{"UnknownOpcode", {0x01, 0x1A, 0x0C, 0x01, 0x03}, {0x04, 0x0F, 0x04, 0x01, 0x01, 0x1A, 0x0C}},
        CommandCase{"VendorOpcodeIsUnknownToIt",
                    {0x01, 0x09, 0xFC, 0x01, 0x02},
                    {0x04, 0x0F, 0x04, 0x01, 0x01, 0x09, 0xFC}},
        CommandCase{"WrongParameterLength", {0x01, 0x03, 0x0C, 0x01, 0x00}, {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x12}},
        CommandCase{"RemoteLoopbackRefused",
                    {0x01, 0x02, 0x18, 0x01, 0x02},
                    {0x04, 0x0E, 0x04, 0x01, 0x02, 0x18, 0x12}}),
    [](const ::testing::TestParamInfo<CommandCase>& row) { return row.param.name; });

TEST_F(BuiltinControllerWorld, SupportedCommandsNameItsCommands) {
    const auto got = Send(hci::Command(hci::kReadLocalSupportedCommands));
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 3u + 4u + 64u);
    EXPECT_EQ(Bytes(got[0].begin(), got[0].begin() + 7), (Bytes{0x04, 0x0E, 0x44, 0x01, 0x02, 0x10, 0x00}));
    const uint8_t* commands = got[0].data() + 7;
    EXPECT_EQ(commands[5], 0x80);   // Reset
    EXPECT_EQ(commands[14], 0x88);  // Read Local Version Information, Read Buffer Size
    EXPECT_EQ(commands[15], 0x02);  // Read BD_ADDR
    EXPECT_EQ(commands[16], 0x03);  // Read and Write Loopback Mode
}

TEST_F(BuiltinControllerWorld, IgnoresCommandWhoseLengthByteDisagreesWithItsSize) {
    EXPECT_TRUE(Send({0x01, 0x03, 0x0C, 0x02, 0x00}).empty());
    EXPECT_EQ(controller.CommandsSeen(), 0u);
}

TEST_F(BuiltinControllerWorld, DropsAclOutsideLoopback) {
    EXPECT_TRUE(Send({0x02, 0x01, 0x00, 0x01, 0x00, 0x42}).empty());
    EXPECT_EQ(controller.DataPacketsDropped(), 1u);
}

// The controller in local loopback.
class LocalLoopbackWorld : public BuiltinControllerWorld {
protected:
    void SetUp() override { entered = Send(hci::Command(hci::kWriteLoopbackMode, {0x01})); }
    std::vector<Bytes> entered;
};

TEST_F(LocalLoopbackWorld, EnteringReportsOneAclConnection) {
    ASSERT_EQ(entered.size(), 2u);
    EXPECT_EQ(entered[0], (Bytes{0x04, 0x0E, 0x04, 0x01, 0x02, 0x18, 0x00}));
    EXPECT_EQ(entered[1], (Bytes{0x04, 0x03, 0x0B, 0x00, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x01, 0x00}));
    EXPECT_EQ(controller.LoopbackMode(), 0x01);
    EXPECT_EQ(Send(hci::Command(hci::kReadLoopbackMode))[0], (Bytes{0x04, 0x0E, 0x05, 0x01, 0x01, 0x18, 0x00, 0x01}));
}

TEST_F(LocalLoopbackWorld, AclComesBackUnchangedAndIsCredited) {
    const Bytes acl = {0x02, 0x01, 0x20, 0x04, 0x00, 0xDE, 0xAD, 0xBE, 0xEF};
    for (int i = 0; i < 3; ++i) {
        const auto got = Send(acl);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], acl);
        EXPECT_EQ(got[1], (Bytes{0x04, 0x13, 0x05, 0x01, 0x01, 0x00, 0x01, 0x00}));
    }
}

TEST_F(LocalLoopbackWorld, AclOnAnotherHandleIsDropped) {
    EXPECT_TRUE(Send({0x02, 0x02, 0x20, 0x01, 0x00, 0x42}).empty());
    EXPECT_EQ(controller.DataPacketsDropped(), 1u);
}

TEST_F(LocalLoopbackWorld, OtherCommandsComeBackAsLoopbackCommandEvents) {
    const auto got = Send(hci::Command(hci::kReadBdAddr));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Bytes{0x04, 0x19, 0x03, 0x09, 0x10, 0x00}));
    // Read_Buffer_Size is still the controller's own.
    EXPECT_EQ(Send(hci::Command(hci::kReadBufferSize))[0][1], hci::kCommandCompleteEvent);
}

TEST_F(LocalLoopbackWorld, LeavingDisconnectsTheHandle) {
    const auto got = Send(hci::Command(hci::kWriteLoopbackMode, {0x00}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Bytes{0x04, 0x0E, 0x04, 0x01, 0x02, 0x18, 0x00}));
    EXPECT_EQ(got[1], (Bytes{0x04, 0x05, 0x04, 0x00, 0x01, 0x00, 0x16}));
    EXPECT_TRUE(Send({0x02, 0x01, 0x00, 0x01, 0x00, 0x42}).empty());
}

TEST_F(LocalLoopbackWorld, HciResetAndPowerOnBothEndTheLoopback) {
    Send(hci::Command(hci::kReset));
    EXPECT_EQ(controller.LoopbackMode(), 0x00);
    Send(hci::Command(hci::kWriteLoopbackMode, {0x01}));
    controller.Reset();
    EXPECT_EQ(controller.LoopbackMode(), 0x00);
}

}  // namespace
}  // namespace sim
