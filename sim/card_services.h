// PC Card Services ("PCMCIA.DLL") and "CEDDK.DLL" for the host: while a
// CardServices object lives, both are registered with the platform loader
// (plat::LoadLibrary finds them) and export every function of
// platform/cardservices.h. One CardServices may be installed at a time.
//
// What the functions do (docs/card-model.md has the whole contract):
// - CardRegisterClient: a client handle (null when the callback or record
//   is missing); a card already in a socket is reported to the new client by
//   CE_CARD_INSERTION (by default delivered before the call returns). The
//   callback runs on Card Services' callback thread with the registered
//   client data in CARD_EVENT_PARMS.uClientData.
// - CardDeregisterClient: after it returns the client gets no callback (one
//   in flight is waited out unless called from the callback thread) and its
//   window, configuration and interrupt are released. Every later call with
//   its handle fails.
// - CardRequestWindow: socket present with a card, function 0, size 64, an
//   I/O window (attributes bit 0 set, bit 1 clear); at most two per socket.
// - CardMapWindow: the window's size at any card address; the window
//   reaches the card only at the card's I/O base (elsewhere reads give 0xFF
//   and writes vanish, still traced). Released windows reach no card.
// - CardRequestConfiguration: attributes 2, interface 2 (memory and I/O),
//   Vcc 50, Vpp1 and Vpp2 0, registers present 1, option register 0x20;
//   anything else is refused with a non-zero status, as is a second request
//   while the socket's configuration is held.
// - CardRequestIRQ: an interrupt thread calls the ISR with its context while
//   the card asserts its interrupt (level: again at once while it stays
//   asserted); with deferredInterruptService, the harness's thread calls it
//   where it can. A second request for a socket whose interrupt is held is
//   refused with CERR_IN_USE. CardReleaseIRQ stops the calls and waits out
//   one in flight (unless called from inside the ISR).
// - CardGetStatus: fCardState bit 0x80 while a card is in the socket.
// - The tuple functions and CEDDK's port functions are there to be bound;
//   the model has no CIS (tuple calls fail) and no I/O ports (reads 0xFF).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/cardservices.h"
#include "sim/socket.h"

namespace sim {

struct CardServicesOptions {
    // Functions left out of the export tables (for a library that must
    // refuse to load), by their exported names.
    std::vector<std::string> missingFunctions;
    // Whether the libraries are registered at all.
    bool installPcmcia = true;
    bool installCeddk = true;
    // The insertion event for a card already in its socket reaches a new
    // client before CardRegisterClient returns (false: some time after).
    bool insertionBeforeRegisterReturns = true;
    // A second CardRequestIRQ for a held socket is refused (false: the same
    // client's second request replaces its hook; another client's is still
    // refused).
    bool refuseSecondIrq = true;
    size_t ioWindowsPerSocket = 2;
    // For the fuzzers: a card's interrupt wakes no interrupt thread; the
    // harness's thread calls the ISR itself (ServePendingInterrupts) at
    // moments it holds no lock of the driver's, as a more urgent interrupt
    // thread would run it as soon as the driver let it, and lets the
    // interrupt threads serve (LetInterruptThreadsServe) while it cannot.
    // The ISR still runs one call at a time, never on two threads at once.
    bool deferredInterruptService = false;
    // Fault: a platform slow to deliver the interrupt. No ISR call comes
    // before the line has waited, asserted and enabled, this long.
    std::chrono::microseconds dispatchDelay{0};
};

// A window as Card Services holds it, for tests.
struct WindowInfo {
    uint8_t socket = 0;
    uint16_t attributes = 0;
    uint32_t size = 0;
    bool mapped = false;
    bool released = false;
    uint32_t cardAddress = 0;
    volatile uint8_t* base = nullptr;  // the mapped region, null until mapped
};

class CardServicesCore;

class CardServices {
public:
    explicit CardServices(const CardServicesOptions& options = {});
    // Uninstalls: unregisters the libraries, stops the callback and
    // interrupt threads and unmaps the windows. Every device using it must
    // have been closed and deinitialised before.
    ~CardServices();
    CardServices(const CardServices&) = delete;
    CardServices& operator=(const CardServices&) = delete;

    // The socket with that number, created empty on first use.
    Socket& AddSocket(uint8_t number);
    Socket* FindSocket(uint8_t number) const;

    // Delivers an event for a socket to every registered client (removal
    // and insertion only to clients whose event mask has card detect) on the
    // callback thread and waits for the callbacks; returns the first
    // non-zero status they returned (CERR_SUCCESS when none did). The card
    // is not touched: Socket::RemoveCard / InsertCard change the card.
    // Called on the callback thread, it queues the event and returns 0.
    plat::STATUS RaiseEvent(plat::CARD_EVENT event, uint8_t socket);

    size_t ClientCount() const;
    std::vector<WindowInfo> Windows() const;
    bool IrqHeld(uint8_t socket) const;
    // Calls of the ISR hooked to the socket so far (over all hooks).
    uint64_t IsrCalls(uint8_t socket) const;
    // Calls of an exported function so far, by its name.
    uint64_t CallCount(const std::string& function) const;

    // With deferredInterruptService: the ISR of every hooked socket whose
    // line is pending, up to `callsAtMost` calls each, on the calling thread
    // (which holds no lock of the driver's nor of the model's); and whether
    // the interrupt threads are woken as usual (true) or the caller serves
    // (false, the start).
    void ServePendingInterrupts(unsigned callsAtMost);
    void LetInterruptThreadsServe(bool serve);

    CardServicesCore& Core() { return *core_; }

private:
    std::shared_ptr<CardServicesCore> core_;
};

}  // namespace sim
