// The PC Card Bluetooth radio card as its register window and its serial
// link to the Bluetooth module (sim/module.h) show it.
//
// Register window (64 bytes, offsets):
//   0x00-0x1F read: receive buffers A (0x00) and B (0x10), a length byte
//             then 15 data bytes on the first page, data bytes 16 to 31 on
//             the second page (BUF_CTRL 16). Only a buffer the card has
//             handed over can be read; any other read gives 0xFF.
//   0x00-0x1F write: send buffers A and B (separate storage), a length
//             byte (0 to 15) then up to 15 data bytes.
//   0x20 BUF_CTRL  write: 1/2 send A/B (in the order commanded), 0/16 first
//             or second receive page, 4/8/12 release receive A/B/both (no
//             page selected afterwards: the data offsets show the second).
//   0x21 INT_STATUS read: pending bits (0/1 send A/B has left the card, 2/3
//             receive A/B handed over, 4 receive overrun); write: the bits
//             written are cleared.
//   0x22 LINE_CTRL write: bits 0-1 rate code, 2 RTS off, 4 rate latch
//             (Tervalo card), 6 interrupt enable; the rest stored.
//   0x24 INIT_CFG write: the card's configuration; after a reset the link
//             runs only once it holds 0x3C.
//   0x25 LED3_CTRL write: stored.
//   0x30 AUX_CTRL read: card type in the low nibble; write: bit 7 holds the
//             card and its module in reset (at least kMinResetPulse for the
//             module to come out of it), bits 3/4 LEDs 1/2, bit 1 the RTS
//             stop level (the card holds the module off when nearly full),
//             bit 0 the card ignores the module's CTS; the rest stored.
// The reset and the rate latch follow the card's rules (docs/card-model.md).
// Write-only registers and unused offsets read 0xFF.
//
// The card asserts its interrupt while it is configured, LINE_CTRL bit 6 is
// set and any INT_STATUS bit 0 to 4 is set.
//
// Link: one thread per card moves the bytes, paced at 10 bits per byte at
// the card's rate (or unpaced, as fast as the threads go). See
// docs/card-model.md for the whole contract.
//
// Source files, one per concern: sim/card.cpp (power, configuration,
// module, observation), sim/card_registers.cpp (the window decode),
// sim/card_buffers.cpp (the buffer protocol), sim/card_line_control.cpp
// (rate latch, line control, reset), sim/card_interrupt.cpp (the interrupt
// output), sim/card_link.cpp (the link thread).
//
// Threads and locks: register accesses come from any thread (through the
// socket's window decode); the link thread runs the link; tests read the
// state and inject faults from any thread. Lock order: the socket's lock,
// then controlMutex_ (register writes that call the module), then mutex_,
// then the socket's InterruptLine and the ViolationLog. The module is called
// without mutex_ held, except Rate() and ClearToSend(), which must not call
// back into the card.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/hold_tally.h"
#include "sim/interrupt_line.h"
#include "sim/module.h"
#include "sim/register_trace.h"
#include "sim/sim_threads.h"

