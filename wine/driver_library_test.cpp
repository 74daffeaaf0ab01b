// The driver as it ships: BTCARD.DLL loaded by the device manager with the
// platform's loader, on a card reached through the real PCMCIA.DLL and
// CEDDK.DLL libraries. The device manager (sim/device_manager.cpp) writes
// the driver's keys with the registry API, loads the library by name, binds
// the entry points by their prefix and calls them; the card model behind the
// libraries runs in this program.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "btcard/vendor_codes.h"
#include "platform/platform.h"
#include "platform/serial_records.h"
#include "sim/bluetooth_module.h"
#include "sim/card.h"
#include "sim/controller.h"
#include "sim/module_factory.h"
#include "sim/world.h"
#include "wine/loaded_libraries.h"

namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

constexpr uint32_t kSerialWait = 10000;  // generous: only a broken driver waits it out
const std::string kRemovalNotice = "Card is removed or we have other HW/Driver problems. Greetings from down under.";

// Keeps what the host sent and sends what the test gives it.
class RecordingController : public sim::Controller {
public:
    void SetSink(Sink sink) override {
        std::lock_guard<std::mutex> guard(mutex_);
        sink_ = std::move(sink);
    }
    void FromHost(const uint8_t* packet, size_t length) override {
        std::lock_guard<std::mutex> guard(mutex_);
        received_.insert(received_.end(), packet, packet + length);
        changed_.notify_all();
    }
    void Reset() override {}

    void SendToHost(const Bytes& packet) {
        Sink sink;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            sink = sink_;
        }
        ASSERT_TRUE(sink) << "the module has not connected its controller";
        sink(packet);
    }
    // Every byte of every packet from the host, in order.
    bool WaitForBytes(size_t count, milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
    }
    Bytes Received() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return received_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Sink sink_;
    Bytes received_;
};

// An HCI ACL data packet in H4 framing: indicator 2, handle, length, data.
Bytes AclPacket(uint16_t handle, size_t length, uint8_t first) {
    Bytes packet{0x02, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8), static_cast<uint8_t>(length),
                 static_cast<uint8_t>(length >> 8)};
    for (size_t i = 0; i < length; ++i) packet.push_back(static_cast<uint8_t>(first + i * 7));
    return packet;
}

struct CardCase {
    const char* name;
    uint8_t type;
    uint32_t switchedRate;  // a rate the card's line-rate switch goes to
};

const CardCase kCardCases[] = {
    {"Ericsson", sim::kEricssonCardType, 115200},
    {"Tervalo", sim::kTervaloCardType, 921600},
};

std::string CaseName(const ::testing::TestParamInfo<CardCase>& row) { return row.param.name; }

// A card of the case's type in socket 0, the driver library loaded and the
// device activated and opened, as a stack opens a serial port.
class OpenDriverLibrary : public ::testing::TestWithParam<CardCase> {
protected:
    void SetUp() override {
        world_ = std::make_unique<sim::World>();
        auto controller = std::make_unique<RecordingController>();
        controller_ = controller.get();
        sim::ModuleOptions moduleOptions;
        moduleOptions.knobs.junkAfterReset = false;  // the traffic case counts every byte
        auto module = sim::MakeModule(GetParam().type, moduleOptions, std::move(controller));
        ASSERT_NE(module, nullptr);
        module_ = module.get();
        sim::CardOptions cardOptions;
        cardOptions.typeCode = GetParam().type;
        card_ = &world_->InsertCard(0, std::move(module), cardOptions);

        std::string error;
        device_ = world_->Devices().ActivateDevice(sim::DeviceKeys{}, &error);
        ASSERT_NE(device_, nullptr) << error;
        ASSERT_TRUE(wine_test::LibraryLoaded(u"BTCARD.DLL")) << "the driver is the loaded library";
        open_ = device_->Open();
        ASSERT_NE(open_, 0u);
    }
    void TearDown() override {
        if (open_ != 0) device_->Close(open_);
        world_.reset();
    }

    plat::BOOL Ioctl(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength) {
        uint32_t returned = 0;
        return device_->IOControl(open_, code, in, inLength, out, outLength, &returned);
    }
    void SetTimeouts(const plat::COMMTIMEOUTS& timeouts) {
        ASSERT_EQ(Ioctl(plat::IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts, nullptr, 0), 1);
    }
    plat::DCB GetDcb() {
        plat::DCB dcb{};
        EXPECT_EQ(Ioctl(plat::IOCTL_SERIAL_GET_DCB, nullptr, 0, &dcb, sizeof dcb), 1);
        return dcb;
    }
    // Reads until `count` bytes arrived or a read brings nothing.
    Bytes ReadBytes(size_t count) {
        Bytes all;
        while (all.size() < count) {
            Bytes chunk(count - all.size());
            const uint32_t got = device_->Read(open_, chunk.data(), static_cast<uint32_t>(chunk.size()));
            if (got == 0) break;
            all.insert(all.end(), chunk.begin(), chunk.begin() + got);
        }
        return all;
    }

