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
//   2. receiveLock, then sendLock   the reader's and the writers' rings. A
//      path that works on both (the card reset on request and at open)
//      takes receiveLock first; every other path takes one of them only.
//   3. the interrupt exclusion (exclusion.gateLock, held only for a few
//      instructions and never while waiting). Being inside the exclusion is
//      not a held lock: several client paths may be inside at once, and
//      entering it waits only for a running CardInterruptService and for a
//      hardware shutdown (close). Neither of those ever waits for a lock of
//      levels 1 and 2, so a client path takes its ring lock first and then
//      enters (sendLock, then the exclusion; receiveLock, then the
//      exclusion). The exclusion does not nest: a path inside it never enters
//      it again (a shutdown starting in between would wait for it forever).
//   4. the timer service's lock (AddTimer, ScanTimers around OnTimer)
//   5. shadowLock, then registerGate   every register access holds
//      shadowLock; a change of AUX_CTRL (or of hasLedTwo) and of the window
//      holds the gate too. The timer thread takes the gate alone, for its
//      AUX_CTRL change, and never waits for it (a client holding it makes the
//      LED change for it), so that it holds no lock a termination could
//      leave owned; close gives back a gate the terminated thread held
//      (ForgetTimerThread). No other access waits for the gate: the timer
//      thread may be preempted holding it.
//   6. eventLock          pendingEvents, waitMask and the comm-event waiters
// CardInterruptService takes no lock while it works: it enters the exclusion
// as the service (refused while a client path is inside) and calls AddTimer
// (4), the register accessors (5) and the comm-event raises (6); the reset it
// may run sleeps with none of them held. The timer thread holds 4 while
// OnTimer asks for LED two through the gate alone (no lock of the device:
// close terminates the thread wherever it is after 5000 ms). CardEventCallback takes none of 1 to 5
// and never enters the exclusion (a settle wait under sendLock, a reset
// inside the service and a close would hold it up for seconds): it posts
// the removal notice (removalNoticesPosted) and counts a loss of the card
// (cardLosses), sets readDataEvent and writeDoneEvent, and takes eventLock
// (6) alone to raise the removal events. The exclusion keeps the
// service out but not another client path: state that two client paths
// share is also under its ring lock. Close and deinit shut the hardware down (the exclusion
// owned alone) holding no lock at all.
#pragma once

#include <cstdint>
#include <type_traits>

#include "platform/cardservices.h"
#include "platform/serial_records.h"
#include "platform/types.h"
#include "support/interlocked_word.h"
#include "support/wrapping_counter16.h"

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
//
// Each wait has an event of its own, so that a thread resetting an event
// before it waits never swallows a wake-up meant for a thread waiting for
// something else: a waiter resets its event only when it has just found its
// own condition false under gateLock, and every change that can make that
// condition true sets the event under gateLock.
struct InterruptExclusion {
    plat::CriticalSection gateLock;  // guards the fields below
    uint32_t clientsInside;          // client paths inside the exclusion
    uint32_t serviceRunning;         // CardInterruptService is working
    uint32_t shutdownActive;         // close or deinit owns the hardware alone
    plat::Handle serviceEnded;       // manual reset: the service ended while clients wait
    plat::Handle hardwareIdle;       // manual reset: no client inside, no service (for a shutdown)
    plat::Handle shutdownEnded;      // manual reset: a shutdown gave the hardware back
};

