// What the card's two Bluetooth modules share: an H4 parser for the bytes
// from the card, a queue of bytes for the card, the junk a module sends
// after reset, a timer for answers that come later, the knobs tests turn and
// the counters they read. Every whole packet from the host goes to the
// controller unless the module type takes it itself (the Ericsson module's
// line-rate command, sim/module_ericsson.h).
//
// Threads: the card's link thread calls ReceiveFromCard, TakeByteForCard,
// Rate and ClearToSend; the card calls SetReset and LatchRate; a test may
// turn any knob from any thread. The host's packets go to the controller on
// the module's timer thread (never inside the link's pass); the controller's
// packets arrive on the controller's thread (btvirt) or on the timer thread
// (built in); timed answers on the timer thread too. The wake callback
// is called from any of these, never with the module's lock held, and also
// from inside ReceiveFromCard and SetReset: it must not wait for a lock its
// caller may hold while calling into the module. SetWakeCallback returns
// only when no other thread is inside the old callback any more (so a card
// can clear it and go), and must therefore not be called with a lock held
// that the callback takes.
//
// The rate changes only inside ReceiveFromCard, LatchRate, SetReset and,
// for an answer sent at the old rate, inside the TakeByteForCard that
// returns the answer's last byte (after that byte; a silent module switches
// when the answer would have been queued): a byte the card takes
// went out at the Rate() read before taking it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "sim/controller.h"
#include "sim/h4.h"
#include "sim/hci.h"
#include "sim/module.h"
#include "sim/sim_threads.h"
#include "sim/timer_queue.h"

namespace sim {

// How the Ericsson module answers its line-rate command.
struct VendorAnswerKnobs {
    uint32_t delayMs = 30;           // from the command's last byte to the answer
    uint8_t status = hci::kSuccess;  // the answer's status byte (the rate switches regardless)
    bool atOldRate = false;          // answer first, switch the rate after the answer left
    bool answer = true;              // false: switch the rate but never answer
};

// The line noise a module sends when it leaves reset, unless told otherwise.
// Out of line: built inline from a brace list, GCC 12 for ARM takes the
// list's storage for uninitialised where a test's knobs are copied.
std::vector<uint8_t> DefaultJunkAfterReset();

struct ModuleKnobs {
    VendorAnswerKnobs vendorAnswer;  // Ericsson module only
    // Line noise the module sends when it leaves reset, before its first
    // packet. None of them is a packet indicator (1 to 4).
    bool junkAfterReset = true;
    std::vector<uint8_t> junkBytes = DefaultJunkAfterReset();
    // A module that went silent: it sends nothing and drops what it would
    // send (what it receives still goes to the controller).
    bool silent = false;
    // Holds the module's CTS off: the card must not send.
    bool clearToSendHeld = false;
    // The module's buffer toward the card. While half of it or more is
    // queued the module holds CTS off, so that a host that takes nothing
    // stops the card's sending instead of growing the queue; what is still
    // on its way then fits in the other half. A packet of the controller's
    // that finds no room (CTS ignored by the card) is dropped.
    size_t bufferForCard = 8192;
    // After leaving reset the module hears nothing for this long: bytes the
    // card sends before are lost (counted in bytesBeforeReady).
    uint32_t settleMs = 1000;
};

struct ModuleCounters {
    uint64_t bytesFromCard = 0;
    uint64_t packetsFromHost = 0;   // whole H4 packets, vendor commands included
    uint64_t garbageBytes = 0;      // bytes from the card that began no packet
    uint64_t oversizedPackets = 0;  // headers whose length exceeded the packet type's maximum
    uint64_t vendorCommands = 0;    // line-rate commands the module took itself
    uint64_t rateSwitches = 0;
    uint64_t packetsForCard = 0;    // packets queued for the card (junk not counted)
    uint64_t bytesToCard = 0;       // bytes the card took
    uint64_t packetsDropped = 0;    // packets not queued: in reset, silent or no room
    uint64_t bytesBeforeReady = 0;  // bytes from the card within the settle time after a reset
};

class BluetoothModule : public Module {
public:
    ~BluetoothModule() override;