    std::unique_ptr<sim::World> world_;
    RecordingController* controller_ = nullptr;
    sim::BluetoothModule* module_ = nullptr;
    sim::Card* card_ = nullptr;
    sim::Device* device_ = nullptr;
    uintptr_t open_ = 0;
};

TEST_P(OpenDriverLibrary, OpenMapsTheWindowConfiguresAndResetsTheCard) {
    const sim::CardState state = card_->State();
    EXPECT_TRUE(state.configured);
    EXPECT_FALSE(state.inReset);
    EXPECT_EQ(state.typeCode, GetParam().type);
    EXPECT_TRUE(world_->Services().IrqHeld(0));
    const std::vector<sim::WindowInfo> windows = world_->Services().Windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_TRUE(windows[0].mapped);
    EXPECT_EQ(windows[0].cardAddress, 0x300u);

    // The vendor reset holds the card and its module in reset and lets go.
    EXPECT_EQ(Ioctl(IOCTL_OSKRA_RESET, nullptr, 0, nullptr, 0), 1);
    EXPECT_FALSE(card_->State().inReset);
    EXPECT_FALSE(module_->InReset());
}

TEST_P(OpenDriverLibrary, LineRateSwitchMovesTheCardAndItsModule) {
    // Binary, no flow control, 8 data bits: the settings a stack gives.
    plat::DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = GetParam().switchedRate;
    dcb.ByteSize = 8;
    // Under Wine nothing runs at real-time priority: on a busy machine the
    // Ericsson module's answer can come after the driver's wait for it. The
    // driver then resets the card to its start-up rate and fails the
    // request, and a stack tries again, as this does.
    bool switched = false;
    for (int attempt = 0; attempt < 3 && !switched; ++attempt) {
        switched = Ioctl(plat::IOCTL_SERIAL_SET_DCB, &dcb, sizeof dcb, nullptr, 0) == 1;
    }
    ASSERT_TRUE(switched);
    EXPECT_EQ(GetDcb().BaudRate, GetParam().switchedRate);
    const sim::CardState state = card_->State();
    EXPECT_EQ(state.cardRate, GetParam().switchedRate);
    EXPECT_EQ(state.moduleRate, GetParam().switchedRate);
}

TEST_P(OpenDriverLibrary, HciTrafficCrossesBothWaysIntact) {
    SetTimeouts(plat::COMMTIMEOUTS{0, 0, kSerialWait, 0, kSerialWait});

    // To the controller: a command and ACL packets of every size class.
    Bytes toController{0x01, 0x03, 0x0C, 0x00};  // HCI_Reset
    for (size_t length : {1u, 14u, 15u, 16u, 31u, 64u, 300u}) {
        const Bytes packet = AclPacket(0x002A, length, static_cast<uint8_t>(length));
        toController.insert(toController.end(), packet.begin(), packet.end());
    }
    ASSERT_EQ(device_->Write(open_, toController.data(), static_cast<uint32_t>(toController.size())),
              toController.size());
    ASSERT_TRUE(controller_->WaitForBytes(toController.size(), milliseconds(kSerialWait)));
    EXPECT_EQ(controller_->Received(), toController);

    // From the controller: an event and ACL packets the same way.
    Bytes toHost{0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};  // its Command Complete
    controller_->SendToHost(toHost);
    for (size_t length : {1u, 15u, 30u, 31u, 32u, 200u}) {
        const Bytes packet = AclPacket(0x002A, length, static_cast<uint8_t>(0x80 + length));
        controller_->SendToHost(packet);
        toHost.insert(toHost.end(), packet.begin(), packet.end());
    }
    EXPECT_EQ(ReadBytes(toHost.size()), toHost);
}

TEST_P(OpenDriverLibrary, RemovalWakesAReaderThatWaits) {
    SetTimeouts(plat::COMMTIMEOUTS{5, 0, kSerialWait, 0, kSerialWait});
    Bytes buffer(200, 0xEE);
    std::future<uint32_t> read = std::async(std::launch::async, [&] {
        return device_->Read(open_, buffer.data(), static_cast<uint32_t>(buffer.size()));
    });
    ASSERT_EQ(read.wait_for(milliseconds(200)), std::future_status::timeout) << "the reader should be waiting";
    ASSERT_TRUE(world_->GetSocket(0).RemoveCard());
    ASSERT_EQ(read.wait_for(milliseconds(kSerialWait)), std::future_status::ready);
    ASSERT_EQ(read.get(), kRemovalNotice.size() + 1);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + kRemovalNotice.size()), kRemovalNotice);
    EXPECT_EQ(buffer[kRemovalNotice.size()], 0);
}

