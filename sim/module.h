// The card's Bluetooth module: the far end of the card's serial link.
//
// The card model (sim/card*) owns the link: it paces bytes in both
// directions at 10 bits per byte at the link's rate, garbles every byte when
// the card's rate and the module's rate differ, honours the card's RTS
// (LINE_CTRL bit 2: the module stops after its current byte) and the
// module's CTS (holds the card's sending unless AUX_CTRL bit 0 is set). The
// module model (sim/module*) parses the H4 stream it receives, answers the
// vendor line-rate command of the Ericsson module itself and hands every
// other packet to its controller (sim/controller.h).
//
// Threads: the card's link thread calls ReceiveFromCard, TakeByteForCard,
// Rate and ClearToSend; the card model calls SetReset and LatchRate from the
// thread that wrote the register. A module may run threads of its own (for a
// delayed answer, for btvirt); it calls the wake function given by
// SetWakeCallback whenever it has new bytes to send, from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace sim {

class Module {
public:
    virtual ~Module() = default;

    // Held in reset while the card's AUX_CTRL bit 7 is set: silent, its
    // queues cleared. Leaving reset is a power-on: the Ericsson module starts
    // at 57600, and the module may send its junk bytes.
    virtual void SetReset(bool inReset) = 0;

    // The Tervalo card passes its latched rate to the module (the Tervalo
    // module follows it); the Ericsson module ignores it.
    virtual void LatchRate(uint32_t bitsPerSecond) = 0;

    // The rate the module's UART runs at now.
    virtual uint32_t Rate() const = 0;

    // A byte that arrived from the card, already garbled by the link when
    // the rates differed.
    virtual void ReceiveFromCard(uint8_t byte) = 0;
    // A run of such bytes, in order: what that many ReceiveFromCard calls
    // do (a module may take the run in fewer steps).
    virtual void ReceiveRunFromCard(const uint8_t* bytes, size_t count) {
        for (size_t i = 0; i < count; ++i) ReceiveFromCard(bytes[i]);
    }

    // The next byte the module sends to the card, if it has one now.
    virtual bool TakeByteForCard(uint8_t* byte) = 0;

    // The module's CTS toward the card: false holds the card's sending.
    virtual bool ClearToSend() const = 0;

    // Called by the module when TakeByteForCard may have a byte again.
    virtual void SetWakeCallback(std::function<void()> wake) = 0;
};

}  // namespace sim
