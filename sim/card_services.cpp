// PC Card Services and CEDDK for the host: the exported functions, the
// callback thread, windows, configurations and interrupt hooks.
#include "sim/card_services.h"

#include <algorithm>
#include <stdexcept>

#include "platform/constants.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "sim/card_services_core.h"

namespace sim {

namespace {

// Values the card's configuration takes (its CIS offers one I/O
// configuration, with the option register alone).
constexpr uint16_t kConfigAttributes = 2;
constexpr uint8_t kConfigInterfaceMemoryAndIo = 2;
constexpr uint8_t kConfigVcc = 50;
constexpr uint8_t kConfigRegistersPresent = 1;
constexpr uint8_t kConfigOptionValue = 0x20;

// Window attributes: bit 0 an I/O window, bit 1 attribute memory.
constexpr uint16_t kWindowIoSpace = 0x0001;
constexpr uint16_t kWindowAttributeMemory = 0x0002;

// Released windows whose regions stay mapped (disconnected, so that late
// accesses are traced); older ones are unmapped.
constexpr size_t kReleasedWindowsKept = 2;

Mutex& InstanceMutex() {
    static Mutex* mutex = new Mutex;
    return *mutex;
}

std::shared_ptr<CardServicesCore>& InstanceSlot() {
    static auto* slot = new std::shared_ptr<CardServicesCore>;
    return *slot;
}

std::shared_ptr<CardServicesCore> Current() {
    LockGuard guard(InstanceMutex());
    return InstanceSlot();
}

void* HandleOf(uint32_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }

uint32_t IdOf(const void* handle) {
    const auto value = reinterpret_cast<uintptr_t>(handle);
    return value > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(value);
}

// ---- The exports: each finds the installed Card Services or fails. ----

plat::CARD_CLIENT_HANDLE ExCardRegisterClient(plat::CLIENT_CALLBACK callback, plat::CLIENT_REGISTER_PARMS* parms) {
    auto cs = Current();
    return cs ? cs->RegisterClient(callback, parms) : nullptr;
}
plat::STATUS ExCardDeregisterClient(plat::CARD_CLIENT_HANDLE client) {
    auto cs = Current();
    return cs ? cs->DeregisterClient(client) : plat::CERR_BAD_HANDLE;
}
plat::STATUS ExCardGetFirstTuple(plat::CARD_TUPLE_PARMS*) {
    auto cs = Current();
    if (cs) cs->Count("CardGetFirstTuple");
    return plat::CERR_BAD_ARGS;
}
plat::STATUS ExCardGetNextTuple(plat::CARD_TUPLE_PARMS*) {
    auto cs = Current();
    if (cs) cs->Count("CardGetNextTuple");
    return plat::CERR_BAD_ARGS;
}
plat::STATUS ExCardGetTupleData(plat::CARD_TUPLE_PARMS*) {
    auto cs = Current();
    if (cs) cs->Count("CardGetTupleData");
    return plat::CERR_BAD_ARGS;
}
plat::STATUS ExCardGetParsedTuple(plat::CARD_SOCKET_HANDLE, uint8_t, void*, uint32_t* count) {
    auto cs = Current();
    if (cs) cs->Count("CardGetParsedTuple");
    if (count != nullptr) *count = 0;
    return plat::CERR_BAD_ARGS;
}
plat::CARD_WINDOW_HANDLE ExCardRequestWindow(plat::CARD_CLIENT_HANDLE client, plat::CARD_WINDOW_PARMS* parms) {
    auto cs = Current();
    return cs ? cs->RequestWindow(client, parms) : nullptr;
}
plat::STATUS ExCardReleaseWindow(plat::CARD_WINDOW_HANDLE window) {
    auto cs = Current();
    return cs ? cs->ReleaseWindow(window) : plat::CERR_BAD_HANDLE;
}
void* ExCardMapWindow(plat::CARD_WINDOW_HANDLE window, uint32_t cardAddress, uint32_t size, uint32_t* granularity) {
    auto cs = Current();
    return cs ? cs->MapWindow(window, cardAddress, size, granularity) : nullptr;
}
plat::STATUS ExCardRequestConfiguration(plat::CARD_CLIENT_HANDLE client, plat::CARD_CONFIG_INFO* config) {
    auto cs = Current();
    return cs ? cs->RequestConfiguration(client, config) : plat::CERR_BAD_HANDLE;
}
plat::STATUS ExCardReleaseConfiguration(plat::CARD_CLIENT_HANDLE client, plat::CARD_SOCKET_HANDLE socket) {
    auto cs = Current();
    return cs ? cs->ReleaseConfiguration(client, socket) : plat::CERR_BAD_HANDLE;
}
plat::STATUS ExCardRequestIRQ(plat::CARD_CLIENT_HANDLE client, plat::CARD_SOCKET_HANDLE socket, plat::CARD_ISR isr,
                              uintptr_t context) {
    auto cs = Current();
    return cs ? cs->RequestIrq(client, socket, isr, context) : plat::CERR_BAD_HANDLE;
}
plat::STATUS ExCardReleaseIRQ(plat::CARD_CLIENT_HANDLE client, plat::CARD_SOCKET_HANDLE socket) {
    auto cs = Current();
    return cs ? cs->ReleaseIrq(client, socket) : plat::CERR_BAD_HANDLE;
}
plat::STATUS ExCardGetStatus(plat::CARD_STATUS* status) {
    auto cs = Current();
    return cs ? cs->GetStatus(status) : plat::CERR_BAD_SOCKET;
}
// The card is reached through its mapped window only: the ports reach no card.
void ExWritePortUchar(uint8_t*, uint8_t) {
    auto cs = Current();
    if (cs) cs->Count("WRITE_PORT_UCHAR");
}
uint8_t ExReadPortUchar(uint8_t*) {
    auto cs = Current();
    if (cs) cs->Count("READ_PORT_UCHAR");
    return 0xFF;
}

template <typename F>
plat::ExportEntry Export(const char* name, F function) {
    return plat::ExportEntry{name, reinterpret_cast<void*>(function)};
}

std::vector<plat::ExportEntry> PcmciaExports() {
    return {
        Export("CardRegisterClient", &ExCardRegisterClient),
        Export("CardDeregisterClient", &ExCardDeregisterClient),
        Export("CardGetFirstTuple", &ExCardGetFirstTuple),
        Export("CardGetNextTuple", &ExCardGetNextTuple),
        Export("CardGetTupleData", &ExCardGetTupleData),
        Export("CardGetParsedTuple", &ExCardGetParsedTuple),
        Export("CardRequestWindow", &ExCardRequestWindow),
        Export("CardReleaseWindow", &ExCardReleaseWindow),
        Export("CardMapWindow", &ExCardMapWindow),
        Export("CardRequestConfiguration", &ExCardRequestConfiguration),
        Export("CardReleaseConfiguration", &ExCardReleaseConfiguration),
        Export("CardRequestIRQ", &ExCardRequestIRQ),
        Export("CardReleaseIRQ", &ExCardReleaseIRQ),
        Export("CardGetStatus", &ExCardGetStatus),
    };
}

std::vector<plat::ExportEntry> CeddkExports() {
    return {
        Export("WRITE_PORT_UCHAR", &ExWritePortUchar),
        Export("READ_PORT_UCHAR", &ExReadPortUchar),
    };
}

std::vector<plat::ExportEntry> Without(std::vector<plat::ExportEntry> exports,
                                       const std::vector<std::string>& missing) {
    exports.erase(std::remove_if(exports.begin(), exports.end(),
                                 [&](const plat::ExportEntry& e) {
                                     return std::find(missing.begin(), missing.end(), e.name) != missing.end();
                                 }),
                  exports.end());
    return exports;
}

}  // namespace

// ---------------------------------------------------------------------------
// CardServices, the owning handle.

CardServices::CardServices(const CardServicesOptions& options) : core_(std::make_shared<CardServicesCore>(options)) {
    {
        LockGuard guard(InstanceMutex());
        if (InstanceSlot()) throw std::logic_error("Card Services is installed already");
        InstanceSlot() = core_;
    }
    core_->Install();
}

CardServices::~CardServices() {
    {
        LockGuard guard(InstanceMutex());
        if (InstanceSlot() == core_) InstanceSlot().reset();
    }
    core_->Shutdown();
}

Socket& CardServices::AddSocket(uint8_t number) { return core_->AddSocket(number); }
Socket* CardServices::FindSocket(uint8_t number) const { return core_->FindSocket(number); }
plat::STATUS CardServices::RaiseEvent(plat::CARD_EVENT event, uint8_t socket) {
    return core_->Deliver(event, socket, 0);
}
size_t CardServices::ClientCount() const { return core_->ClientCount(); }
std::vector<WindowInfo> CardServices::Windows() const { return core_->Windows(); }
bool CardServices::IrqHeld(uint8_t socket) const { return core_->IrqHeld(socket); }
uint64_t CardServices::IsrCalls(uint8_t socket) const { return core_->IsrCalls(socket); }
uint64_t CardServices::CallCount(const std::string& function) const { return core_->CallCount(function); }
void CardServices::ServePendingInterrupts(unsigned callsAtMost) { core_->ServePendingInterrupts(callsAtMost); }
void CardServices::LetInterruptThreadsServe(bool serve) { core_->LetInterruptThreadsServe(serve); }

// ---------------------------------------------------------------------------
// The core.

CardServicesCore::CardServicesCore(const CardServicesOptions& options) : options_(options) {}

CardServicesCore::~CardServicesCore() { Shutdown(); }

void CardServicesCore::Install() {
    {
        LockGuard guard(mutex_);
        callbackThread_ = Thread(&CardServicesCore::CallbackThread, this);
        callbackThreadId_ = callbackThread_.get_id();
    }
    if (options_.installPcmcia) {
        const auto exports = Without(PcmciaExports(), options_.missingFunctions);
        plat::host::RegisterModule(u"PCMCIA.DLL", exports.data(), exports.size(), nullptr);
    }
    if (options_.installCeddk) {
        const auto exports = Without(CeddkExports(), options_.missingFunctions);
        plat::host::RegisterModule(u"CEDDK.DLL", exports.data(), exports.size(), nullptr);
    }
}

void CardServicesCore::Shutdown() {
    {
        LockGuard guard(mutex_);
        if (stopping_) return;
        stopping_ = true;
        callbackWork_.notify_all();
    }
    if (options_.installPcmcia) plat::host::UnregisterModule(u"PCMCIA.DLL");
    if (options_.installCeddk) plat::host::UnregisterModule(u"CEDDK.DLL");
    if (callbackThread_.joinable()) callbackThread_.join();

    std::vector<std::unique_ptr<IrqHook>> hooks;
    std::vector<volatile uint8_t*> regions;
    {
        LockGuard guard(mutex_);
        for (auto& entry : irqs_) hooks.push_back(std::move(entry.second));
        irqs_.clear();
        for (auto& hook : retiredHooks_) hooks.push_back(std::move(hook));
        retiredHooks_.clear();
        for (auto& entry : windows_) {
            entry.second->released.store(true);
            if (entry.second->base != nullptr) regions.push_back(entry.second->base);
        }
        windows_.clear();
        for (auto& window : releasedWindows_) regions.push_back(window->base);
        releasedWindows_.clear();
        clients_.clear();
        configurations_.clear();
    }
    for (auto& hook : hooks) StopHook(std::move(hook));
    for (volatile uint8_t* base : regions) plat::host::UnmapRegisterRegion(base);
    std::map<uint8_t, std::unique_ptr<Socket>> sockets;
    {
        LockGuard guard(mutex_);
        sockets.swap(sockets_);
    }
    sockets.clear();  // stops every card's link thread
}

void CardServicesCore::Count(const char* function) {
    LockGuard guard(mutex_);
    calls_[function] += 1;
}

// ---- Sockets and events. ----

Socket& CardServicesCore::AddSocket(uint8_t number) {
    LockGuard guard(mutex_);
    std::unique_ptr<Socket>& socket = sockets_[number];
    if (!socket) socket = std::make_unique<Socket>(number, this);
    return *socket;
}

Socket* CardServicesCore::FindSocket(uint8_t number) const {
    LockGuard guard(mutex_);
    auto it = sockets_.find(number);
    return it == sockets_.end() ? nullptr : it->second.get();
}

bool CardServicesCore::WantsEvent(const Client& client, plat::CARD_EVENT event) const {
    if (event == plat::CE_CARD_INSERTION || event == plat::CE_CARD_REMOVAL) {
        return (client.eventMask & plat::EVENT_MASK_CARD_DETECT) != 0;
    }
    return true;
}

plat::STATUS CardServicesCore::Deliver(plat::CARD_EVENT event, uint8_t socket, uint32_t onlyClient) {
    auto delivery = std::make_shared<Delivery>();
    delivery->event = event;
    delivery->socket = socket;
    delivery->onlyClient = onlyClient;
    UniqueLock lock(mutex_);
    if (stopping_) return plat::CERR_SUCCESS;
    deliveries_.push_back(delivery);
    callbackWork_.notify_all();
    if (CurrentThreadId() == callbackThreadId_) return plat::CERR_SUCCESS;
    callbackDone_.wait(lock, [&] { return delivery->done; });
    return delivery->status;
}

void CardServicesCore::CallbackThread() {
    UniqueLock lock(mutex_);
    for (;;) {
        callbackWork_.wait(lock, [this] { return stopping_ || !deliveries_.empty(); });
        if (stopping_) {
            for (auto& pending : deliveries_) pending->done = true;
            deliveries_.clear();
            callbackDone_.notify_all();
            return;
        }
        std::shared_ptr<Delivery> delivery = deliveries_.front();
        deliveries_.pop_front();
        std::vector<uint32_t> targets;
        for (const Client& c : clients_) {
            if ((delivery->onlyClient == 0 || c.id == delivery->onlyClient) && WantsEvent(c, delivery->event)) {
                targets.push_back(c.id);
            }
        }
        for (uint32_t id : targets) {
            Client* client = FindClientLocked(HandleOf(id));
            if (client == nullptr) continue;  // deregistered meanwhile
            const plat::CLIENT_CALLBACK callback = client->callback;
            plat::CARD_EVENT_PARMS parms{client->clientData, 0, 0};
            const plat::CARD_SOCKET_HANDLE socket{delivery->socket, 0};
            callbackInFlight_ = id;
            lock.unlock();
            const plat::STATUS status = callback(delivery->event, socket, &parms);
            lock.lock();
            callbackInFlight_ = 0;
            if (status != plat::CERR_SUCCESS && delivery->status == plat::CERR_SUCCESS) delivery->status = status;
            callbackDone_.notify_all();
        }
        delivery->done = true;
        callbackDone_.notify_all();
    }
}

// ---- Clients. ----

CardServicesCore::Client* CardServicesCore::FindClientLocked(plat::CARD_CLIENT_HANDLE handle) {
    const uint32_t id = IdOf(handle);
    for (Client& c : clients_) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

plat::CARD_CLIENT_HANDLE CardServicesCore::RegisterClient(plat::CLIENT_CALLBACK callback,
                                                          plat::CLIENT_REGISTER_PARMS* parms) {
    Count("CardRegisterClient");
    if (callback == nullptr || parms == nullptr) return nullptr;
    std::vector<std::shared_ptr<Delivery>> insertions;
    UniqueLock lock(mutex_);
    if (stopping_) return nullptr;
    const uint32_t id = nextId_++;
    clients_.push_back(Client{id, callback, parms->fAttributes, parms->fEventMask, parms->uClientData});
    // Cards already in their sockets are reported as insertions.
    if ((parms->fAttributes & (plat::CLIENT_ATTR_NOTIFY_SHARED | plat::CLIENT_ATTR_NOTIFY_EXCLUSIVE)) != 0) {
        for (const auto& entry : sockets_) {
            if (!entry.second->CardPresent()) continue;
            auto delivery = std::make_shared<Delivery>();
            delivery->event = plat::CE_CARD_INSERTION;
            delivery->socket = entry.first;
            delivery->onlyClient = id;
            deliveries_.push_back(delivery);
            insertions.push_back(delivery);
        }
        callbackWork_.notify_all();
    }
    if (options_.insertionBeforeRegisterReturns && CurrentThreadId() != callbackThreadId_) {
        callbackDone_.wait(lock, [&] {
            return std::all_of(insertions.begin(), insertions.end(), [](const auto& d) { return d->done; });
        });
    }
    return HandleOf(id);
}

plat::STATUS CardServicesCore::DeregisterClient(plat::CARD_CLIENT_HANDLE handle) {
    Count("CardDeregisterClient");
    std::vector<std::unique_ptr<IrqHook>> hooks;
    std::vector<volatile uint8_t*> regions;
    {
        UniqueLock lock(mutex_);
        Client* client = FindClientLocked(handle);
        if (client == nullptr) return plat::CERR_BAD_HANDLE;
        const uint32_t id = client->id;
        clients_.erase(clients_.begin() + (client - clients_.data()));
        // What the client still holds goes back with it.
        for (auto it = windows_.begin(); it != windows_.end();) {
            if (it->second->client == id) {
                if (volatile uint8_t* base = ReleaseWindowLocked(it->second)) regions.push_back(base);
                it = windows_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = configurations_.begin(); it != configurations_.end();) {
            if (it->second.client == id) {
                auto socket = sockets_.find(it->first);
                if (socket != sockets_.end()) socket->second->SetConfigurationHeld(false);
                it = configurations_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = irqs_.begin(); it != irqs_.end();) {
            if (it->second->client == id) {
                hooks.push_back(std::move(it->second));
                it = irqs_.erase(it);
            } else {
                ++it;
            }
        }
        if (CurrentThreadId() != callbackThreadId_) {
            callbackDone_.wait(lock, [&] { return callbackInFlight_ != id; });
        }
    }
    for (auto& hook : hooks) StopHook(std::move(hook));
    for (volatile uint8_t* base : regions) plat::host::UnmapRegisterRegion(base);
    return plat::CERR_SUCCESS;
}

// ---- Windows. ----

plat::CARD_WINDOW_HANDLE CardServicesCore::RequestWindow(plat::CARD_CLIENT_HANDLE handle,
                                                         plat::CARD_WINDOW_PARMS* parms) {
    Count("CardRequestWindow");
    LockGuard guard(mutex_);
    Client* client = FindClientLocked(handle);
    if (client == nullptr || parms == nullptr || stopping_) return nullptr;
    auto socketIt = sockets_.find(parms->hSocket.uSocket);
    if (socketIt == sockets_.end() || parms->hSocket.uFunction != 0) return nullptr;
    Socket* socket = socketIt->second.get();
    if (!socket->CardPresent()) return nullptr;
    if (parms->uWindowSize != reg::kWindowSize) return nullptr;
    if ((parms->fAttributes & kWindowIoSpace) == 0 || (parms->fAttributes & kWindowAttributeMemory) != 0) {
        return nullptr;
    }
    size_t held = 0;
    for (const auto& entry : windows_) held += entry.second->socket == socket ? 1 : 0;
    if (held >= options_.ioWindowsPerSocket) return nullptr;
    auto window = std::make_shared<WindowState>();
    window->id = nextId_++;
    window->client = client->id;
    window->socket = socket;
    window->attributes = parms->fAttributes;
    window->size = parms->uWindowSize;
    windows_[window->id] = window;
    return HandleOf(window->id);
}

void* CardServicesCore::MapWindow(plat::CARD_WINDOW_HANDLE handle, uint32_t cardAddress, uint32_t size,
                                  uint32_t* granularity) {
    Count("CardMapWindow");
    LockGuard guard(mutex_);
    auto it = windows_.find(IdOf(handle));
    if (it == windows_.end()) return nullptr;
    std::shared_ptr<WindowState> window = it->second;
    if (size == 0 || size > window->size) return nullptr;
    if (window->base == nullptr) {
        plat::host::RegisterRegion region;
        region.read = [window](uint32_t offset) { return window->socket->WindowRead(*window, offset); };
        region.write = [window](uint32_t offset, uint8_t value) {
            window->socket->WindowWrite(*window, offset, value);
        };
        region.readRun = [window](uint32_t offset, uint8_t* values, uint32_t count) {
            window->socket->WindowReadRun(*window, offset, values, count);
        };
        region.writeRun = [window](uint32_t offset, const uint8_t* values, uint32_t count) {
            window->socket->WindowWriteRun(*window, offset, values, count);
        };
        window->base = plat::host::MapRegisterRegion(window->size, std::move(region));
        if (window->base == nullptr) return nullptr;
    }
    window->cardAddress.store(cardAddress);
    window->mapped.store(true);
    if (granularity != nullptr) *granularity = 1;
    return const_cast<uint8_t*>(window->base);
}

volatile uint8_t* CardServicesCore::ReleaseWindowLocked(const std::shared_ptr<WindowState>& window) {
    window->released.store(true);
    if (window->base == nullptr) return nullptr;
    releasedWindows_.push_back(window);
    if (releasedWindows_.size() <= kReleasedWindowsKept) return nullptr;
    volatile uint8_t* oldest = releasedWindows_.front()->base;
    releasedWindows_.pop_front();
    return oldest;
}

plat::STATUS CardServicesCore::ReleaseWindow(plat::CARD_WINDOW_HANDLE handle) {
    Count("CardReleaseWindow");
    volatile uint8_t* unmap = nullptr;
    {
        LockGuard guard(mutex_);
        auto it = windows_.find(IdOf(handle));
        if (it == windows_.end()) return plat::CERR_BAD_HANDLE;
        unmap = ReleaseWindowLocked(it->second);
        windows_.erase(it);
    }
    if (unmap != nullptr) plat::host::UnmapRegisterRegion(unmap);
    return plat::CERR_SUCCESS;
}

// ---- Configuration. ----

plat::STATUS CardServicesCore::RequestConfiguration(plat::CARD_CLIENT_HANDLE handle, plat::CARD_CONFIG_INFO* config) {
    Count("CardRequestConfiguration");
    LockGuard guard(mutex_);
    Client* client = FindClientLocked(handle);
    if (client == nullptr) return plat::CERR_BAD_HANDLE;
    if (config == nullptr) return plat::CERR_BAD_ARGS;
    auto socketIt = sockets_.find(config->hSocket.uSocket);
    if (socketIt == sockets_.end() || config->hSocket.uFunction != 0) return plat::CERR_BAD_SOCKET;
    if (!socketIt->second->CardPresent()) return plat::CERR_NO_CARD;
    if (configurations_.count(config->hSocket.uSocket) != 0) return plat::CERR_CONFIGURATION_LOCKED;
    if (config->uVcc != kConfigVcc) return plat::CERR_BAD_VCC;
    if (config->fAttributes != kConfigAttributes || config->fInterfaceType != kConfigInterfaceMemoryAndIo ||
        config->uVpp1 != 0 || config->uVpp2 != 0 || config->fRegisters != kConfigRegistersPresent ||
        config->uConfigReg != kConfigOptionValue) {
        return plat::CERR_BAD_ARGS;
    }
    configurations_[config->hSocket.uSocket] = Configuration{client->id};
    socketIt->second->SetConfigurationHeld(true);
    return plat::CERR_SUCCESS;
}

plat::STATUS CardServicesCore::ReleaseConfiguration(plat::CARD_CLIENT_HANDLE handle, plat::CARD_SOCKET_HANDLE socket) {
    Count("CardReleaseConfiguration");
    LockGuard guard(mutex_);
    Client* client = FindClientLocked(handle);
    if (client == nullptr) return plat::CERR_BAD_HANDLE;
    auto socketIt = sockets_.find(socket.uSocket);
    if (socketIt == sockets_.end() || socket.uFunction != 0) return plat::CERR_BAD_SOCKET;
    auto it = configurations_.find(socket.uSocket);
    if (it == configurations_.end() || it->second.client != client->id) return plat::CERR_BAD_ARGS;
    configurations_.erase(it);
    socketIt->second->SetConfigurationHeld(false);
    return plat::CERR_SUCCESS;
}

// ---- Interrupts. ----

plat::STATUS CardServicesCore::RequestIrq(plat::CARD_CLIENT_HANDLE handle, plat::CARD_SOCKET_HANDLE socket,
                                          plat::CARD_ISR isr, uintptr_t context) {
    Count("CardRequestIRQ");
    std::unique_ptr<IrqHook> replaced;
    {
        LockGuard guard(mutex_);
        Client* client = FindClientLocked(handle);
        if (client == nullptr) return plat::CERR_BAD_HANDLE;
        if (isr == nullptr) return plat::CERR_BAD_ARGS;
        auto socketIt = sockets_.find(socket.uSocket);
        if (socketIt == sockets_.end() || socket.uFunction != 0) return plat::CERR_BAD_SOCKET;
        if (!socketIt->second->CardPresent()) return plat::CERR_NO_CARD;
        auto held = irqs_.find(socket.uSocket);
        if (held != irqs_.end()) {
            if (options_.refuseSecondIrq || held->second->client != client->id) return plat::CERR_IN_USE;
            replaced = std::move(held->second);
            irqs_.erase(held);
        }
        auto hook = std::make_unique<IrqHook>();
        hook->client = client->id;
        hook->socket = socket.uSocket;
        hook->line = socketIt->second.get();
        hook->isr = isr;
        hook->context = context;
        IrqHook* raw = hook.get();
        if (options_.deferredInterruptService) {
            InterruptLine& line = raw->line->Interrupt();
            {
                LockGuard lineGuard(line.Mutex());
                line.SetServicerLocked(raw);
            }
            line.SetDeferred(!interruptThreadsServe_);
        }
        const unsigned waiters = Processors() > 1 ? 2 : 1;
        for (unsigned i = 0; i < waiters; ++i) {
            hook->threads.emplace_back(&CardServicesCore::InterruptThread, this, raw);
        }
        irqs_[socket.uSocket] = std::move(hook);
    }
    if (replaced) StopHook(std::move(replaced));
    return plat::CERR_SUCCESS;
}

plat::STATUS CardServicesCore::ReleaseIrq(plat::CARD_CLIENT_HANDLE handle, plat::CARD_SOCKET_HANDLE socket) {
    Count("CardReleaseIRQ");
    std::unique_ptr<IrqHook> hook;
    {
        LockGuard guard(mutex_);
        Client* client = FindClientLocked(handle);
        if (client == nullptr) return plat::CERR_BAD_HANDLE;
        auto it = irqs_.find(socket.uSocket);
        if (it == irqs_.end() || socket.uFunction != 0 || it->second->client != client->id) {
            return plat::CERR_BAD_ARGS;
        }
        hook = std::move(it->second);
        irqs_.erase(it);
    }
    StopHook(std::move(hook));
    return plat::CERR_SUCCESS;
}

void CardServicesCore::IrqHook::CallLocked(UniqueLock& lineLock) {
    InterruptLine& interrupt = line->Interrupt();
    interrupt.TakeFloatLocked();
    inIsr = true;
    isrThread = CurrentThreadId();
    interrupt.CallBeginsLocked(CurrentThreadTimes());
    lineLock.unlock();
    calls.fetch_add(1, std::memory_order_relaxed);
    isr(context);
    const plat::host::ThreadTimes after = CurrentThreadTimes();
    lineLock.lock();
    interrupt.CallEndsLocked(after);
    inIsr = false;
    // The other waiter may take the next call if this one is held off; a
    // line deferred to the harness's thread wakes only who waits for the end.
    if (endWaiters > 0 || interrupt.ThreadServesLocked()) interrupt.Changed().notify_all();
}

void CardServicesCore::IrqHook::ServeLocked(UniqueLock& lineLock, unsigned callsAtMost) {
    // Level-triggered, as on the interrupt thread.
    for (unsigned call = 0; call < callsAtMost && !stop && !inIsr && line->Interrupt().PendingLocked(); ++call) {
        CallLocked(lineLock);
    }
}

void CardServicesCore::InterruptThread(IrqHook* hook) {
    // Card Services runs its interrupt thread at the most urgent priority:
    // the card's buffers last well under a millisecond at its top rate.
    //
    // On the device that thread gets the processor within microseconds.
    // Here a wakeup at real-time priority was seen running 0.5 to 1.5 ms
    // after it was due, longer than the card's buffers last. So two such
    // threads wait for the line, each where it last ran; whichever runs
    // first calls the ISR and the other waits again. The driver sees what it
    // would see on the device: one call at a time. The wait for a call is
    // Card Services' own, and the line accounts for it (the card excuses it
    // up to its dispatch allowance).
    RaiseToTimeCritical(ThreadRole::InterruptDelivery);
    plat::host::NameCurrentThread("cs-interrupt");
    InterruptLine& line = hook->line->Interrupt();
    UniqueLock lock(line.Mutex());
    line.NoteWaiterLocked(plat::host::CurrentThreadId());
    for (;;) {
        if (hook->stop) return;
        // Level-triggered: called again at once while the card still asserts.
        if (line.PendingLocked() && !hook->inIsr && line.ThreadServesLocked()) {
            if (options_.dispatchDelay.count() > 0) {
                // A platform slow to deliver: no call before the line has
                // waited that long.
                const auto due = line.WaitingSinceLocked() + options_.dispatchDelay;
                if (line.WaitingSinceLocked() != InterruptLine::Clock::time_point{} &&
                    InterruptLine::Clock::now() < due) {
                    line.NoteDelayedDispatchLocked();
                    line.Changed().wait_until(lock, due);
                    continue;
                }
            }
            hook->CallLocked(lock);
            continue;
        }
        // Pending while another thread (the other waiter, or the harness's
        // with deferredInterruptService) is in the ISR: woken when it leaves.
        const bool forEnd = hook->inIsr && line.PendingLocked();
        hook->endWaiters += forEnd ? 1 : 0;
        line.Changed().wait(lock);
        hook->endWaiters -= forEnd ? 1 : 0;
    }
}

void CardServicesCore::StopHook(std::unique_ptr<IrqHook> hook) {
    InterruptLine& line = hook->line->Interrupt();
    {
        UniqueLock lock(line.Mutex());
        hook->stop = true;
        line.RemoveServicerLocked(hook.get());
        line.Changed().notify_all();
        if (hook->inIsr && hook->isrThread == CurrentThreadId()) {
            // Released from inside the ISR: the waiters end when it returns.
            lock.unlock();
            LockGuard guard(mutex_);
            isrCalls_[hook->socket] += hook->calls.exchange(0);
            retiredHooks_.push_back(std::move(hook));
            return;
        }
        hook->endWaiters += 1;
        line.Changed().wait(lock, [&] { return !hook->inIsr; });
        hook->endWaiters -= 1;
    }
    for (Thread& thread : hook->threads) thread.join();
    LockGuard guard(mutex_);
    isrCalls_[hook->socket] += hook->calls.load();
}

void CardServicesCore::ServePendingInterrupts(unsigned callsAtMost) {
    // Called at every moment a fuzz program's driver lets go of its locks:
    // the hooked sockets (one hook per socket number) are gathered without
    // a heap allocation.
    Socket* hooked[1u << (8 * sizeof(uint8_t))];
    size_t count = 0;
    {
        LockGuard guard(mutex_);
        for (auto& entry : irqs_) hooked[count++] = entry.second->line;
    }
    for (size_t i = 0; i < count; ++i) hooked[i]->Interrupt().ServeHere(callsAtMost);
}

void CardServicesCore::LetInterruptThreadsServe(bool serve) {
    LockGuard guard(mutex_);
    interruptThreadsServe_ = serve;
    for (auto& entry : irqs_) entry.second->line->Interrupt().SetDeferred(!serve);
}

// ---- Status. ----

plat::STATUS CardServicesCore::GetStatus(plat::CARD_STATUS* status) {
    Count("CardGetStatus");
    if (status == nullptr) return plat::CERR_BAD_ARGS;
    LockGuard guard(mutex_);
    auto it = sockets_.find(status->hSocket.uSocket);
    if (it == sockets_.end()) return plat::CERR_BAD_SOCKET;
    status->fCardState = it->second->CardPresent() ? plat::EVENT_MASK_CARD_DETECT : 0;
    status->fSocketState = 0;
    return plat::CERR_SUCCESS;
}

// ---- Observation. ----

size_t CardServicesCore::ClientCount() const {
    LockGuard guard(mutex_);
    return clients_.size();
}

std::vector<WindowInfo> CardServicesCore::Windows() const {
    LockGuard guard(mutex_);
    std::vector<WindowInfo> out;
    auto add = [&out](const WindowState& w) {
        WindowInfo info;
        info.socket = w.socket->Number();
        info.attributes = w.attributes;
        info.size = w.size;
        info.mapped = w.mapped.load();
        info.released = w.released.load();
        info.cardAddress = w.cardAddress.load();
        info.base = w.base;
        out.push_back(info);
    };
    for (const auto& entry : windows_) add(*entry.second);
    for (const auto& window : releasedWindows_) add(*window);
    return out;
}

bool CardServicesCore::IrqHeld(uint8_t socket) const {
    LockGuard guard(mutex_);
    return irqs_.count(socket) != 0;
}

uint64_t CardServicesCore::IsrCalls(uint8_t socket) const {
    LockGuard guard(mutex_);
    uint64_t total = 0;
    auto done = isrCalls_.find(socket);
    if (done != isrCalls_.end()) total += done->second;
    auto live = irqs_.find(socket);
    if (live != irqs_.end()) total += live->second->calls.load();
    return total;
}

uint64_t CardServicesCore::CallCount(const std::string& function) const {
    LockGuard guard(mutex_);
    auto it = calls_.find(function);
    return it == calls_.end() ? 0 : it->second;
}

}  // namespace sim
