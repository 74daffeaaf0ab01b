// Inside Card Services: clients, windows, configurations, interrupt hooks,
// the callback thread and the sockets. Only sim/card_services.cpp and
// sim/socket.cpp use this; tests use sim/card_services.h.
//
// Lock order: mutex_ (the core's) is taken before a socket's lock and never
// held while calling a client callback, an ISR, or joining a thread. The
// interrupt hooks' flags are guarded by their socket's InterruptLine lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/cardservices.h"
#include "sim/card_services.h"
#include "sim/sim_threads.h"
#include "sim/socket.h"

namespace sim {

// A window of a socket. The mapped region's handlers hold it, so it lives
// as long as the region.
struct WindowState {
    uint32_t id = 0;
    uint32_t client = 0;  // the client that requested it
    Socket* socket = nullptr;
    uint16_t attributes = 0;
    uint32_t size = 0;
    std::atomic<bool> mapped{false};
    std::atomic<bool> released{false};
    std::atomic<uint32_t> cardAddress{0};
    volatile uint8_t* base = nullptr;  // under the core's mutex_
};

class CardServicesCore {
public:
    explicit CardServicesCore(const CardServicesOptions& options);
    ~CardServicesCore();

    // Starts the callback thread and registers the libraries.
    void Install();
    // Unregisters the libraries and stops every thread.
    void Shutdown();

    // ---- The exported functions. ----
    plat::CARD_CLIENT_HANDLE RegisterClient(plat::CLIENT_CALLBACK callback, plat::CLIENT_REGISTER_PARMS* parms);
    plat::STATUS DeregisterClient(plat::CARD_CLIENT_HANDLE client);
    plat::CARD_WINDOW_HANDLE RequestWindow(plat::CARD_CLIENT_HANDLE client, plat::CARD_WINDOW_PARMS* parms);
    plat::STATUS ReleaseWindow(plat::CARD_WINDOW_HANDLE window);
    void* MapWindow(plat::CARD_WINDOW_HANDLE window, uint32_t cardAddress, uint32_t size, uint32_t* granularity);
    plat::STATUS RequestConfiguration(plat::CARD_CLIENT_HANDLE client, plat::CARD_CONFIG_INFO* config);
    plat::STATUS ReleaseConfiguration(plat::CARD_CLIENT_HANDLE client, plat::CARD_SOCKET_HANDLE socket);
    plat::STATUS RequestIrq(plat::CARD_CLIENT_HANDLE client, plat::CARD_SOCKET_HANDLE socket, plat::CARD_ISR isr,
                            uintptr_t context);
    plat::STATUS ReleaseIrq(plat::CARD_CLIENT_HANDLE client, plat::CARD_SOCKET_HANDLE socket);
    plat::STATUS GetStatus(plat::CARD_STATUS* status);

    void Count(const char* function);

    // ---- Sockets and events. ----
    Socket& AddSocket(uint8_t number);
    Socket* FindSocket(uint8_t number) const;
    // Delivers to every client (or the one with id `onlyClient`); waits
    // unless called on the callback thread.
    plat::STATUS Deliver(plat::CARD_EVENT event, uint8_t socket, uint32_t onlyClient);

    // ---- Observation. ----
    size_t ClientCount() const;
    std::vector<WindowInfo> Windows() const;
    bool IrqHeld(uint8_t socket) const;
    uint64_t IsrCalls(uint8_t socket) const;
    uint64_t CallCount(const std::string& function) const;

    // With deferredInterruptService (sim/card_services.h).
    void ServePendingInterrupts(unsigned callsAtMost);
    void LetInterruptThreadsServe(bool serve);

    const CardServicesOptions& Options() const { return options_; }

private:
    struct Client {
        uint32_t id;
        plat::CLIENT_CALLBACK callback;
        uint16_t attributes;
        uint16_t eventMask;
        uintptr_t clientData;
    };
    struct Delivery {
        plat::CARD_EVENT event;
        uint8_t socket;
        uint32_t onlyClient;
        bool done = false;
        plat::STATUS status = plat::CERR_SUCCESS;
    };
    struct IrqHook final : InterruptLine::Servicer {
        uint32_t client = 0;
        uint8_t socket = 0;
        Socket* line = nullptr;
        plat::CARD_ISR isr = nullptr;
        uintptr_t context = 0;
        // Under the socket's InterruptLine lock.
        bool stop = false;
        bool inIsr = false;
        ThreadId isrThread;  // the thread calling the ISR while inIsr
        int endWaiters = 0;  // threads waiting for inIsr to clear
        std::atomic<uint64_t> calls{0};
        // The interrupt's waiters: one, or two where the host has more than
        // one processor (InterruptThread says why). One call at a time.
        std::vector<Thread> threads;

        // One call of the ISR, entered and left with the line's lock held.
        void CallLocked(UniqueLock& lineLock);
        // The harness's thread: the ISR while the line is pending and
        // nobody else is in it, up to `callsAtMost` calls.
        void ServeLocked(UniqueLock& lineLock, unsigned callsAtMost) override;
    };
    struct Configuration {
        uint32_t client = 0;
    };

    void CallbackThread();
    void InterruptThread(IrqHook* hook);
    // Stops a hook's thread: waits out an ISR call in flight, unless called
    // from inside it (the thread then ends by itself and is joined later).
    void StopHook(std::unique_ptr<IrqHook> hook);
    bool WantsEvent(const Client& client, plat::CARD_EVENT event) const;
    Client* FindClientLocked(plat::CARD_CLIENT_HANDLE handle);
    void ReleaseClientResourcesLocked(uint32_t client, std::vector<std::unique_ptr<IrqHook>>* hooks);
    // Marks a window released; returns a region that must now be unmapped
    // (outside mutex_), or null.
    volatile uint8_t* ReleaseWindowLocked(const std::shared_ptr<WindowState>& window);

    const CardServicesOptions options_;

    mutable Mutex mutex_;
    CondVar callbackWork_;  // the callback thread waits here
    CondVar callbackDone_;  // raisers and deregistration wait here
    bool stopping_ = false;
    std::map<uint8_t, std::unique_ptr<Socket>> sockets_;
    std::vector<Client> clients_;  // in registration order
    uint32_t nextId_ = 1;          // client and window handles, never reused
    std::deque<std::shared_ptr<Delivery>> deliveries_;
    uint32_t callbackInFlight_ = 0;  // client id whose callback runs now
    ThreadId callbackThreadId_;
    Thread callbackThread_;
    std::map<uint32_t, std::shared_ptr<WindowState>> windows_;
    std::deque<std::shared_ptr<WindowState>> releasedWindows_;  // regions kept mapped, disconnected
    std::map<uint8_t, Configuration> configurations_;
    std::map<uint8_t, std::unique_ptr<IrqHook>> irqs_;
    std::vector<std::unique_ptr<IrqHook>> retiredHooks_;  // stopped from inside their ISR
    std::map<uint8_t, uint64_t> isrCalls_;                // calls of hooks already stopped
    std::map<std::string, uint64_t> calls_;
    bool interruptThreadsServe_ = false;  // deferredInterruptService: the caller serves while false
};

}  // namespace sim
