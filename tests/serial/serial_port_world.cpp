#include "tests/serial/serial_port_world.h"

#include <thread>

#include "device/device_context.h"
#include "platform/constants.h"
#include "platform/platform.h"
#include "platform/test_seam.h"
#include "sim/module_factory.h"
#include "support/debug_print.h"
#include "tools/driver_module.h"

namespace serial_test {

void RecordingController::SetSink(Sink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
}

void RecordingController::FromHost(const uint8_t* packet, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.emplace_back(packet, packet + length);
    changed_.notify_all();
}

void RecordingController::SendToHost(const Bytes& packet) {
    Sink sink;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sink = sink_;
    }
    ASSERT_TRUE(sink) << "the module has not connected its controller";
    sink(packet);
}

std::vector<Bytes> RecordingController::Packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
}

bool RecordingController::WaitForPackets(size_t count, milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return packets_.size() >= count; });
}

sim::LinkTap LinkRecorder::Tap() {
    return [this](bool toModule, const uint8_t* bytes, size_t n, uint64_t) {
        if (!toModule) return;
        std::lock_guard<std::mutex> lock(mutex_);
        toModule_.insert(toModule_.end(), bytes, bytes + n);
        changed_.notify_all();
    };
}

Bytes LinkRecorder::ToModule() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return toModule_;
}

bool LinkRecorder::WaitForBytesToModule(size_t count, milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return toModule_.size() >= count; });
}

UnmappedPage::UnmappedPage() {
    page_ = plat::host::AllocateTestPages(1);
    if (page_ != nullptr) plat::host::ProtectTestPages(page_, 1, plat::host::PageAccess::None);
}

UnmappedPage::~UnmappedPage() {
    if (page_ != nullptr) plat::host::FreeTestPages(page_, 1);
}

void OpenSerialPort::OpenPort(const PortOptions& options) {
    options_ = options;
    debugMask = options.tracing ? 1u : 0u;
    tools::RegisterDriverModule();

    sim::WorldOptions worldOptions;
    worldOptions.paced = options.paced;
    world_ = std::make_unique<sim::World>(worldOptions);

    auto controller = std::make_unique<RecordingController>();
    controller_ = controller.get();
    sim::ModuleOptions moduleOptions;
    moduleOptions.knobs.junkAfterReset = options.junkAfterReset;
    // The module settles at once unless the driver's settle wait is kept.
    if (!options.settleBeforeFirstWrite) moduleOptions.knobs.settleMs = 0;
    auto module = sim::MakeModule(options.cardType, moduleOptions, std::move(controller));
    ASSERT_NE(module, nullptr);
    module_ = module.get();

    sim::CardOptions cardOptions;
    cardOptions.typeCode = options.cardType;
    card_ = &world_->InsertCard(0, std::move(module), cardOptions);
    card_->SetLinkTap(link_.Tap());

    std::string error;
    device_ = world_->Devices().ActivateDevice(sim::DeviceKeys{}, &error);
    ASSERT_NE(device_, nullptr) << error;
    open_ = device_->Open();
    ASSERT_NE(open_, 0u);
    if (!options.settleBeforeFirstWrite) Context()->settled = 1;
}

void OpenSerialPort::ClosePort() {
    if (open_ != 0) device_->Close(open_);
    open_ = 0;
}

void OpenSerialPort::ReopenPort() {
    ClosePort();
    open_ = device_->Open();
    ASSERT_NE(open_, 0u);
    if (!options_.settleBeforeFirstWrite) Context()->settled = 1;
}

void OpenSerialPort::TearDown() {
    ClosePort();
    world_.reset();
    debugMask = 0;
}

void OpenSerialPort::SetTimeouts(const plat::COMMTIMEOUTS& timeouts) {
    ASSERT_TRUE(Ioctl(plat::IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts, nullptr, 0));
}

plat::COMMTIMEOUTS OpenSerialPort::GetTimeouts() {
    return GetRecord<plat::COMMTIMEOUTS>(plat::IOCTL_SERIAL_GET_TIMEOUTS);
}

void OpenSerialPort::SetWaitMask(uint32_t mask) {
    ASSERT_TRUE(Ioctl(plat::IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0));
}

plat::SERIAL_DEV_STATUS OpenSerialPort::CommStatus() {
    return GetRecord<plat::SERIAL_DEV_STATUS>(plat::IOCTL_SERIAL_GET_COMMSTATUS);
}

plat::DCB OpenSerialPort::GetDcb() { return GetRecord<plat::DCB>(plat::IOCTL_SERIAL_GET_DCB); }

void OpenSerialPort::Purge(uint32_t flags) {
    ASSERT_TRUE(Ioctl(plat::IOCTL_SERIAL_PURGE, &flags, sizeof flags, nullptr, 0));
}

void OpenSerialPort::SendFromModule(const Bytes& bytes) { module_->SendToCard(bytes); }

bool OpenSerialPort::WaitForReceiveQueue(uint32_t count, milliseconds timeout) {
    return PollUntil(timeout, [&] { return CommStatus().ComStat.cbInQue >= count; });
}

bool OpenSerialPort::WaitForSendQueueEmpty(milliseconds timeout) {
    return PollUntil(timeout, [&] { return CommStatus().ComStat.cbOutQue == 0; });
}

uint32_t OpenSerialPort::PendingEvents() const {
    DeviceContext* ctx = Context();
    plat::EnterCriticalSection(&ctx->eventLock);
    const uint32_t pending = ctx->pendingEvents;
    plat::LeaveCriticalSection(&ctx->eventLock);
    return pending;
}

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace serial_test