// The fields from socket to sendLock are the device's own state; the fields
// after them keep the threads apart and carry what the threads hand each
// other. The record never leaves the driver (callers hold it as an opaque
// handle), so no field's offset is fixed: the order only groups the fields.
// What each field is guarded by is noted where it is not plain.
// "Exclusion" means: written and read only inside the interrupt exclusion or
// inside CardInterruptService (or with the hardware shut down), which orders
// every access.
struct DeviceContext {
    plat::CARD_SOCKET_HANDLE socket;        // set by KVZ_Init before registration; then constant
    plat::CARD_CLIENT_HANDLE clientHandle;  // set by KVZ_Init; constant until deinit
    plat::CARD_WINDOW_HANDLE windowHandle;  // open and close only
    InterlockedWord cardPresent;            // written by the callback thread only
    plat::Handle writeDoneEvent;
    plat::Handle readDataEvent;
    uint32_t validityTag;  // constant from creation to destruction
    // Written by open before the interrupt is hooked; read by every path of
    // the open period.
    uint32_t hwIdentifier;
    // The mapped window. Every access to it (and every change of it, by open
    // and close) is made under shadowLock, so no access runs through a
    // released window. Null while closed: the accessors then do nothing.
    volatile uint8_t* registers;
    uint32_t pendingWriteLength;  // written under sendLock and the exclusion; read by the service
    uint32_t pendingWriteDone;    // exclusion (the service refills from the pending write)
    uint8_t* pendingWriteBuffer;  // written by the writer under sendLock and the exclusion
    InterlockedWord readWanted;
    InterlockedWord lastReceiveTick;
    RingBuffer* receiveBuffer;                    // exclusion; the reader side also under receiveLock
    RingBuffer* sendBuffer;                       // exclusion; the writer side also under sendLock
    uint8_t receiveScratch[kReceiveScratchSize];  // the service only
    WrappingCounter16 ringOverflowCount;
    InterlockedWord bytesDropped;
    WrappingCounter16 hwOverrunCount;
    InterlockedWord currentBaud;
    InterlockedWord baudSwitchPhase;
    plat::Handle baudSwitchEvent;
    uint16_t nextTxSlot;       // exclusion
    uint32_t txSlotBusy[2];    // exclusion
    uint16_t nextRxSlot;       // exclusion
    uint8_t controlShadow;     // shadowLock
    uint8_t auxShadow;         // shadowLock and registerGate (the timer thread: the gate)
    uint8_t ledThreeShadow;    // shadowLock and registerGate
    uint32_t hasLedTwo;        // shadowLock (read by the LED two routine on the timer thread, under registerGate)
    InterlockedWord ledTwoOn;  // timer thread; open clears it
    InterlockedWord activityTimerArmed;  // service and timer thread; open clears it
    InterlockedWord rxFlowStopped;
    InterlockedWord rtsHeldOff;
    InterlockedWord notifyRemoval;
    InterlockedWord isOpen;
    InterlockedWord flowStopCount;
    // Created by open before the interrupt is hooked, deleted by close (with
    // the hardware shut down, before the window goes) or by a failed open.
    TimerService* timerService;
    ActivityLedClient* timerClient;  // owned; constant from creation to destruction
    uint32_t waitMask;               // eventLock
    uint32_t pendingEvents;          // eventLock
    uint32_t modemStatus;
    plat::COMMTIMEOUTS timeouts;  // controlLock; read by reader and writer
    plat::DCB dcb;                // controlLock, written inside the exclusion (the service reads EvtChar)
    plat::Handle commEvent;
    InterlockedWord awaitingSync;
    InterlockedWord resetTick;
    InterlockedWord settled;
    plat::CriticalSection controlLock;
    plat::CriticalSection receiveLock;
    plat::CriticalSection sendLock;

    // ---- Beyond the device's own state: what keeps the threads apart. ----
    InterruptExclusion exclusion;
    plat::CriticalSection shadowLock;
    plat::CriticalSection eventLock;
    uint32_t commEventWaiters;  // eventLock: threads in a wait on mask
    // A reset, a removal or a close ended the pending write: no send-empty
    // indication will move the rest of it, and its writer returns -1. Set by
    // AbortPendingWrite, cleared with the rest of the pending state by
    // ClearPendingWrite (engine/transmit_engine.h). Exclusion.
    uint32_t pendingWriteAborted;
    // Advanced by the service after every receive pass, right after
    // lastReceiveTick: the reader's quiet-line test looks for a change of it
    // (some bytes arrived since the read began), not at the tick's age.
    InterlockedWord receiveSerial;
    // A purge (transmit abort or clear) ended the pending write: its writer
    // returns the number of the write's bytes that entered sendBuffer, not -1
    // (that is pendingWriteAborted). Set by EndPendingWriteByPurge, cleared
    // with the rest of the pending state by ClearPendingWrite. sendLock and
    // exclusion.
    uint32_t pendingWritePurged;
    // 1 from the moment an open is admitted until the open fails or the
    // device is closed: two opens at once are decided by one exchange, and
    // the one that loses touches nothing.
    InterlockedWord openClaimed;
    // Advanced by every clear of receiveBuffer (a card reset, a receive
    // purge, the start of an open period). A reader copies a chunk of the
    // queue to its caller outside the exclusion and takes it out on its next
    // stay inside; a reset by the service may have cleared the queue in
    // between, and then the bytes at its head are newer ones, not the
    // chunk. Exclusion.
    uint32_t receiveClears;
    // Removal notices the Card Services callback posted that are not in
    // receiveBuffer yet: the callback takes no ring lock and does not enter
    // the exclusion. Added to by the callback; taken (exchanged for 0) by
    // DeliverRemovalNotices inside the exclusion with receiveLock held, or
    // in the service; cleared with the ring at the start of an open period.
    InterlockedWord removalNoticesPosted;
    // Real losses of the card, counted by the callback. A pending write is
    // admitted with the count in pendingWriteLosses (sendLock and exclusion);
    // a loss since then ends it as AbortPendingWrite does (the writer returns
    // -1 and the refill stops).
    InterlockedWord cardLosses;
    uint32_t pendingWriteLosses;
    // Held by whoever is at the registers and the shadows: 0 free, 1 a client
    // thread or the service (under shadowLock), 2 the timer thread, which
    // takes it without a lock and never waits for it (engine/register_window.cpp).
    InterlockedWord registerGate;
    // The LED two change the timer thread asked for (0 none, 1 off, 2 on);
    // made by the gate's next holder.
    InterlockedWord ledTwoRequest;
};

// Zero-filled by LocalAlloc; every member is trivially constructible, so
// zero bytes are a valid initial state.
static_assert(std::is_trivially_default_constructible<DeviceContext>::value, "device context stays a plain record");
static_assert(alignof(DeviceContext) <= plat::kHeapRecordAlignment,
              "a device context asks for no more than a pointer's alignment");
