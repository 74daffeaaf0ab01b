// The driver library's attach entry binds Card Services and refuses to load
// without any of its sixteen functions; the export table names the twenty
// entry points.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "btcard/stream_interface.h"
#include "driver/card_services_client.h"
#include "platform/constants.h"
#include "sim/card_services.h"
#include "sim/device_manager.h"
#include "tools/driver_module.h"

namespace driver_test {
namespace {

const char* const kBoundFunctions[] = {
    "CardRegisterClient",
    "CardDeregisterClient",
    "CardGetFirstTuple",
    "CardGetNextTuple",
    "CardGetTupleData",
    "CardGetParsedTuple",
    "CardRequestWindow",
    "CardReleaseWindow",
    "CardMapWindow",
    "CardRequestConfiguration",
    "CardReleaseConfiguration",
    "CardRequestIRQ",
    "CardReleaseIRQ",
    "CardGetStatus",
    "WRITE_PORT_UCHAR",
    "READ_PORT_UCHAR",
};

plat::BOOL Attach() { return DriverDllMain(nullptr, plat::DLL_PROCESS_ATTACH, nullptr); }

TEST(LibraryAttach, BindsAllSixteenFunctionsWhenCardServicesHasThem) {
    sim::CardServices services;
    EXPECT_EQ(Attach(), plat::kTrue);
    EXPECT_NE(cardServices.CardRegisterClient, nullptr);
    EXPECT_NE(cardServices.CardReleaseIRQ, nullptr);
    EXPECT_NE(cardServices.READ_PORT_UCHAR, nullptr);
}

TEST(LibraryAttach, OtherReasonsDoNothingAndSucceed) {
    EXPECT_EQ(DriverDllMain(nullptr, plat::DLL_PROCESS_DETACH, nullptr), plat::kTrue);
    EXPECT_EQ(DriverDllMain(nullptr, plat::DLL_THREAD_ATTACH, nullptr), plat::kTrue);
    EXPECT_EQ(DriverDllMain(nullptr, plat::DLL_THREAD_DETACH, nullptr), plat::kTrue);
}

TEST(LibraryAttach, RefusesWithoutPcmcia) {
    sim::CardServicesOptions options;
    options.installPcmcia = false;
    sim::CardServices services(options);
    EXPECT_EQ(Attach(), plat::kFalse);
}

TEST(LibraryAttach, RefusesWithoutCeddkAlthoughItsFunctionsAreNeverCalled) {
    sim::CardServicesOptions options;
    options.installCeddk = false;
    sim::CardServices services(options);
    EXPECT_EQ(Attach(), plat::kFalse);
}

class LibraryAttachWithoutFunction : public ::testing::TestWithParam<const char*> {};

TEST_P(LibraryAttachWithoutFunction, RefusesToLoad) {
    sim::CardServicesOptions options;
    options.missingFunctions = {GetParam()};
    sim::CardServices services(options);
    EXPECT_EQ(Attach(), plat::kFalse);
}

TEST_P(LibraryAttachWithoutFunction, DeviceManagerCannotLoadTheDriver) {
    tools::RegisterDriverModule();
    sim::CardServicesOptions options;
    options.missingFunctions = {GetParam()};
    sim::CardServices services(options);
    sim::DeviceManager devices;
    std::string error;
    EXPECT_FALSE(devices.LoadDriver(&error));
}

INSTANTIATE_TEST_SUITE_P(Functions, LibraryAttachWithoutFunction, ::testing::ValuesIn(kBoundFunctions),
                         [](const ::testing::TestParamInfo<const char*>& row) { return std::string(row.param); });

TEST(LibraryExports, NameTheTenEntryPointsUnderBothPrefixes) {
    size_t count = 0;
    const plat::ExportEntry* exports = DriverExports(&count);
    ASSERT_EQ(count, 20u);
    std::set<std::string> names;
    for (size_t i = 0; i < count; ++i) {
        EXPECT_NE(exports[i].function, nullptr) << exports[i].name;
        names.insert(exports[i].name);
    }
    for (const char* prefix : {"KVZ_", "COM_"}) {
        for (const char* entry :
             {"Init", "Deinit", "Open", "Close", "Read", "Write", "Seek", "IOControl", "PowerUp", "PowerDown"}) {
            EXPECT_EQ(names.count(std::string(prefix) + entry), 1u) << prefix << entry;
        }
    }
}

}  // namespace
}  // namespace driver_test
