// The per-card record of the driver: both the device handle and the open
// handle (one open at a time).
//
// Threads that meet here:
//   - client threads of the device manager's callers (entry points);
//   - the Card Services callback thread (CardEventCallback);
//   - the Card Services interrupt thread (CardInterruptService);
//   - the timer thread of the open device's TimerService (activity LED).
//
// Lock order (a thread holding a lock further down never takes one above it):
//   1. controlLock        every control request (released while a comm-event
//                         waiter waits)
//   2. receiveLock | sendLock   the reader's and the writers' rings; never both
//   3. the interrupt exclusion (exclusion.gateLock, held only for a few
//      instructions; the exclusion itself is a wait, not a held lock: a
//      client path inside it keeps CardInterruptService out, and entering it
//      waits out a service that is running)
//   4. the timer service's lock (AddTimer, ScanTimers around OnTimer)
//   5. shadowLock         every shadow change and its register write
//   6. eventLock          pendingEvents, waitMask and the comm-event waiters
// CardInterruptService takes no lock while it works; it enters the exclusion
// as the service (refused while a client path is inside) and calls AddTimer
// (4) and the shadow accessors (5). CardEventCallback takes receiveLock and
// the exclusion to post the removal notice, and eventLock to raise events.
#pragma once

#include <atomic>
#include <type_traits>
#include <cstdint>

#include "platform/cardservices.h"
#include "platform/serial_records.h"
#include "platform/types.h"

class RingBuffer;
class TimerService;
class ActivityLedClient;

constexpr uint32_t kValidityTag = 123789;
constexpr uint32_t kSendRingSize = 4096;
constexpr uint32_t kReceiveRingSize = 16384;
constexpr uint32_t kPendingWriteSize = 4096;
constexpr uint32_t kReceiveScratchSize = 256;

// Keeps client paths and CardInterruptService apart, the way a serial driver
// synchronises with its interrupt service routine. Card interrupt enable
// (LINE_CTRL bit 6) only stops the card from asserting; it does not stop a
// service that has already begun, and it does not nest. This record does
// both: see engine/interrupt_exclusion.h.
struct InterruptExclusion {
    plat::CriticalSection gateLock;  // guards the fields below
    uint32_t clientsInside;          // client paths inside the exclusion
    uint32_t serviceRunning;         // CardInterruptService is working
    uint32_t shutdownActive;         // close or deinit owns the hardware alone
    plat::Handle stateChanged;       // manual reset; set on every leave
};

struct DeviceContext {
    plat::CARD_SOCKET_HANDLE socket;
    plat::CARD_CLIENT_HANDLE clientHandle;
    plat::CARD_WINDOW_HANDLE windowHandle;
    std::atomic<uint32_t> cardPresent;  // written by the callback thread only
    plat::Handle writeDoneEvent;
    plat::Handle readDataEvent;
    uint32_t validityTag;
    uint32_t hwIdentifier;
    // The mapped window; changed only by open and close with the hardware
    // shut down (no client inside the exclusion, no service running) and
    // under shadowLock. Null while closed: register accessors then do nothing.
    volatile uint8_t* registers;
    uint32_t pendingWriteLength;  // under sendLock and the exclusion
    uint32_t pendingWriteDone;    // under the exclusion (the service refills)
    uint8_t* pendingWriteBuffer;
    std::atomic<uint32_t> readWanted;
    std::atomic<uint32_t> lastReceiveTick;
    RingBuffer* receiveBuffer;  // under the exclusion; reader side also receiveLock
    RingBuffer* sendBuffer;     // under the exclusion; writer side also sendLock
    uint8_t receiveScratch[kReceiveScratchSize];  // service only
    std::atomic<uint16_t> ringOverflowCount;
    std::atomic<uint32_t> bytesDropped;
    std::atomic<uint16_t> hwOverrunCount;
    std::atomic<uint32_t> currentBaud;
    std::atomic<uint32_t> baudSwitchPhase;
    plat::Handle baudSwitchEvent;
    uint16_t nextTxSlot;     // under the exclusion
    uint32_t txSlotBusy[2];  // under the exclusion
    uint16_t nextRxSlot;     // under the exclusion
    uint8_t controlShadow;   // under shadowLock
    uint8_t auxShadow;       // under shadowLock
    uint8_t ledThreeShadow;  // under shadowLock
    uint32_t hasLedTwo;
    std::atomic<uint32_t> ledTwoOn;            // timer thread; open clears it
    std::atomic<uint32_t> activityTimerArmed;  // service and timer thread
    std::atomic<uint32_t> rxFlowStopped;
    std::atomic<uint32_t> rtsHeldOff;
    std::atomic<uint32_t> notifyRemoval;
    std::atomic<uint32_t> isOpen;
    std::atomic<uint32_t> flowStopCount;
    TimerService* timerService;
    ActivityLedClient* timerClient;
    uint32_t waitMask;       // under eventLock
    uint32_t pendingEvents;  // under eventLock
    uint32_t modemStatus;
    plat::COMMTIMEOUTS timeouts;  // under controlLock; read by reader/writer
    plat::DCB dcb;                // under controlLock; EvtChar read by the service
    plat::Handle commEvent;
    std::atomic<uint32_t> awaitingSync;
    std::atomic<uint32_t> resetTick;
    std::atomic<uint32_t> settled;
    plat::CriticalSection controlLock;
    plat::CriticalSection receiveLock;
    plat::CriticalSection sendLock;

    // ---- Beyond the platform's record: what keeps the threads apart. ----
    InterruptExclusion exclusion;
    plat::CriticalSection shadowLock;
    plat::CriticalSection eventLock;
    uint32_t commEventWaiters;  // under eventLock: threads in a wait on mask
    // A reset, a removal, a close or a purge ended the pending write; the
    // writer returns -1 (purge: the bytes it queued). Under the exclusion.
    uint32_t pendingWriteAborted;
    // The receive ring's serial number of stored chunks; the reader's
    // quiet-line test looks for a change of it, not at the tick's age.
    std::atomic<uint32_t> receiveSerial;
    // The rate of the last failed line-rate switch (0: none), so that a
    // retry with the same DCB rate switches again. Under controlLock.
    uint32_t failedSwitchBaud;
};

// Zero-filled by LocalAlloc; every member is trivially constructible, so
// zero bytes are a valid initial state.
static_assert(std::is_trivially_default_constructible<DeviceContext>::value, "device context stays a plain record");

// Creation and destruction of the record and what it owns.
DeviceContext* CreateDeviceContext();
void DestroyDeviceContext(DeviceContext* ctx);

// The open-period defaults: timeouts, dcb, modemStatus, waitMask,
// pendingEvents.
void SetOpenPeriodDefaults(DeviceContext* ctx);
