#include <gtest/gtest.h>

#include <string>

#include "module_test_link.h"
#include "sim/hci.h"
#include "sim/module_ericsson.h"
#include "sim/module_factory.h"
#include "sim/module_tervalo.h"

namespace sim {
namespace {

using testing_link::Bytes;
using testing_link::TestLink;

struct CardTypeCase {
    uint8_t cardType;
    uint32_t powerOnRate;
    bool ericsson;
};

class ModuleFactoryCardTypes : public ::testing::TestWithParam<CardTypeCase> {};

TEST_P(ModuleFactoryCardTypes, BuildsTheCardTypesModule) {
    auto module = MakeModule(GetParam().cardType, ModuleOptions{});
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->Rate(), GetParam().powerOnRate);
    EXPECT_EQ(dynamic_cast<EricssonModule*>(module.get()) != nullptr, GetParam().ericsson);
    EXPECT_EQ(dynamic_cast<TervaloModule*>(module.get()) != nullptr, !GetParam().ericsson);
    std::unique_ptr<Module> asCardSees = std::move(module);  // what the card holds
    EXPECT_NE(asCardSees, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, ModuleFactoryCardTypes,
                         ::testing::Values(CardTypeCase{2, 57600, true}, CardTypeCase{3, 115200, false},
                                           CardTypeCase{0, 115200, false}, CardTypeCase{15, 115200, false}),
                         [](const ::testing::TestParamInfo<CardTypeCase>& row) {
                             return "CardType" + std::to_string(row.param.cardType);
                         });

TEST(ModuleFactory, BuiltinControllerReportsTheAddressOfTheOptions) {
    ModuleOptions options;
    options.address = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    options.knobs.junkAfterReset = false;
    auto module = MakeModule(2, options);
    TestLink link(*module);
    link.Send(hci::Command(hci::kReadBdAddr));
    EXPECT_EQ(link.Take(13), (Bytes{0x04, 0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00, 1, 2, 3, 4, 5, 6}));
}

TEST(ModuleFactory, KnobsOfTheOptionsHoldFromPowerOn) {
    ModuleOptions options;
    options.knobs.vendorAnswer.delayMs = 7;
    options.knobs.clearToSendHeld = true;
    auto module = MakeModule(2, options);
    EXPECT_EQ(module->Knobs().vendorAnswer.delayMs, 7u);
    EXPECT_FALSE(module->ClearToSend());
}

TEST(ModuleFactory, RefusesWhenBtvirtsSocketDoesNotAnswer) {
    ModuleOptions options;
    options.controller = ControllerKind::Btvirt;
    options.btvirtSocketPath = "/nonexistent/bt-server-bredr";
    EXPECT_EQ(MakeModule(2, options), nullptr);
}

TEST(ModuleFactory, RefusesANullController) { EXPECT_EQ(MakeModule(2, ModuleOptions{}, nullptr), nullptr); }

}  // namespace
}  // namespace sim