namespace sim {

// Register offsets of the window.
namespace reg {
constexpr uint8_t BUF_A = 0x00;
constexpr uint8_t BUF_B = 0x10;
constexpr uint8_t BUF_CTRL = 0x20;
constexpr uint8_t INT_STATUS = 0x21;
constexpr uint8_t LINE_CTRL = 0x22;
constexpr uint8_t INIT_CFG = 0x24;
constexpr uint8_t LED3_CTRL = 0x25;
constexpr uint8_t AUX_CTRL = 0x30;
constexpr uint32_t kWindowSize = 64;
}  // namespace reg

constexpr uint8_t kEricssonCardType = 2;
constexpr uint8_t kTervaloCardType = 3;

enum class LinkPacing {
    Default,  // what the world (or, outside a world, Paced) chooses
    Paced,    // 10 bits per byte at the card's rate, in real time
    Unpaced,  // as fast as the threads go; order and buffer protocol unchanged
};

struct CardOptions {
    // AUX_CTRL low nibble, 0 to 15. Type 3 follows the Tervalo rate rules,
    // every other type the Ericsson rules.
    uint8_t typeCode = kEricssonCardType;
    // The card address at which the card decodes its 64-byte window.
    uint32_t ioBase = 0x300;
    LinkPacing pacing = LinkPacing::Default;
    // Bytes that wait on the card while both receive buffers are handed over.
    size_t receiveFifoSize = 16;
    // A module that ignores RTS: the card's stop level (AUX_CTRL bit 1) and
    // LINE_CTRL bit 2 then hold it off no more, and a full card loses bytes
    // as with the stop level cleared. Unpaced links never lose bytes for
    // want of room.
    bool moduleIgnoresRts = false;
    // Unpaced links, for the fuzzers: a register write that gives the link
    // work (a send command, a release, a line control change) moves the
    // bytes on the writer's thread before it returns, instead of waking the
    // link thread (a thread hand-off per buffer). Order and buffer protocol
    // are the link thread's; it still moves what the module sends unasked.
    // The module and the link tap are then also called on the writer's
    // thread, with the socket's lock held.
    bool moveOnAccess = false;
};

// The link's rates, bits per second, by LINE_CTRL rate code.
constexpr uint32_t kEricssonRates[4] = {57600, 115200, 230400, 460800};
constexpr uint32_t kTervaloRates[4] = {38400, 115200, 460800, 921600};
// The Tervalo card's latched rate at power-on.
constexpr uint32_t kTervaloPowerOnRate = 115200;
// The rates the Tervalo card's link runs at; its other two codes garble it.
bool TervaloRunsAt(uint32_t bitsPerSecond);

// The card's timing rules (docs/card-model.md, "The card's rules"):
// AUX_CTRL bit 7 must be held this long for the module to be reset;
constexpr std::chrono::milliseconds kMinResetPulse{10};
// after a reset, LINE_CTRL bit 4 must be held this long after the release
// before the card's UART takes a rate;
constexpr std::chrono::milliseconds kResetLatchHold{200};
// and a rate code must be held under LINE_CTRL bit 4 this long to be latched.
constexpr std::chrono::milliseconds kRateLatchHold{50};
// Delivering the interrupt is Card Services' part: the time the line waits,
// asserted and enabled, for the service to be called is not the driver's,
// up to this much per buffer (a platform that never calls still overruns).
constexpr std::chrono::milliseconds kDispatchAllowance{5};

// The fixed corruption of a byte that crosses the link while the card's rate
// and the module's rate differ: (byte XOR 0x5A) with its two nibbles
// swapped. It has no fixed point, so every such byte arrives changed.
uint8_t GarbleByte(uint8_t byte);

// Bytes crossing the link, as they arrived at the far end (garbled when the
// rates differed): toModule true for card-to-module. microseconds: the time
// the first of them arrived, since 1970-01-01 UTC.
using LinkTap = std::function<void(bool toModule, const uint8_t* bytes, size_t n, uint64_t microseconds)>;

struct LinkCounters {
    uint64_t bytesToModule = 0;
    uint64_t bytesFromModule = 0;  // taken from the module (lost ones included)
    uint64_t bytesLost = 0;        // received while both buffers and the FIFO were full
    uint64_t garbledToModule = 0;
    uint64_t garbledFromModule = 0;
    uint64_t buffersSent = 0;     // send buffers that left the card
    uint64_t handOvers = 0;       // receive buffers handed over
    uint64_t idleHandOvers = 0;   // of those, by the idle time-out
    uint64_t overruns = 0;        // losses (a run of bytes lost while one buffer waited is one)
    uint64_t stopLevelHolds = 0;  // times the stop level turned RTS off
};

// Who an overrun is laid to: the part that took the most of the time the
// driver had to release the buffer.
enum class OverrunCause {
    Injected,   // InjectOverrun
    Dispatch,   // the line waited for Card Services beyond kDispatchAllowance
    Service,    // inside the driver's service calls, running
    Blocked,    // inside the service calls, blocked (the caller switched away voluntarily)
    Preempted,  // inside the service calls, preempted by the guest's scheduler
    Host,       // inside the service calls, neither running nor switched: the host held the processor
    Exclusion,  // the driver kept the card's interrupt disabled (LINE_CTRL bit 6 clear) with status pending
    Driver,     // the status was taken and the buffer not released: the driver's other threads
    Kernel,     // beyond the allowance, Card Services' waiter sat runnable behind a thread not of this process
    // Inside the service calls, waiting for the card's lock while the
    // model's own threads (the link, the module's wake) held it: excused
    // like the link's lateness, so laid here only when the model's own
    // account has gone wrong.
    Link,
};
const char* OverrunCauseName(OverrunCause cause);

// One overrun: the buffer the driver had to release and where the time
// went from its hand-over to the loss (microseconds).
struct OverrunRecord {
    uint64_t atMicroseconds = 0;  // the first byte lost, since 1970 UTC
    uint64_t bytes = 0;           // lost in this run
    int buffer = 0;               // 0 A, 1 B
    OverrunCause cause = OverrunCause::Driver;
    double availableUs = 0;        // real time from the hand-over to the loss
    double linkLagUs = 0;          // how late the link let the driver see the hand-over (never the driver's)
    double dispatchUs = 0;         // the line waited, asserted and enabled, for a call
    double dispatchExcusedUs = 0;  // of which excused (at most kDispatchAllowance)
    double serviceUs = 0;          // inside service calls
    double serviceCpuUs = 0;       // the callers' processor time in them
    double longestCallUs = 0;      // the longest service call since the hand-over (0: none ended)
    uint64_t voluntarySwitches = 0;
    uint64_t involuntarySwitches = 0;
    double exclusionUs = 0;  // status pending with the card's interrupt disabled
    double otherUs = 0;      // the rest: nothing pending, the buffer not yet released
    double linkLateUs = 0;   // how late the link declared the loss (not the driver's; the byte was already due)
    // At the loss: INT_STATUS, the interrupt enable, whether a call was under way.
    uint8_t intStatus = 0;
    bool interruptEnabled = false;
    bool inCall = false;
    // The service's time by who was late in it (the call under way counted
    // to the loss): the callers ran (serviceCpuUs), were blocked (switched
    // away voluntarily: a lock or a wait), preempted, or held by the host
    // (no switch at all, no run time: the virtual processor did not run).
    double serviceBlockedUs = 0;
    double servicePreemptedUs = 0;
    double serviceHeldUs = 0;
    double serviceLinkWaitUs = 0;  // of the calls' time, waiting for the card's lock the model's threads held
    double serviceLockWaitUs = 0;  // waiting for the card's lock, whoever held it
    uint64_t lockHolder = 0;       // the thread that held it when the last such wait began
    char lockHolderName[16] = {};  // that thread's name as the kernel shows it ("" if gone)
    // The call under way at the loss: its caller, as the scheduler shows it
    // then (state R running or runnable, S or D blocked; its processor).
    uint64_t callerThread = 0;
    char callerState = '?';
    int callerProcessor = -1;
    double callUs = 0;     // how long the call had run
    double callCpuUs = 0;  // of which its caller ran
    // The line still waiting at the loss: each of Card Services' waiters
    // over the wait from the moment the allowance began to be used
    // (waitersOverUs) to the loss: run time and time runnable on a run
    // queue; at the loss its switches and its processor's steal so far
    // (USER_HZ ticks), its state and processor, and how many other threads
    // of this process were runnable there then (the first one named).
    struct Waiter {
        uint64_t thread = 0;
        char state = '?';
        int processor = -1;
        double runUs = 0;
        double queuedUs = 0;
        uint64_t voluntarySwitches = 0;
        uint64_t involuntarySwitches = 0;
        uint64_t stealTicks = 0;
        unsigned oursRunnableThere = 0;
        char oursRunnableName[16] = {};
    };
    Waiter waiters[2];
    double waitersOverUs = 0;
};
// One line: "cause, buffer X: available .. us (link .., dispatch .. of which
// .. excused, service .., cpu .., switches v/i, exclusion .., other ..)".
std::string DescribeOverrun(const OverrunRecord& record);

// A test's view of the card at one moment.
struct CardState {
    bool present = false;
    bool configured = false;
    bool inReset = false;  // AUX_CTRL bit 7 held
    bool interruptAsserted = false;
    uint8_t typeCode = 0;
    uint8_t lineCtrl = 0;  // last value written to each register
    uint8_t auxCtrl = 0;
    uint8_t initCfg = 0;
    uint8_t led3Ctrl = 0;
    uint8_t bufCtrl = 0;
    uint8_t intStatus = 0;           // pending bits now
    uint32_t cardRate = 0;           // bits per second the card's UART runs at
    uint32_t moduleRate = 0;         // the module's Rate() (0 without a module)
    bool uartRateValid = true;       // false: the UART took no rate it runs at; every byte garbles
    bool initialised = true;         // INIT_CFG 0x3C written since the last reset: the link may run
    bool moduleHeldInReset = false;  // a reset pulse too short left the module in reset
    bool led1 = false, led2 = false, led3 = false;
    bool ctsIgnored = false;       // AUX_CTRL bit 0
    bool rtsStopLevel = false;     // AUX_CTRL bit 1
    bool heldAtStopLevel = false;  // the stop level holds the module off now
    bool rtsOff = false;           // LINE_CTRL bit 2
    bool moduleSilenced = false;   // fault: the card takes nothing from the module
    struct Receive {
        bool handedOver = false;
        uint8_t count = 0;       // bytes in it (being filled or handed over)
        uint8_t lengthByte = 0;  // what its length byte shows once handed over
    } receive[2];
    int fillTarget = 0;  // 0 = A, 1 = B: the buffer the next byte goes to
    int page = 0;        // receive page selected: 0 first, 1 second, -1 none since a release
    size_t fifoCount = 0;
    struct Send {
        bool busy = false;   // commanded and not yet left the card
        uint8_t length = 0;  // the length byte as written
    } send[2];
    size_t bytesInFlight = 0;  // on the wire in either direction
    LinkCounters counters;
};

// How long a lock was held or waited for, counted in powers of two of a
// microsecond, with the longest and when it ended (microseconds since 1970
// UTC). Any thread may add.
struct LockTimes {
    static constexpr int kBuckets = 14;  // below 1 us, below 2, ... below 4096, and the rest
    std::atomic<uint64_t> counts[kBuckets] = {};
    std::atomic<int64_t> longestNs{0};
    std::atomic<uint64_t> longestAtUs{0};
    void Add(std::chrono::nanoseconds d, uint64_t atUs);
    // "n, longest .. us at .., over 100 us .., buckets <1:.. <2:.. ...".
    std::string Describe() const;
};

class Card {
public:
    // A paced link thread that fell further behind than this pauses the link
    // instead of sending a burst; up to this late, it puts bytes on the wire
    // at their own times, before the moment it moves them.
    static constexpr std::chrono::milliseconds kMaxLinkLag{2};

