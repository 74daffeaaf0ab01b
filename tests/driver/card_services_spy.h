// A Card Services of the test's own, installed as "PCMCIA.DLL" and
// "CEDDK.DLL", that records every call the driver makes, can refuse or
// throw at any step, and notes what the driver had released at the moment
// of each release call. Its card is a register window that answers the card
// type from AUX_CTRL and records every write.
//
// One spy at a time; the functions it exports reach it through a global.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/cardservices.h"
#include "platform/types.h"

struct DeviceContext;

namespace driver_test {

struct SpyBehaviour {
    bool refuseRegistration = false;
    bool refuseWindow = false;
    bool failMapping = false;
    bool refuseConfiguration = false;
    bool refuseIrq = false;
    bool throwInConfiguration = false;
    bool throwInIrq = false;
    bool cardPresent = true;
    uint8_t cardType = 2;
    // At close's CardReleaseIRQ (after close's own register writes, before
    // it stops the timer thread) the activity LED's timer is armed, and the
    // timer thread's register write hangs in a sleep for good: close then
    // terminates the thread there.
    bool hangTimerThreadInItsWrite = false;
};

// What the driver had done by the time it made a release call.
struct ReleaseSnapshot {
    bool irqHeld = false;            // the interrupt still hooked
    bool timerServiceAlive = false;  // ctx->timerService non-null
    bool registersMapped = false;    // ctx->registers non-null
    bool eventsOpen = false;         // ctx->writeDoneEvent non-null
};

class CardServicesSpy {
public:
    explicit CardServicesSpy(const SpyBehaviour& behaviour = {});
    ~CardServicesSpy();
    CardServicesSpy(const CardServicesSpy&) = delete;
    CardServicesSpy& operator=(const CardServicesSpy&) = delete;

    // Runs the driver library's attach entry (binding this Card Services).
    bool AttachDriver();
    // KVZ_Init on an active key holding "Sckt" 0, 0.
    uintptr_t InitDevice();

    SpyBehaviour& Behaviour() { return behaviour_; }
    std::vector<std::string> Calls() const;
    void ClearCalls();

    ReleaseSnapshot AtReleaseConfiguration() const;
    ReleaseSnapshot AtReleaseWindow() const;
    ReleaseSnapshot AtDeregistration() const;
    bool IrqHeld() const;
    plat::CARD_ISR Isr() const;
    uintptr_t IsrContext() const;
    // Register writes through the window, in order (offset, value).
    std::vector<std::pair<uint8_t, uint8_t>> RegisterWrites() const;
    // Accesses that came through the window after it was released.
    uint32_t AccessesAfterRelease() const;
    // hangTimerThreadInItsWrite: the timer thread reached its write and hangs.
    bool TimerThreadHung() const;
    // The next write to `offset` waits inside the window, its thread at the
    // registers, until released (at the latest when the spy goes).
    void HoldNextWriteTo(uint8_t offset);
    bool AwaitHeldWrite();  // true once a write is held (10 s at most)
    void ReleaseHeldWrite();

    // The export table's entries (one call each).
    void Record(const char* call);
    plat::CARD_CLIENT_HANDLE RegisterClient(plat::CLIENT_CALLBACK callback, plat::CLIENT_REGISTER_PARMS* parms);
    plat::STATUS DeregisterClient(plat::CARD_CLIENT_HANDLE client);
    plat::CARD_WINDOW_HANDLE RequestWindow(plat::CARD_CLIENT_HANDLE client, plat::CARD_WINDOW_PARMS* parms);
    plat::STATUS ReleaseWindow(plat::CARD_WINDOW_HANDLE window);
    void* MapWindow(plat::CARD_WINDOW_HANDLE window, uint32_t cardAddress, uint32_t size);
    plat::STATUS RequestConfiguration(plat::CARD_CLIENT_HANDLE client, plat::CARD_CONFIG_INFO* config);
    plat::STATUS ReleaseConfiguration(plat::CARD_CLIENT_HANDLE client);
    plat::STATUS RequestIrq(plat::CARD_ISR isr, uintptr_t context);
    plat::STATUS ReleaseIrq();
    plat::STATUS GetStatus(plat::CARD_STATUS* status);

private:
    ReleaseSnapshot Snapshot() const;  // with mutex_ held
    uint8_t WindowRead(uint32_t offset);
    void WindowWrite(uint32_t offset, uint8_t value);

    SpyBehaviour behaviour_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    DeviceContext* client_ = nullptr;  // the registered client data
    bool irqHeld_ = false;
    plat::CARD_ISR isr_ = nullptr;
    uintptr_t isrContext_ = 0;
    volatile uint8_t* window_ = nullptr;
    bool windowReleased_ = false;
    uint32_t accessesAfterRelease_ = 0;
    bool hangArmed_ = false;  // the next write from another thread than closer_ hangs
    std::thread::id closer_;
    bool timerThreadHung_ = false;  // a thread ended inside the window: it stays mapped
    std::condition_variable hung_;
    int holdOffset_ = -1;     // HoldNextWriteTo
    bool writeHeld_ = false;  // a write waits for its release
    bool holdReleased_ = false;
    std::condition_variable holdChanged_;
    std::vector<std::pair<uint8_t, uint8_t>> writes_;
    ReleaseSnapshot atReleaseConfiguration_;
    ReleaseSnapshot atReleaseWindow_;
    ReleaseSnapshot atDeregistration_;
};

}  // namespace driver_test
