#include "tests/explore/explore_card.h"

#include "engine/register_map.h"
#include "platform/host.h"
#include "platform/platform.h"

namespace explore {

ExploreCard::ExploreCard(uint32_t cardType) : cardType_(cardType) {
    plat::host::RegisterRegion region;
    region.read = [this](uint32_t offset) { return Read(offset); };
    region.write = [this](uint32_t offset, uint8_t value) { Write(offset, value); };
    window_ = plat::host::MapRegisterRegion(kWindowSize, region);
}

ExploreCard::~ExploreCard() {
    if (window_ != nullptr) plat::host::UnmapRegisterRegion(window_);
}

void ExploreCard::Restart(plat::Handle line) {
    receive_.Restart();
    status_ = 0;
    lineControl_ = 0;
    auxControl_ = 0;
    resets_ = 0;
    sent_.clear();
    line_ = line;
}

bool ExploreCard::LineUp() const {
    return (lineControl_ & LINE_INTERRUPT_ENABLE) != 0 &&
           (status_ & (INT_SEND_A_EMPTY | INT_SEND_B_EMPTY | INT_RECEIVE_A_FULL | INT_RECEIVE_B_FULL | INT_OVERRUN)) !=
               0;
}

void ExploreCard::RaiseLineIfUp(bool wasUp) {
    if (!wasUp && LineUp() && line_ != nullptr) plat::SetEvent(line_);
}

void ExploreCard::NoteHandedOver(bool wasUp, int target) {
    status_ |= target == 0 ? INT_RECEIVE_A_FULL : INT_RECEIVE_B_FULL;
    RaiseLineIfUp(wasUp);
}

void ExploreCard::HandOver(const uint8_t* bytes, size_t count) {
    const bool wasUp = LineUp();
    NoteHandedOver(wasUp, receive_.HandOver(bytes, count));
}

void ExploreCard::HandOverOutOfTurn(const uint8_t* bytes, size_t count) {
    const bool wasUp = LineUp();
    NoteHandedOver(wasUp, receive_.HandOverOutOfTurn(bytes, count));
}

void ExploreCard::Overrun() {
    if ((auxControl_ & AUX_CARD_RESET) != 0) return;  // nothing to tell in reset
    const bool wasUp = LineUp();
    status_ |= INT_OVERRUN;
    RaiseLineIfUp(wasUp);
}

uint8_t ExploreCard::Read(uint32_t offset) {
    if (offset == INT_STATUS) return status_;
    if (offset == LINE_CTRL) return lineControl_;
    if (offset == AUX_CTRL) return static_cast<uint8_t>((auxControl_ & 0xF0) | cardType_);
    if (offset >= BUF_CTRL) return 0xFF;
    return receive_.Read(offset);
}

void ExploreCard::Write(uint32_t offset, uint8_t value) {
    const bool wasUp = LineUp();
    if (offset < 0x20) {
        sendBytes_[offset / 16][offset % 16] = value;
    } else if (offset == INT_STATUS) {
        status_ = static_cast<uint8_t>(status_ & ~value);
    } else if (offset == LINE_CTRL) {
        lineControl_ = value;
    } else if (offset == AUX_CTRL) {
        auxControl_ = value;
        if ((value & AUX_CARD_RESET) != 0) {
            // In reset both receive buffers stay with the host until it
            // releases them; what the module sends meanwhile is lost.
            receive_.HoldBoth();
            status_ = 0;
            ++resets_;
        }
    } else if (offset == BUF_CTRL) {
        if (value == BUF_CTRL_SEND_A || value == BUF_CTRL_SEND_B) {
            const int slot = value == BUF_CTRL_SEND_A ? 0 : 1;
            const uint8_t length = sendBytes_[slot][0] > 15 ? 15 : sendBytes_[slot][0];
            sent_.insert(sent_.end(), &sendBytes_[slot][1], &sendBytes_[slot][1] + length);
            status_ |= slot == 0 ? INT_SEND_A_EMPTY : INT_SEND_B_EMPTY;
        } else {
            receive_.Control(value);
        }
    }
    RaiseLineIfUp(wasUp);
}

}  // namespace explore