    // A card out of any socket, powered off. The socket (sim/socket.h)
    // creates cards and gives them its interrupt line and violation log.
    Card(const CardOptions& options, std::unique_ptr<Module> module, InterruptLine* interruptLine,
         ViolationLog* violations);
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    // ---- The register window (the socket's decode calls these). ----
    uint8_t ReadRegister(uint32_t offset);
    void WriteRegister(uint32_t offset, uint8_t value);
    // A run of accesses from `offset` upwards (inside the window), each as
    // the byte accessor makes it; a run inside the buffers is made under
    // one hold of the card's lock.
    void ReadRegisterRun(uint32_t offset, uint8_t* values, uint32_t count);
    void WriteRegisterRun(uint32_t offset, const uint8_t* values, uint32_t count);

    // ---- The socket's side. ----
    // Power-on state: registers 0, buffers empty, link idle, rates at their
    // power-on values, the module reset and powered on. Not configured.
    void PowerOn();
    // The card leaves the socket: the window reads 0xFF, the interrupt
    // stops, the module is held silent.
    void PowerOff();
    // Card Services applied (or released) the configuration: only a
    // configured card decodes its window and routes its interrupt.
    void SetConfigured(bool configured);
    bool Present() const;
    bool Configured() const;

    // ---- Identity and settings. ----
    uint8_t TypeCode() const;
    void SetTypeCode(uint8_t typeCode);  // low nibble kept
    uint32_t IoBase() const;
    bool IsTervalo() const;             // follows the Tervalo rate rules
    void SetPacing(LinkPacing pacing);  // Default means Paced here
    bool Paced() const;
    // Replaces the module (the old one is destroyed after the link let go).
    void AttachModule(std::unique_ptr<Module> module);
    // The module, for its knobs; null without one. Stays valid until the
    // next AttachModule or the card's destruction.
    Module* GetModule() const;
    // The tap is called on the link thread (with moveOnAccess also on a
    // register writer's); after SetLinkTap returns the previous tap is not
    // running and is not called again.
    void SetLinkTap(LinkTap tap);
    // What the tap's stamps add to the model's steady clock (taken once, at
    // the card's making): a stamp minus this is the model's time exactly.
    std::chrono::system_clock::duration WallOffset() const { return wallOffset_; }