TEST_P(OpenDriverLibrary, CloseAndDeinitGiveEverythingBack) {
    ASSERT_EQ(device_->Close(open_), 1);
    open_ = 0;
    EXPECT_FALSE(card_->State().configured);
    for (const sim::WindowInfo& window : world_->Services().Windows()) EXPECT_TRUE(window.released);
    EXPECT_EQ(world_->Services().ClientCount(), 1u);

    EXPECT_TRUE(world_->Devices().DeactivateDevice(device_));
    device_ = nullptr;
    EXPECT_EQ(world_->Services().ClientCount(), 0u);
    world_->Devices().UnloadDriver();
    EXPECT_EQ(wine_test::LibraryLoaded(u"BTCARD.DLL"), false) << "the device manager freed the library";
}

INSTANTIATE_TEST_SUITE_P(Cards, OpenDriverLibrary, ::testing::ValuesIn(kCardCases), CaseName);

// The library's exports: the twenty entry points under their plain names.
TEST(DriverLibraryExports, AreTheTwentyEntryPointsByTheirUndecoratedNames) {
    sim::World world;
    plat::Handle library = plat::LoadLibrary(u"BTCARD.DLL");
    ASSERT_NE(library, nullptr) << plat::GetLastError();
    for (const char* prefix : {"KVZ_", "COM_"}) {
        for (const char* name : sim::kStreamEntryPointNames) {
            const std::string exported = std::string(prefix) + name;
            const std::u16string wideName(exported.begin(), exported.end());
            EXPECT_NE(plat::GetProcAddress(library, wideName.c_str()), nullptr) << exported;
        }
    }
    // The attach entry and the driver's own routines are not exports.
    for (const char16_t* internal : {u"DllMain", u"DriverDllMain", u"BindCardServices", u"CardEventCallback"}) {
        EXPECT_EQ(plat::GetProcAddress(library, internal), nullptr);
    }
    EXPECT_EQ(plat::FreeLibrary(library), 1);
}

// The COM_ twins serve the device as well: the device manager binds them by
// their prefix when the driver is installed as a serial port.
TEST(DriverLibraryAsSerialPort, ComEntryPointsOpenTheDevice) {
    sim::WorldOptions options;
    options.deviceManager.prefix = "COM";
    sim::World world(options);
    world.InsertCard(0, sim::MakeModule(sim::kEricssonCardType, sim::ModuleOptions{}));
    std::string error;
    sim::Device* device = world.Devices().ActivateDevice(sim::DeviceKeys{}, &error);
    ASSERT_NE(device, nullptr) << error;
    const uintptr_t open = device->Open();
    ASSERT_NE(open, 0u);
    EXPECT_EQ(device->Close(open), 1);
}

// A platform whose Card Services lack a function the driver binds: the
// library refuses to load, and no entry point is ever called.
struct MissingCase {
    const char* name;
    const char* missingFunction;  // null: PCMCIA.DLL itself is missing
};

class CardServicesWithout : public ::testing::TestWithParam<MissingCase> {};

TEST_P(CardServicesWithout, DriverLibraryRefusesToLoad) {
    // The process keeps the first Card Services libraries it loaded.
    if (wine_test::LibraryLoaded(u"PCMCIA.DLL") || wine_test::LibraryLoaded(u"CEDDK.DLL")) {
        GTEST_SKIP() << "needs a process of its own (ctest runs each case alone)";
    }
    sim::WorldOptions options;
    if (GetParam().missingFunction == nullptr) {
        options.cardServices.installPcmcia = false;
    } else {
        options.cardServices.missingFunctions = {GetParam().missingFunction};
    }
    sim::World world(options);
    world.InsertCard(0, sim::MakeModule(sim::kEricssonCardType, sim::ModuleOptions{}));
    std::string error;
    EXPECT_FALSE(world.Devices().LoadDriver(&error));
    EXPECT_EQ(wine_test::LibraryLoaded(u"BTCARD.DLL"), false);
    EXPECT_EQ(world.Services().ClientCount(), 0u);
}

const MissingCase kMissingCases[] = {
    {"CardGetStatus", "CardGetStatus"},
    {"CardReleaseIRQ", "CardReleaseIRQ"},
    {"READ_PORT_UCHAR", "READ_PORT_UCHAR"},
    {"PcmciaLibrary", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Platforms, CardServicesWithout, ::testing::ValuesIn(kMissingCases),
                         [](const ::testing::TestParamInfo<MissingCase>& row) { return row.param.name; });

}  // namespace
