#include "tools/btcard/modelled_device.h"

#include <cstdio>

#include "platform/host.h"
#include "sim/device_manager.h"
#include "sim/module_factory.h"
#include "sim/world.h"
#include "tools/driver_module.h"

namespace btcard {

namespace {

constexpr uint8_t kSocketNumber = 0;

}  // namespace

uint32_t DevicePort::Read(void* buffer, uint32_t length) { return device_.Read(open_, buffer, length); }

uint32_t DevicePort::Write(const void* buffer, uint32_t length) {
    static const uint8_t kNothing = 0;
    return device_.Write(open_, buffer != nullptr ? buffer : &kNothing, length);
}

bool DevicePort::IoControl(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                           uint32_t* bytesReturned) {
    return device_.IOControl(open_, code, in, inLength, out, outLength, bytesReturned) != 0;
}

std::unique_ptr<ModelledDevice> ModelledDevice::Create(const CardOptions& options, const DeviceFaults& faults,
                                                       std::string* error) {
    std::unique_ptr<ModelledDevice> device(new ModelledDevice());
    device->options_ = options;

    sim::ModuleOptions moduleOptions;
    moduleOptions.address = device->address_;
    moduleOptions.knobs.vendorAnswer.answer = !faults.moduleIgnoresRateCommand;
    if (options.controller == ControllerChoice::Btvirt) {
        moduleOptions.controller = sim::ControllerKind::Btvirt;
        std::string path = options.btvirtSocket.empty() ? sim::BtvirtServer::kBredrSocketPath : options.btvirtSocket;
        // btvirt serves only its fixed path: one is started there when none
        // runs; every user of it, whatever path led there, is counted, so
        // that the last one stops a btvirt a user started.
        std::string why;
        device->btvirt_ = sim::BtvirtServer::Acquire(path, &why);
        if (!device->btvirt_) {
            *error = "no btvirt to be had: " + why;
            return nullptr;
        }
        moduleOptions.btvirtSocketPath = path;
    }
    std::unique_ptr<sim::BluetoothModule> module = sim::MakeModule(CardTypeCode(options.card), moduleOptions);
    if (!module) {
        *error = "cannot reach the controller at " + moduleOptions.btvirtSocketPath;
        return nullptr;
    }

    // The driver's diagnostic text, one message per line, or none.
    if (options.debugOutput) {
        plat::host::SetDebugSink([](const std::u16string& text) {
            std::string line;
            for (char16_t c : text) line += c < 0x80 ? static_cast<char>(c) : '?';
            if (line.empty() || line.back() != '\n') line += '\n';
            std::fputs(line.c_str(), stderr);
        });
    } else {
        plat::host::SetDebugSink([](const std::u16string&) {});
    }
    tools::RegisterDriverModule();
    device->world_ = std::make_unique<sim::World>();
    // The bridge runs for hours: keep no register trace.
    device->world_->GetSocket(kSocketNumber).Trace().SetEnabled(false);
    sim::CardOptions cardOptions;
    cardOptions.typeCode = CardTypeCode(options.card);
    device->card_ = &device->world_->InsertCard(kSocketNumber, std::move(module), cardOptions);

    std::string why;
    sim::DeviceKeys keys;
    keys.socket = kSocketNumber;
    device->device_ = device->world_->Devices().ActivateDevice(keys, &why);
    if (device->device_ == nullptr) {
        *error = "the device manager could not activate the driver: " + why;
        return nullptr;
    }
    return device;
}

ModelledDevice::~ModelledDevice() {
    Close();
    if (device_ != nullptr) world_->Devices().DeactivateDevice(device_);
    device_ = nullptr;
    world_.reset();
    btvirt_.reset();
}

bool ModelledDevice::Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_ != 0) return true;
    open_ = device_->Open();
    if (open_ == 0) return false;
    port_ = std::make_unique<DevicePort>(*device_, open_);
    return true;
}

void ModelledDevice::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_ == 0) return;
    device_->Close(open_);
    open_ = 0;
    port_.reset();
}

bool ModelledDevice::IsOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_ != 0;
}

SerialPort& ModelledDevice::Port() {
    std::lock_guard<std::mutex> lock(mutex_);
    return *port_;
}

bool ModelledDevice::RemoveCard() { return world_->GetSocket(kSocketNumber).RemoveCard(); }

bool ModelledDevice::InsertCard() { return world_->GetSocket(kSocketNumber).ReinsertCard(); }

bool ModelledDevice::CardPresent() const { return world_->GetSocket(kSocketNumber).CardPresent(); }

void ModelledDevice::InjectOverrun() { card_->InjectOverrun(); }

void ModelledDevice::SetLinkTap(sim::LinkTap tap) { card_->SetLinkTap(std::move(tap)); }

sim::CardState ModelledDevice::CardState() const { return card_->State(); }

std::vector<sim::OverrunRecord> ModelledDevice::Overruns() const { return card_->Overruns(); }

std::string ModelledDevice::ControllerDescription() const {
    if (options_.controller == ControllerChoice::Builtin) return "built-in controller";
    return "btvirt at " + ControllerSocket();
}

std::string ModelledDevice::ControllerSocket() const {
    if (options_.controller == ControllerChoice::Builtin) return {};
    return options_.btvirtSocket.empty() ? sim::BtvirtServer::kBredrSocketPath : options_.btvirtSocket;
}

}  // namespace btcard