    // ---- Observation. ----
    CardState State() const;
    // The last value written to any offset (0 if never since power-on).
    uint8_t LastWritten(uint32_t offset) const;
    LinkCounters Counters() const;
    // The last overruns (at most kOverrunsKept), oldest first.
    static constexpr size_t kOverrunsKept = 64;
    std::vector<OverrunRecord> Overruns() const;
    // Waits until `predicate` holds for the card's state, or the time-out.
    bool WaitFor(const std::function<bool(const CardState&)>& predicate, std::chrono::milliseconds timeout) const;
    // Waits until nothing is on the wire, nothing is queued to send and the
    // module had nothing more to send at the last look.
    bool WaitForLinkIdle(std::chrono::milliseconds timeout) const;

    // ---- Fault injection, at any moment. ----
    enum class Buffer { A = 0, B = 1 };
    // Fills a receive buffer with `bytes` (at most 31) and hands it over now,
    // whatever the alternation expects; the length byte shows `lengthByte`
    // (the byte count when negative). The alternation goes on from where it
    // was, unless this was the buffer being filled.
    void InjectReceiveBuffer(Buffer buffer, const std::vector<uint8_t>& bytes, int lengthByte = -1);
    // The next buffer handed over shows this length byte (e.g. above 31).
    void OverrideNextLengthByte(uint8_t lengthByte);
    // Sets INT_STATUS bits (any of 0 to 7) as if the card had raised them.
    void InjectStatusBits(uint8_t bits);
    // Asserts the interrupt (while LINE_CTRL bit 6 is set) with no status
    // bit, until INT_STATUS is next read.
    void RaiseSpuriousInterrupt();
    // Sets INT_STATUS bit 4 and loses the next byte from the module.
    void InjectOverrun();
    // The card stops (or resumes) taking bytes from the module.
    void SetModuleSilenced(bool silenced);
    // The link thread makes no pass for this long from now, as on a host
    // that does not schedule it; then it moves what came due meanwhile.
    // (The register window keeps working; with moveOnAccess a write still
    // moves bytes on the writer's thread.)
    void StallLink(std::chrono::milliseconds stall);
    // The link pass that makes the next hand-over stops right after it for
    // this long, holding the card's lock, as a host that stops the link
    // thread in mid-pass does: the driver sees the hand-over only once the
    // pass lets go.
    void HoldLinkPassAfterNextHandOver(std::chrono::milliseconds hold);

private:
    using Clock = ModelClock;
    struct WireByte {
        uint8_t byte;
        Clock::time_point end;      // when its last bit has arrived
        Clock::time_point start{};  // on the wire: when its first bit went out
        bool garbled = false;       // on the wire: already judged garbled
    };
    struct ReceiveBuffer {
        uint8_t data[31] = {};
        uint8_t count = 0;
        uint8_t lengthByte = 0;
        bool handedOver = false;
    };
    struct SendBuffer {
        uint8_t data[15] = {};
        uint8_t length = 0;  // as written
        bool busy = false;
        uint8_t sendLength = 0;  // latched at the command
        uint8_t sent = 0;
        Clock::time_point commanded;
    };
    // What a register write asks of the module, done after mutex_ is let go.
    struct ModuleActions {
        int reset = -1;          // 0 or 1: SetReset
        uint32_t latchRate = 0;  // non-zero: LatchRate
    };

