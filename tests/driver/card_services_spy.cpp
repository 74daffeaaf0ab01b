#include "tests/driver/card_services_spy.h"

#include "btcard/stream_interface.h"
#include "device/device_context.h"
#include "driver/registry_config.h"
#include "engine/activity_led.h"
#include "engine/register_map.h"
#include "platform/constants.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "support/timer_service.h"

namespace driver_test {
namespace {

// The exports reach the spy through this; after it is gone they fail, since
// the driver's bindings may still name them.
CardServicesSpy* theSpy = nullptr;

const plat::WChar kSpyActiveKey[] = u"Drivers\\Active\\SpyDevice";

void* const kClientHandle = reinterpret_cast<void*>(0x1000);
void* const kWindowHandle = reinterpret_cast<void*>(0x2000);

plat::CARD_CLIENT_HANDLE SpyRegisterClient(plat::CLIENT_CALLBACK callback, plat::CLIENT_REGISTER_PARMS* parms) {
    return theSpy != nullptr ? theSpy->RegisterClient(callback, parms) : nullptr;
}
plat::STATUS SpyDeregisterClient(plat::CARD_CLIENT_HANDLE client) {
    return theSpy != nullptr ? theSpy->DeregisterClient(client) : plat::CERR_BAD_HANDLE;
}
plat::STATUS SpyTuple(plat::CARD_TUPLE_PARMS*) {
    if (theSpy != nullptr) theSpy->Record("tuple");
    return plat::CERR_BAD_ARGS;
}
plat::STATUS SpyParsedTuple(plat::CARD_SOCKET_HANDLE, uint8_t, void*, uint32_t*) {
    if (theSpy != nullptr) theSpy->Record("tuple");
    return plat::CERR_BAD_ARGS;
}
plat::CARD_WINDOW_HANDLE SpyRequestWindow(plat::CARD_CLIENT_HANDLE client, plat::CARD_WINDOW_PARMS* parms) {
    return theSpy != nullptr ? theSpy->RequestWindow(client, parms) : nullptr;
}
plat::STATUS SpyReleaseWindow(plat::CARD_WINDOW_HANDLE window) {
    return theSpy != nullptr ? theSpy->ReleaseWindow(window) : plat::CERR_BAD_WINDOW;
}
void* SpyMapWindow(plat::CARD_WINDOW_HANDLE window, uint32_t cardAddress, uint32_t size, uint32_t*) {
    return theSpy != nullptr ? theSpy->MapWindow(window, cardAddress, size) : nullptr;
}
plat::STATUS SpyRequestConfiguration(plat::CARD_CLIENT_HANDLE client, plat::CARD_CONFIG_INFO* config) {
    return theSpy != nullptr ? theSpy->RequestConfiguration(client, config) : plat::CERR_BAD_HANDLE;
}
plat::STATUS SpyReleaseConfiguration(plat::CARD_CLIENT_HANDLE client, plat::CARD_SOCKET_HANDLE) {
    return theSpy != nullptr ? theSpy->ReleaseConfiguration(client) : plat::CERR_BAD_HANDLE;
}
plat::STATUS SpyRequestIrq(plat::CARD_CLIENT_HANDLE, plat::CARD_SOCKET_HANDLE, plat::CARD_ISR isr, uintptr_t context) {
    return theSpy != nullptr ? theSpy->RequestIrq(isr, context) : plat::CERR_BAD_HANDLE;
}
plat::STATUS SpyReleaseIrq(plat::CARD_CLIENT_HANDLE, plat::CARD_SOCKET_HANDLE) {
    return theSpy != nullptr ? theSpy->ReleaseIrq() : plat::CERR_BAD_HANDLE;
}
plat::STATUS SpyGetStatus(plat::CARD_STATUS* status) {
    return theSpy != nullptr ? theSpy->GetStatus(status) : plat::CERR_BAD_SOCKET;
}
void SpyWritePort(uint8_t*, uint8_t) {}
uint8_t SpyReadPort(uint8_t*) { return 0xFF; }

template <typename Function>
void* Address(Function* function) {
    return reinterpret_cast<void*>(function);
}

const plat::ExportEntry kPcmciaExports[] = {
    {"CardRegisterClient", Address(&SpyRegisterClient)},
    {"CardDeregisterClient", Address(&SpyDeregisterClient)},
    {"CardGetFirstTuple", Address(&SpyTuple)},
    {"CardGetNextTuple", Address(&SpyTuple)},
    {"CardGetTupleData", Address(&SpyTuple)},
    {"CardGetParsedTuple", Address(&SpyParsedTuple)},
    {"CardRequestWindow", Address(&SpyRequestWindow)},
    {"CardReleaseWindow", Address(&SpyReleaseWindow)},
    {"CardMapWindow", Address(&SpyMapWindow)},
    {"CardRequestConfiguration", Address(&SpyRequestConfiguration)},
    {"CardReleaseConfiguration", Address(&SpyReleaseConfiguration)},
    {"CardRequestIRQ", Address(&SpyRequestIrq)},
    {"CardReleaseIRQ", Address(&SpyReleaseIrq)},
    {"CardGetStatus", Address(&SpyGetStatus)},
};

const plat::ExportEntry kCeddkExports[] = {
    {"WRITE_PORT_UCHAR", Address(&SpyWritePort)},
    {"READ_PORT_UCHAR", Address(&SpyReadPort)},
};

}  // namespace

CardServicesSpy::CardServicesSpy(const SpyBehaviour& behaviour) : behaviour_(behaviour) {
    theSpy = this;
    ioAddress = kDefaultIoAddress;
    plat::host::RegisterModule(u"PCMCIA.DLL", kPcmciaExports, sizeof kPcmciaExports / sizeof kPcmciaExports[0],
                               nullptr);
    plat::host::RegisterModule(u"CEDDK.DLL", kCeddkExports, sizeof kCeddkExports / sizeof kCeddkExports[0], nullptr);
    plat::HKey key = nullptr;
    plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, kSpyActiveKey, &key);
    const uint8_t socket[2] = {0, 0};
    plat::RegSetValueEx(key, u"Sckt", plat::REG_BINARY, socket, sizeof socket);
    plat::RegCloseKey(key);
    window_ = plat::host::MapRegisterRegion(
        kWindowSize,
        plat::host::RegisterRegion{[this](uint32_t offset) { return WindowRead(offset); },
                                   [this](uint32_t offset, uint8_t value) { WindowWrite(offset, value); }});
}

