#include "tests/driver/driver_world.h"

#include <string>
#include <thread>

#include "device/device_context.h"
#include "driver/card_services_client.h"
#include "driver/registry_config.h"
#include "engine/line_rate.h"
#include "engine/register_map.h"
#include "engine/register_window.h"
#include "platform/constants.h"
#include "platform/platform.h"
#include "sim/module_factory.h"
#include "support/ring_buffer.h"
#include "tools/driver_module.h"
#include "tools/stack_priority.h"

namespace driver_test {

uint32_t SetLineRateAsStack(DeviceContext* ctx, uint32_t rate) {
    tools::AsStackThread asStack;
    return SetLineRate(ctx, rate);
}

void InitialisedDevice::Build(const WorldOptions& options) {
    options_ = options;
    ioAddress = kDefaultIoAddress;
    tools::RegisterDriverModule();

    sim::WorldOptions worldOptions;
    worldOptions.paced = options.paced;
    worldOptions.cardServices = options.cardServices;
    world_ = std::make_unique<sim::World>(worldOptions);

    sim::ModuleOptions moduleOptions;
    moduleOptions.knobs.junkAfterReset = options.junkAfterReset;
    moduleOptions.knobs.silent = options.silentModule;
    auto module = sim::MakeModule(options.cardType, moduleOptions);
    module_ = module.get();
    sim::CardOptions cardOptions;
    cardOptions.typeCode = options.cardType;
    cardOptions.ioBase = options.cardIoBase;
    card_ = &world_->InsertCard(0, std::move(module), cardOptions);

    if (options.globalIoAddress) world_->Devices().WriteGlobalKey(options.globalIoAddress);
    std::string error;
    device_ = world_->Devices().ActivateDevice(options.keys, &error);
    ASSERT_NE(device_, nullptr) << error;
}

void InitialisedDevice::TearDown() {
    if (open_ != 0) Close();
    if (device_ != nullptr) world_->Devices().DeactivateDevice(device_);
    device_ = nullptr;
    world_.reset();
}

void InitialisedDevice::Open() {
    open_ = device_->Open();
    ASSERT_NE(open_, 0u);
}

void InitialisedDevice::Close() {
    EXPECT_EQ(device_->Close(open_), plat::kTrue);
    open_ = 0;
}

plat::BOOL InitialisedDevice::Ioctl(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                                    uint32_t* bytesReturned) {
    uint32_t ignored = 0;
    return DeviceEntryPoints::Ioctl(code, in, inLength, out, outLength,
                                    bytesReturned != nullptr ? bytesReturned : &ignored);
}

uint32_t InitialisedDevice::InQueue() {
    plat::SERIAL_DEV_STATUS status{};
    EXPECT_TRUE(Ioctl(plat::IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status));
    return status.ComStat.cbInQue;
}

void MappedCardWindow::MapCard(WorldOptions options) {
    options.silentModule = true;
    options.junkAfterReset = false;
    Build(options);
    if (HasFatalFailure()) return;
    DeviceContext* ctx = Ctx();

    plat::CARD_WINDOW_PARMS window{};
    window.hSocket = ctx->socket;
    window.fAttributes = 5;
    window.uWindowSize = kWindowSize;
    window.fAccessSpeed = 8;
    windowHandle_ = cardServices.CardRequestWindow(ctx->clientHandle, &window);
    ASSERT_NE(windowHandle_, nullptr);
    auto* registers = static_cast<volatile uint8_t*>(
        cardServices.CardMapWindow(windowHandle_, 0x300, kWindowSize, nullptr));
    ASSERT_NE(registers, nullptr);
    plat::CARD_CONFIG_INFO config{};
    config.hSocket = ctx->socket;
    config.fAttributes = 2;
    config.fInterfaceType = 2;
    config.uVcc = 50;
    config.fRegisters = 1;
    config.uConfigReg = 0x20;
    ASSERT_EQ(cardServices.CardRequestConfiguration(ctx->clientHandle, &config), plat::CERR_SUCCESS);
    ctx->windowHandle = windowHandle_;
    SetRegisterWindow(ctx, registers);

    // The state a card reset leaves, without its sleeps.
    ctx->hwIdentifier = options.cardType;
    ctx->currentBaud = options.cardType == kEricssonCard ? 57600u : 115200u;
    ctx->nextRxSlot = 0;
    ctx->nextTxSlot = 0;
    ctx->txSlotBusy[0] = ctx->txSlotBusy[1] = 0;
    ctx->awaitingSync = 0;
    ctx->settled = 1;
    SetAuxControl(ctx, 0x2E);
    SetLineControl(ctx, 0x68);
    ctx->receiveBuffer->clear();
    ctx->sendBuffer->clear();
    CardSocket().Trace().Clear();
}

void MappedCardWindow::TearDown() {
    if (device_ != nullptr) {
        DeviceContext* ctx = Ctx();
        SetRegisterWindow(ctx, nullptr);
        cardServices.CardReleaseConfiguration(ctx->clientHandle, ctx->socket);
        if (windowHandle_ != nullptr) cardServices.CardReleaseWindow(windowHandle_);
        ctx->windowHandle = nullptr;
    }
    InitialisedDevice::TearDown();
}

bool WaitUntil(const std::function<bool()>& condition, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

}  // namespace driver_test