    // All below under mutex_ unless said otherwise.
    // The card as a whole (sim/card.cpp).
    void ModuleWake();  // the module's wake callback; takes mutex_
    void KickLinkLocked();
    void PowerModule(Module* module, bool on, bool tervalo, uint32_t latchedRate);
    bool IsTervaloLocked() const;
    void ResetCardStateLocked();
    bool LinkIdleLocked() const;
    void Changed();
    CardState StateLocked() const;
    // Line control, rate latch and reset (sim/card_line_control.cpp).
    void EnterResetLocked();
    void WriteLineControlLocked(uint8_t value, ModuleActions* actions);
    void WriteAuxControlLocked(uint8_t value, ModuleActions* actions);
    void CloseLatchLocked(uint8_t code, Clock::time_point now, ModuleActions* actions);
    void UpdateRatesLocked();  // the card's UART rate from the code or the latch
    bool RatesDifferLocked() const;
    // Whether the card's UART changed its rate between `start` and `end`.
    bool RateChangedDuringLocked(Clock::time_point start, Clock::time_point end) const;
    // Whether the card and its module ran apart at `t`: as just before the
    // first change after it, or `differNow` when none came since (a byte
    // the link places late that began before a change is judged by the
    // rates it began under, not by those of the moment it is moved).
    bool RatesDifferedAtLocked(Clock::time_point t, bool differNow) const;
    // The byte time of the rate in force at `t` (a byte the link places late
    // that began before a change went at the old rate).
    Clock::duration ByteTimeAtLocked(Clock::time_point t) const;
    bool ReceiveAllowedLocked() const;
    bool SendAllowedLocked() const;
    Clock::duration ByteTimeLocked() const;
    // The interrupt output (sim/card_interrupt.cpp).
    void UpdateInterruptLocked();
    // The buffer protocol (sim/card_buffers.cpp).
    void CommandLocked(uint8_t value);
    void ReleaseLocked(int slot, bool strict);
    void SendCommandLocked(int slot);
    void CompleteSendLocked(int slot);
    void ArriveLocked(uint8_t byte, Clock::time_point at);
    // A byte reaching the far end: garbled when the card's rate changed
    // while it was on the wire (counted in `garbledCount`).
    uint8_t JudgeOnArrivalLocked(const WireByte& w, uint64_t* garbledCount);
    void PlaceLocked(uint8_t byte, Clock::time_point at);
    void HandOverLocked(int slot, Clock::time_point modelTime);
    // Notes the moment a buffer is handed over, `lag` after its model time.
    // Handed over inside a link pass, the driver sees it only once the link
    // lets go of the card's lock: the note then moves to that moment, and
    // the link's hold since counts as the hand-over's lateness.
    void NoteHandOverLocked(int slot, Clock::duration lag);
    void ShowHandOversLocked();
    // The interrupt line's account, with the link thread's share of a wait
    // for the card's lock under way counted up to now.
    ServiceAccount LineAccountLocked() const;
    // The moment a byte that arrived at `arrival` and found the card full is
    // lost: the driver has then had the wire's time since the hand-over of
    // the buffer it must release, plus that hand-over's lateness and the
    // dispatch wait since (up to kDispatchAllowance). `moving`, when given:
    // set while the moment moves on with time (a dispatch wait still under
    // the allowance, or a hand-over the link has not yet let the driver see).
    Clock::time_point LossDeadlineLocked(Clock::time_point arrival, bool* moving = nullptr) const;
    // The line's wait began to use the allowance: Card Services' waiters
    // are looked at once, so that a loss can tell what held them.
    void NoteDispatchHeldLocked();
    void RecordLossLocked(Clock::time_point arrival, bool injected);
    // The card's lock for a register access through a window. The link
    // thread's holds within a wait for it are the model's: the interrupt
    // line keeps the wait, and the link's share of it, for the service call
    // under way on this thread.
    UniqueLock AccessLock() const;
    // Whether the stop level is set (and the module heeds RTS), and whether
    // it holds the module off now.
    bool StopLevelSetLocked() const;
    bool StopLevelHoldsLocked() const;
    void DrainFifoLocked();
    bool DestinationFullLocked() const;
    size_t RoomLocked() const;  // bytes the card can still take, less those on the wire

