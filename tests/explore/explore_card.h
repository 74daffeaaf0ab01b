// A card that lives on the deterministic scheduler, for the exploration
// scenarios: the register window of the buffer protocol (receive buffers A
// and B handed over in strict alternation, each up to 31 bytes on two pages,
// until the driver releases it; send buffers that leave when commanded), the
// line control register's interrupt enable and RTS, and a level-triggered
// interrupt line: whenever the line goes up (an enabled card with a status
// bit set) the line event is set, and the interrupt task serves it.
//
// Its state needs no lock: every access comes from a task holding the
// scheduler's baton (a driver task in a register access, the module task,
// the interrupt task), one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/types.h"
#include "sim/window_receive_buffers.h"

namespace explore {

class ExploreCard {
public:
    explicit ExploreCard(uint32_t cardType);
    ~ExploreCard();
    ExploreCard(const ExploreCard&) = delete;
    ExploreCard& operator=(const ExploreCard&) = delete;

    volatile uint8_t* Window() const { return window_; }

    // Power-on, for a new run: nothing handed over, nothing sent; the line's
    // event (made inside the run) is `line`.
    void Restart(plat::Handle line);

    // The module's side.
    bool RtsOn() const { return (lineControl_ & kRtsOff) == 0; }
    bool CanHandOver() const { return receive_.NextFree(); }
    bool CanHandOverOutOfTurn() const { return receive_.OtherFree(); }
    // Fills the next buffer and hands it over.
    void HandOver(const uint8_t* bytes, size_t count);
    // Fills the buffer the driver does not expect and hands it over (a card
    // that lost its turn); the driver must reset the card.
    void HandOverOutOfTurn(const uint8_t* bytes, size_t count);
    // A buffer the module could not hand over: the overrun bit goes up.
    void Overrun();
    bool LineUp() const;
    // Resets the driver made of the card since the restart.
    uint32_t Resets() const { return resets_; }

    // What left in commanded send buffers since the restart, in order.
    const std::vector<uint8_t>& Sent() const { return sent_; }

private:
    static constexpr uint8_t kRtsOff = 0x04;

    uint8_t Read(uint32_t offset);
    void Write(uint32_t offset, uint8_t value);
    void RaiseLineIfUp(bool wasUp);
    void NoteHandedOver(bool wasUp, int target);

    const uint32_t cardType_;
    sim::WindowReceiveBuffers receive_;
    uint8_t sendBytes_[2][16] = {};
    uint8_t status_ = 0;
    uint8_t lineControl_ = 0;
    uint8_t auxControl_ = 0;
    uint32_t resets_ = 0;
    std::vector<uint8_t> sent_;
    plat::Handle line_ = nullptr;
    volatile uint8_t* window_ = nullptr;
};

}  // namespace explore