    BluetoothModule(const BluetoothModule&) = delete;
    BluetoothModule& operator=(const BluetoothModule&) = delete;

    // sim::Module
    void SetReset(bool inReset) override;
    void LatchRate(uint32_t bitsPerSecond) override;
    uint32_t Rate() const override;
    void ReceiveFromCard(uint8_t byte) override;
    void ReceiveRunFromCard(const uint8_t* bytes, size_t count) override;
    bool TakeByteForCard(uint8_t* byte) override;
    bool ClearToSend() const override;
    void SetWakeCallback(std::function<void()> wake) override;

    // Knobs; each takes effect at once.
    ModuleKnobs Knobs() const;
    void SetKnobs(const ModuleKnobs& knobs);
    void SetVendorAnswer(const VendorAnswerKnobs& answer);
    void SetJunkAfterReset(bool on);
    void SetJunkBytes(std::vector<uint8_t> bytes);
    void SetSilent(bool silent);  // going silent also drops what was queued
    void SetClearToSendHeld(bool held);

    ModuleCounters Counters() const;
    bool InReset() const;
    // Returns once the controller has handled every packet the module had
    // handed it when called (or after `timeout`): the controller runs on the
    // timer thread, so a test that reads what it did waits here first.
    bool WaitForController(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    size_t BytesQueuedForCard() const;

    // Queues bytes for the card as the module would send them (fault
    // injection: a packet out of turn, a bad answer). Dropped while in reset
    // or silent, like any other bytes; never for want of room, so that a
    // test may queue more than the buffer holds.
    void SendToCard(const std::vector<uint8_t>& bytes);

protected:
    BluetoothModule(std::unique_ptr<Controller> controller, const ModuleKnobs& knobs, uint32_t initialRate);

    // The module type's share. RateAfterReset and FollowsLatchedRate are
    // constant answers; TakeOwnPacket runs without the module's lock.
    // Rate after leaving reset (0: keep the current rate).
    virtual uint32_t RateAfterReset() const = 0;
    // Whether the type follows the card's latched rate.
    virtual bool FollowsLatchedRate() const = 0;
    // A whole packet from the host; true when the type took it itself.
    virtual bool TakeOwnPacket(const std::vector<uint8_t>& packet) = 0;

    // Helpers for the module types.
    void CountVendorCommand();
    VendorAnswerKnobs VendorAnswer() const;
    // Changes the module's UART rate now.
    void SwitchRate(uint32_t bitsPerSecond);
    // Queues an answer after delayMs; if rateAfterAnswer is not 0 the rate
    // switches once the answer's last byte has been taken by the card. A
    // reset before the delay ends cancels it.
    void AnswerLater(uint32_t delayMs, std::vector<uint8_t> packet, uint32_t rateAfterAnswer);

private:
    void QueueForCard(const std::vector<uint8_t>& bytes, bool isPacket, uint32_t rateAfterBytes, uint64_t generation,
                      bool bounded = true);
    void FromController(const std::vector<uint8_t>& packet);
    void Wake();

    std::unique_ptr<Controller> controller_;
    TimerQueue timers_;  // its own thread; stopped first in the destructor

    // Lock order: mutex_ is innermost; no call out of the module (controller,
    // wake, timers) is made while it is held. Both locks lend a waiter's
    // priority to their holder.
    mutable Mutex mutex_;
    ModuleKnobs knobs_;
    uint32_t rate_;
    bool inReset_ = false;
    ModelClock::time_point readyAt_{};  // the end of the settle time
    uint64_t generation_ = 0;           // bumped by every reset: cancels timed answers
    H4Reassembler fromCard_;
    std::deque<uint8_t> forCard_;
    // Rate to switch to once rateSwitchAfter more bytes have been taken.
    size_t rateSwitchAfter_ = 0;
    uint32_t pendingRate_ = 0;
    ModuleCounters counters_;

    // The wake callback. Lock order: wakeMutex_ is never held together with
    // mutex_; the callback runs with neither held.
    Mutex wakeMutex_;
    CondVar wakeReturned_;
    std::function<void()> wake_;
    std::vector<ThreadId> wakeCallers_;  // threads inside the callback now
};

}  // namespace sim