    // A buffer byte's read and store (offset below BUF_CTRL), the card present.
    uint8_t ReadBufferLocked(uint32_t offset);
    void StoreBufferLocked(uint32_t offset, uint8_t value);

    // The link thread (sim/card_link.cpp).
    void LinkThread();
    // moveOnAccess: the passes a register write made due, on its thread.
    void MoveOnAccessLocked(UniqueLock& lock);
    // One pass over both directions; returns when to look again.
    Clock::time_point RunPacedLocked(UniqueLock& lock);
    // One pass without pacing; returns whether any byte moved.
    bool RunUnpacedLocked(UniqueLock& lock);
    // Lets go of mutex_ to give `out` to the module and the tap and to take
    // up to `wanted` bytes from the module into `in`; returns how many.
    size_t ExchangeWithModule(UniqueLock& lock, const std::vector<uint8_t>& out, Clock::time_point outTime, uint8_t* in,
                              size_t wanted);
    uint64_t WallMicroseconds(Clock::time_point t) const;

    const uint32_t ioBase_;
    const size_t fifoCapacity_;
    const bool moduleIgnoresRts_;
    const bool moveOnAccess_;
    InterruptLine* const interruptLine_;  // owned by the socket
    ViolationLog* const violations_;      // owned by the socket
    const std::chrono::system_clock::duration wallOffset_;