CardServicesSpy::~CardServicesSpy() {
    ReleaseHeldWrite();
    // A thread that ended inside a write never leaves the region: unmapping
    // would wait for it for ever.
    if (!TimerThreadHung()) plat::host::UnmapRegisterRegion(window_);
    plat::RegDeleteKey(plat::HKEY_LOCAL_MACHINE, kSpyActiveKey);
    plat::host::UnregisterModule(u"PCMCIA.DLL");
    plat::host::UnregisterModule(u"CEDDK.DLL");
    theSpy = nullptr;
}

bool CardServicesSpy::AttachDriver() {
    return DriverDllMain(nullptr, plat::DLL_PROCESS_ATTACH, nullptr) == plat::kTrue;
}

uintptr_t CardServicesSpy::InitDevice() { return KVZ_Init(kSpyActiveKey); }

std::vector<std::string> CardServicesSpy::Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

void CardServicesSpy::ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
    writes_.clear();
}

ReleaseSnapshot CardServicesSpy::AtReleaseConfiguration() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return atReleaseConfiguration_;
}

ReleaseSnapshot CardServicesSpy::AtReleaseWindow() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return atReleaseWindow_;
}

ReleaseSnapshot CardServicesSpy::AtDeregistration() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return atDeregistration_;
}

bool CardServicesSpy::IrqHeld() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return irqHeld_;
}

plat::CARD_ISR CardServicesSpy::Isr() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return isr_;
}

uintptr_t CardServicesSpy::IsrContext() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return isrContext_;
}

std::vector<std::pair<uint8_t, uint8_t>> CardServicesSpy::RegisterWrites() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

uint32_t CardServicesSpy::AccessesAfterRelease() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accessesAfterRelease_;
}

void CardServicesSpy::Record(const char* call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.emplace_back(call);
}

ReleaseSnapshot CardServicesSpy::Snapshot() const {
    ReleaseSnapshot snapshot;
    snapshot.irqHeld = irqHeld_;
    if (client_ != nullptr) {
        snapshot.timerServiceAlive = client_->timerService != nullptr;
        snapshot.registersMapped = client_->registers != nullptr;
        snapshot.eventsOpen = client_->writeDoneEvent != nullptr;
    }
    return snapshot;
}

plat::CARD_CLIENT_HANDLE CardServicesSpy::RegisterClient(plat::CLIENT_CALLBACK callback,
                                                         plat::CLIENT_REGISTER_PARMS* parms) {
    Record("CardRegisterClient");
    if (behaviour_.refuseRegistration) return nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        client_ = reinterpret_cast<DeviceContext*>(parms->uClientData);
    }
    // A card already in the socket is reported to the new client.
    plat::CARD_EVENT_PARMS event{};
    event.uClientData = parms->uClientData;
    callback(plat::CE_CARD_INSERTION, plat::CARD_SOCKET_HANDLE{0, 0}, &event);
    return kClientHandle;
}

plat::STATUS CardServicesSpy::DeregisterClient(plat::CARD_CLIENT_HANDLE client) {
    Record("CardDeregisterClient");
    std::lock_guard<std::mutex> lock(mutex_);
    atDeregistration_ = Snapshot();
    client_ = nullptr;
    return client == kClientHandle ? plat::CERR_SUCCESS : plat::CERR_BAD_HANDLE;
}

plat::CARD_WINDOW_HANDLE CardServicesSpy::RequestWindow(plat::CARD_CLIENT_HANDLE, plat::CARD_WINDOW_PARMS*) {
    Record("CardRequestWindow");
    if (behaviour_.refuseWindow) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    windowReleased_ = false;
    return kWindowHandle;
}

