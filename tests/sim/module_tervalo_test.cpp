#include <gtest/gtest.h>

#include <string>

#include "module_test_link.h"
#include "sim/hci.h"
#include "sim/module_tervalo.h"

namespace sim {
namespace {

using testing_link::Bytes;
using testing_link::ModuleOnBuiltin;
using testing_link::NoJunk;

// A Tervalo module on the built-in controller, out of reset, no junk.
class TervaloModuleWorld : public ::testing::Test {
protected:
    TervaloModuleWorld() : world(3, NoJunk()) {}
    BluetoothModule& module() { return *world.module; }
    ModuleOnBuiltin world;
};

TEST_F(TervaloModuleWorld, RunsAt115200UntilTheCardLatchesARate) { EXPECT_EQ(module().Rate(), 115200u); }

class TervaloLatchedRates : public TervaloModuleWorld, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(TervaloLatchedRates, FollowsTheLatchedRateAcrossAReset) {
    module().LatchRate(GetParam());
    EXPECT_EQ(module().Rate(), GetParam());
    world.PowerCycle();
    EXPECT_EQ(module().Rate(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, TervaloLatchedRates, ::testing::Values(38400u, 115200u, 460800u, 921600u),
                         [](const ::testing::TestParamInfo<uint32_t>& row) {
                             return "At" + std::to_string(row.param);
                         });

TEST_F(TervaloModuleWorld, VendorRateCommandIsJustAnotherCommand) {
    world.link->Send({0x01, 0x09, 0xFC, 0x01, 0x00});
    EXPECT_EQ(world.link->Take(7), (Bytes{0x04, 0x0F, 0x04, 0x01, 0x01, 0x09, 0xFC}));
    EXPECT_EQ(module().Rate(), 115200u);
    EXPECT_EQ(module().Counters().vendorCommands, 0u);
    EXPECT_EQ(world.controller->UnknownCommands(), 1u);
}

}  // namespace
}  // namespace sim