    Mutex controlMutex_;  // serialises register writes that call the module
    mutable Mutex mutex_;
    mutable CondVar linkWake_;  // the link thread waits here
    mutable CondVar changed_;   // WaitFor waits here
    CondVar moduleIdle_;        // AttachModule waits for moduleBusy_ 0
    mutable int waiters_ = 0;   // threads in WaitFor

    std::unique_ptr<Module> module_;  // replaced only with moduleBusy_ 0
    int moduleBusy_ = 0;              // link-thread calls into the module in progress
    std::shared_ptr<const LinkTap> tap_;
    uint8_t typeCode_;
    bool paced_;
    bool stop_ = false;
    bool wakePending_ = false;              // the link thread must look again
    Clock::time_point linkStalledUntil_{};  // fault: no pass before this (StallLink)
    Clock::duration holdAfterHandOver_{};   // fault: HoldLinkPassAfterNextHandOver
    int quietKicks_ = 0;                    // moveOnAccess: a register write moves the bytes itself
    bool passRunning_ = false;              // an unpaced pass is under way (on the link or a writer's thread)
    bool linkAwaitsPass_ = false;           // the link thread waits for a writer's pass to end
    bool moduleMayHaveBytes_ = true;        // the module woke the card since the last empty look
    uint64_t wakeCount_ = 0;                // module wakes so far
    // The module woke while hearing bytes whose last one arrived then: what
    // it sends in answer may start on the wire from that moment, however
    // late the link passed them on. Cleared at the next take.
    Clock::time_point answerFrom_{};
    bool lastTakeFailed_ = true;  // the module had nothing at the last look
    bool present_ = false;
    // The moment a removal began, in steady-clock ticks (max: none since the
    // last power-on). Stored before the removal waits for the locks, so that
    // a link pass that runs meanwhile moves nothing whose time is later.
    std::atomic<Clock::rep> removedAt_{Clock::time_point::max().time_since_epoch().count()};
    bool configured_ = false;
    bool inReset_ = false;
    bool silenced_ = false;
    bool spurious_ = false;
    bool loseNextByte_ = false;
    int lengthOverride_ = -1;
    bool lastLevel_ = false;
    uint64_t generation_ = 0;  // bumped by reset and power changes

    uint8_t lastWritten_[reg::kWindowSize] = {};
    uint8_t intStatus_ = 0;
    uint8_t lineCtrl_ = 0;
    uint8_t aux_ = 0;
    uint32_t cardRate_ = 0;
    uint32_t latchedRate_ = kTervaloPowerOnRate;
    uint32_t latchInFlight_ = 0;  // a latched rate being passed to the module now
    int page_ = 0;                // -1: none selected since a release or reset

    // The reset and the rate latch (sim/card_line_control.cpp).
    Clock::time_point resetAssertedAt_{};
    Clock::time_point resetReleasedAt_{};
    Clock::time_point latchCodeSince_{};  // the rate code under the latch unchanged since
    bool latchThroughReset_ = false;      // bit 4 set when the reset began and not cleared since
    bool awaitingResetLatch_ = false;     // reset released: the UART takes its rate when the latch closes
    bool resetLatchFailed_ = false;       // the last reset gave the UART no rate: none until the next
    bool uartRateValid_ = true;
    bool moduleHeld_ = false;  // a reset pulse too short: the module stays in reset
    bool initialised_ = true;  // INIT_CFG 0x3C written since the last reset
    // The last moments the card's UART changed its rate (a LINE_CTRL rate
    // code on the Ericsson card, the latch taking a code, the UART losing its
    // rate), a ring: a byte on the wire across one arrives garbled. A byte
    // spans far fewer changes than this.
    struct RateChange {
        Clock::time_point at{};
        uint32_t rateBefore = 0;           // bits per second
        bool ratesDifferedBefore = false;  // card and module apart just before it
    };
    static constexpr size_t kRateChangesKept = 8;
    RateChange rateChanges_[kRateChangesKept] = {};
    size_t rateChangeNext_ = 0;
    uint64_t rateChangesMade_ = 0;  // changes of the UART's rate so far: a pass sees one made during its exchange

