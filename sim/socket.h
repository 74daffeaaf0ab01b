// One PC Card socket: the card in it (if any), the decode of the register
// windows Card Services maps for it, the card's interrupt line, and what the
// socket records (register trace, protocol violations).
//
// A socket is created by Card Services (CardServices::AddSocket) and lives
// as long as it. Removing the card raises CE_CARD_REMOVAL, inserting raises
// CE_CARD_INSERTION, both delivered to every client before the call returns
// (unless called on the Card Services callback thread).
//
// Lock order: the socket's lock is taken before the card's locks; it is
// never held while Card Services delivers an event.
#pragma once

#include <cstdint>
#include <memory>

#include "sim/card.h"
#include "sim/interrupt_line.h"
#include "sim/register_trace.h"
#include "sim/sim_threads.h"

namespace sim {

class CardServicesCore;
struct WindowState;

class Socket {
public:
    Socket(uint8_t number, CardServicesCore* cardServices);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    uint8_t Number() const { return number_; }

    // Puts a new card (power-on state) into the socket, replacing a card
    // that was removed or is still in it (that one is removed first), and
    // raises CE_CARD_INSERTION. Pacing Default means Paced.
    Card& InsertCard(const CardOptions& options, std::unique_ptr<Module> module);
    // Puts the last removed card back, in its power-on state, and raises
    // CE_CARD_INSERTION. False when there is no card or it is in already.
    bool ReinsertCard();
    // Takes the card out: from now on the window reads 0xFF and ignores
    // writes, its interrupt stops, status shows no card; then raises
    // CE_CARD_REMOVAL. The card object stays for inspection and reinsertion.
    // False when no card is in the socket.
    bool RemoveCard();

    // From now on every removal lets the interrupt line float: Card
    // Services' interrupt thread calls the service once more after the card
    // has gone (it reads 0xFF).
    void SetFloatingInterruptOnRemoval(bool floating);
    // The card is pulled at the moment the next INT_STATUS read through a
    // window has returned, so an interrupt service in flight reads 0xFF
    // from then on. CE_CARD_REMOVAL is delivered from a thread of its own
    // (the service may still be running).
    void PullCardAtNextStatusRead();

    bool CardPresent() const;
    // The card in the socket or the one last removed; null if none ever.
    Card* GetCard() const;

    RegisterTrace& Trace() { return trace_; }
    ViolationLog& Violations() { return violations_; }
    InterruptLine& Interrupt() { return interrupt_; }

    // ---- Card Services' side. ----
    // A byte access through a mapped window of this socket.
    uint8_t WindowRead(const WindowState& window, uint32_t offset);
    void WindowWrite(const WindowState& window, uint32_t offset, uint8_t value);
    // A run of byte accesses from `offset` upwards, as that many single
    // accesses would be; a run inside the card's buffers is decoded once,
    // under one hold of the socket's lock.
    void WindowReadRun(const WindowState& window, uint32_t offset, uint8_t* values, uint32_t count);
    void WindowWriteRun(const WindowState& window, uint32_t offset, const uint8_t* values, uint32_t count);
    // The configuration is held by a client (or released): the card in the
    // socket decodes and interrupts only while it is.
    void SetConfigurationHeld(bool held);
    bool ConfigurationHeld() const;

private:
    bool Reaches(const WindowState& window, uint32_t offset, uint8_t value);
    void RecordLocked(const WindowState& window, uint32_t offset, uint8_t value, bool isWrite, bool reached);
    void TakeOutLocked();
    void DeliverRemovalElsewhere();

    const uint8_t number_;
    CardServicesCore* const cardServices_;
    RegisterTrace trace_;
    ViolationLog violations_;
    InterruptLine interrupt_;

    mutable Mutex mutex_;
    std::unique_ptr<Card> card_;
    bool cardIn_ = false;
    bool configurationHeld_ = false;
    bool floatOnRemoval_ = false;
    bool pullAtStatusRead_ = false;
    Thread removalNotice_;  // delivers a removal made inside a window access
};

}  // namespace sim
