#include "bench/modelled_port.h"

#include "btcard/vendor_codes.h"
#include "device/device_context.h"
#include "engine/interrupt_exclusion.h"
#include "platform/constants.h"
#include "platform/serial_records.h"
#include "sim/module_factory.h"
#include "support/ring_buffer.h"
#include "tools/stack_priority.h"

namespace bench {

ModelledPort::ModelledPort(sim::World& world, uint8_t socket, uint8_t cardType, std::unique_ptr<sim::Module> module,
                           sim::LinkPacing pacing, bool stopLevel)
    : world_(world), socket_(socket), cardType_(cardType), stopLevel_(stopLevel) {
    if (module == nullptr) {
        sim::ModuleOptions options;
        options.knobs.junkAfterReset = false;
        module = sim::MakeModule(cardType, options);
    }
    sim::CardOptions cardOptions;
    cardOptions.typeCode = cardType;
    cardOptions.pacing = pacing;
    card_ = &world_.InsertCard(socket, std::move(module), cardOptions);
}

ModelledPort::~ModelledPort() {
    Close();
    if (device_ != nullptr) world_.Devices().DeactivateDevice(device_);
}

bool ModelledPort::Open(std::string* error) {
    sim::DeviceKeys keys;
    keys.socket = socket_;
    device_ = world_.Devices().ActivateDevice(keys, error);
    if (device_ == nullptr) return false;
    open_ = device_->Open();
    if (open_ == 0) {
        *error = "KVZ_Open refused";
        return false;
    }
    const plat::COMMTIMEOUTS timeouts{5, 0, 100, 0, 10000};
    Control(plat::IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts, nullptr, 0);
    ClearStopLevelUnlessKept();
    receiveRingAtOpen_ = ReceiveRingSize();
    sendRingAtOpen_ = SendRingSize();
    return true;
}

void ModelledPort::Close() {
    if (open_ != 0) device_->Close(open_);
    open_ = 0;
}

void ModelledPort::ClearStopLevelUnlessKept() const {
    if (stopLevel_) return;
    const uint32_t level = 0;
    Control(IOCTL_OSKRA_SET_RTS_STOP_LEVEL, &level, sizeof level, nullptr, 0);
}

bool ModelledPort::SetRate(uint32_t rate) {
    {
        // At the stack's priority for the switch, as on the device.
        tools::AsStackThread asStack;
        Control(IOCTL_OSKRA_SET_BAUDRATE, &rate, sizeof rate, nullptr, 0);
    }
    ClearStopLevelUnlessKept();
    const sim::CardState state = card_->State();
    return state.cardRate == rate && state.moduleRate == rate;
}

uint32_t ModelledPort::Read(void* buffer, uint32_t count) const { return device_->Read(open_, buffer, count); }

uint32_t ModelledPort::Write(const void* buffer, uint32_t count) const { return device_->Write(open_, buffer, count); }

bool ModelledPort::Control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength) const {
    uint32_t returned = 0;
    return device_->IOControl(open_, code, in, inLength, out, outLength, &returned) == plat::kTrue;
}

DeviceContext* ModelledPort::Ctx() const { return reinterpret_cast<DeviceContext*>(device_->Handle()); }

// Looked at inside the interrupt exclusion, as the driver's own client
// paths do, so that the interrupt service is not changing the ring meanwhile.
uint32_t ModelledPort::ReceiveRingSize() const {
    InterruptExclusionScope inside(Ctx());
    const RingBuffer* ring = Ctx()->receiveBuffer;
    return ring->count() + ring->free_space();
}

uint32_t ModelledPort::SendRingSize() const {
    InterruptExclusionScope inside(Ctx());
    const RingBuffer* ring = Ctx()->sendBuffer;
    return ring->count() + ring->free_space();
}

bool ModelledPort::RingsGrew() const {
    return ReceiveRingSize() > receiveRingAtOpen_ || SendRingSize() > sendRingAtOpen_;
}

}  // namespace bench