    ReceiveBuffer rx_[2];
    int fillTarget_ = 0;
    std::deque<WireByte> fifo_;
    SendBuffer tx_[2];
    std::deque<int> sendQueue_;  // commanded buffers, in order

    // Wire state (paced mode).
    std::deque<WireByte> txWire_;  // card to module, taken from a buffer
    std::deque<WireByte> rxWire_;  // module to card, taken from the module
    Clock::time_point txLineFree_{};
    Clock::time_point txHeldAt_{};  // the last pass that found the send held off (CTS)
    Clock::time_point rxLineFree_{};
    Clock::time_point rtsOnSince_{};
    Clock::time_point lastRxByte_{};  // arrival of the last byte on the line
    // Each receive buffer's last hand-over: when, how late, and the
    // interrupt line's account at that moment.
    struct HandOverNote {
        Clock::time_point at{};
        Clock::duration lag{};
        ServiceAccount service;
        bool unseen = false;  // made in a link hold not yet ended
    };
    HandOverNote handOver_[2];
    struct DispatchNote {
        Clock::time_point handOver{};  // of the buffer the wait held
        Clock::time_point at{};
        plat::host::SchedulerView waiters[2];
    };
    DispatchNote dispatchNote_;
    bool lastMasked_ = false;       // told to the interrupt line
    bool heldAtStopLevel_ = false;  // the stop level held the module at the last look
    std::deque<OverrunRecord> overruns_;
    Clock::time_point lastLossHandOver_{};  // the hand-over the last loss waited on: a run is one overrun
    int lastLossBuffer_ = -1;
    std::vector<uint8_t> tapToCard_;  // arrived bytes not yet given to the tap
    Clock::time_point tapToCardTime_{};
    std::vector<uint8_t> unpacedOut_;  // an unpaced pass's bytes to the module; its thread's while passRunning_

    LinkCounters counters_;
    Thread link_;
    std::atomic<uint64_t> linkThread_{0};  // the link thread's kernel id, once it runs
    // The link thread's holds of mutex_ (its thread's), and the register
    // accesses' waits for it while another thread held it (any thread's):
    // printed when the link thread ends if BTCARD_LINK_HOLDS is set.
    Clock::time_point linkHoldBegan_{};
    LockTimes linkHolds_;
    // The model's own holds of mutex_ summed: the link thread's, and the
    // module's wake (written only while holding mutex_, so by one thread at
    // a time; any thread reads): a register access's wait is laid to the
    // model for what they grew by within it.
    HoldTally modelHeld_;
    // With BTCARD_LINK_HOLDS set, the link thread's holds from 128 us by
    // what it did in them: ran (its processor time at least half the
    // hold), blocked (switched away voluntarily), preempted, or held by the
    // host (no switch, little run time); the longest of each (link thread's).
    plat::host::ThreadTimes linkHoldTimes_;
    struct LongHolds {
        uint64_t count = 0;
        Clock::duration longest{};
        Clock::duration longestCpu{};
        uint64_t longestAtUs = 0;
    } longHolds_[4];
    mutable LockTimes accessWaits_;
    mutable LockTimes accessWaitsBehindLink_;
    // While the link thread holds mutex_ (and only then), the wakes its
    // pass makes are owed, and given once the pass is over and the lock let
    // go: Card Services' interrupt thread for a rise of the line, WaitFor's
    // waiters. All three under mutex_.
    bool deferWakes_ = false;
    bool lineWakeOwed_ = false;
    bool changedOwed_ = false;
    // The link thread lets go of mutex_ and, with `wake`, gives the wakes
    // its pass owes (kept owed otherwise; any other thread: just lets go).
    void LinkLetsGo(UniqueLock& lock, bool wake);
    // The link thread is about to wait on linkWake_: the wakes owed are
    // given first (letting go of mutex_ for them), and none is owed during
    // the wait.
    void LinkBeforeWait(UniqueLock& lock);
    // It holds mutex_ again (after a wait or a call out).
    void LinkHolds();
};

}  // namespace sim