plat::STATUS CardServicesSpy::ReleaseWindow(plat::CARD_WINDOW_HANDLE window) {
    Record("CardReleaseWindow");
    std::lock_guard<std::mutex> lock(mutex_);
    atReleaseWindow_ = Snapshot();
    if (window != kWindowHandle) return plat::CERR_BAD_WINDOW;
    windowReleased_ = true;
    return plat::CERR_SUCCESS;
}

void* CardServicesSpy::MapWindow(plat::CARD_WINDOW_HANDLE, uint32_t, uint32_t) {
    Record("CardMapWindow");
    if (behaviour_.failMapping) return nullptr;
    return const_cast<uint8_t*>(window_);
}

plat::STATUS CardServicesSpy::RequestConfiguration(plat::CARD_CLIENT_HANDLE, plat::CARD_CONFIG_INFO*) {
    Record("CardRequestConfiguration");
    if (behaviour_.throwInConfiguration) plat::RaiseException(0xC0000005u, 0, 0, nullptr);
    return behaviour_.refuseConfiguration ? plat::CERR_CONFIGURATION_LOCKED : plat::CERR_SUCCESS;
}

plat::STATUS CardServicesSpy::ReleaseConfiguration(plat::CARD_CLIENT_HANDLE) {
    Record("CardReleaseConfiguration");
    std::lock_guard<std::mutex> lock(mutex_);
    atReleaseConfiguration_ = Snapshot();
    return plat::CERR_SUCCESS;
}

plat::STATUS CardServicesSpy::RequestIrq(plat::CARD_ISR isr, uintptr_t context) {
    Record("CardRequestIRQ");
    if (behaviour_.throwInIrq) plat::RaiseException(0xC0000005u, 0, 0, nullptr);
    if (behaviour_.refuseIrq) return plat::CERR_IN_USE;
    std::lock_guard<std::mutex> lock(mutex_);
    irqHeld_ = true;
    isr_ = isr;
    isrContext_ = context;
    return plat::CERR_SUCCESS;
}

plat::STATUS CardServicesSpy::ReleaseIrq() {
    Record("CardReleaseIRQ");
    std::unique_lock<std::mutex> lock(mutex_);
    const bool held = irqHeld_;
    irqHeld_ = false;
    isr_ = nullptr;
    TimerService* timers = client_ != nullptr ? client_->timerService : nullptr;
    if (behaviour_.hangTimerThreadInItsWrite && timers != nullptr) {
        hangArmed_ = true;
        closer_ = std::this_thread::get_id();
        // Not under the spy's lock: the timer thread writes holding the
        // service's lock, and its write takes the spy's.
        lock.unlock();
        timers->AddTimer(kActivityTimerId, 1, 0, 0);
        lock.lock();
        hung_.wait_for(lock, std::chrono::seconds(30), [this] { return timerThreadHung_; });
    }
    return held ? plat::CERR_SUCCESS : plat::CERR_BAD_ARGS;
}

bool CardServicesSpy::TimerThreadHung() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timerThreadHung_;
}

// Not recorded: the card status is asked at every card event.
plat::STATUS CardServicesSpy::GetStatus(plat::CARD_STATUS* status) {
    status->fCardState = behaviour_.cardPresent ? plat::EVENT_MASK_CARD_DETECT : 0;
    status->fSocketState = 0;
    return plat::CERR_SUCCESS;
}

uint8_t CardServicesSpy::WindowRead(uint32_t offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (windowReleased_) ++accessesAfterRelease_;
    if (offset == AUX_CTRL) return behaviour_.cardType;
    if (offset == INT_STATUS) return 0;
    return 0xFF;
}

void CardServicesSpy::HoldNextWriteTo(uint8_t offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdOffset_ = offset;
    holdReleased_ = false;
}

bool CardServicesSpy::AwaitHeldWrite() {
    std::unique_lock<std::mutex> lock(mutex_);
    return holdChanged_.wait_for(lock, std::chrono::seconds(10), [this] { return writeHeld_; });
}

void CardServicesSpy::ReleaseHeldWrite() {
    std::lock_guard<std::mutex> lock(mutex_);
    holdOffset_ = -1;
    holdReleased_ = true;
    holdChanged_.notify_all();
}

void CardServicesSpy::WindowWrite(uint32_t offset, uint8_t value) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (windowReleased_) ++accessesAfterRelease_;
        writes_.emplace_back(static_cast<uint8_t>(offset), value);
        if (holdOffset_ == static_cast<int>(offset)) {
            holdOffset_ = -1;
            writeHeld_ = true;
            holdChanged_.notify_all();
            holdChanged_.wait(lock, [this] { return holdReleased_; });
            writeHeld_ = false;
            return;
        }
        if (!hangArmed_ || std::this_thread::get_id() == closer_) return;
        hangArmed_ = false;
        timerThreadHung_ = true;
        hung_.notify_all();
    }
    // In a sleep of the platform, where the host's TerminateThread ends a
    // thread as the platform's does anywhere.
    for (;;) plat::Sleep(1000);
}

}  // namespace driver_test
