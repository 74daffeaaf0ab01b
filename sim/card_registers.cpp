// The card's register window: what each byte load and store does on the
// card. Reads and stores of the buffers and status are handled here under
// the card's lock (a run of buffer bytes under one hold of it); LINE_CTRL
// and AUX_CTRL, which may reset the module or pass it a rate, go through
// the control lock so the module is called in the order of the writes.
#include "sim/card.h"
#include "sim/card_bits.h"

namespace sim {

using namespace card_bits;

uint8_t Card::ReadBufferLocked(uint32_t offset) {
    const ReceiveBuffer& b = rx_[offset >> 4];
    const uint32_t index = offset & 0x0F;
    if (!b.handedOver) {
        violations_->Add(ViolationKind::ReadOfBufferNotHandedOver, static_cast<uint8_t>(offset), 0xFF);
        return 0xFF;
    }
    if (page_ == 0) return index == 0 ? b.lengthByte : b.data[index - 1];
    // With no page selected since the release the length byte reads, but
    // the data offsets still show the second page.
    if (page_ < 0 && index == 0) return b.lengthByte;
    return b.data[15 + index];
}

void Card::StoreBufferLocked(uint32_t offset, uint8_t value) {
    lastWritten_[offset] = value;
    SendBuffer& b = tx_[offset >> 4];
    const uint32_t index = offset & 0x0F;
    // The card reads a sending buffer's bytes as they go out: a store into
    // it changes what is still to be sent.
    if (b.busy) violations_->Add(ViolationKind::WriteToBusySendBuffer, static_cast<uint8_t>(offset), value);
    if (index == 0) {
        b.length = value;
        if (value > kSendCapacity) {
            violations_->Add(ViolationKind::SendLengthAbove15, static_cast<uint8_t>(offset), value);
        }
    } else {
        b.data[index - 1] = value;
    }
}

void Card::ReadRegisterRun(uint32_t offset, uint8_t* values, uint32_t count) {
    if (offset + count > reg::BUF_CTRL) {
        for (uint32_t i = 0; i < count; ++i) values[i] = ReadRegister(offset + i);
        return;
    }
    const UniqueLock guard = AccessLock();
    for (uint32_t i = 0; i < count; ++i) values[i] = present_ ? ReadBufferLocked(offset + i) : 0xFF;
}

void Card::WriteRegisterRun(uint32_t offset, const uint8_t* values, uint32_t count) {
    if (offset + count > reg::BUF_CTRL) {
        for (uint32_t i = 0; i < count; ++i) WriteRegister(offset + i, values[i]);
        return;
    }
    const UniqueLock guard = AccessLock();
    if (!present_) return;
    for (uint32_t i = 0; i < count; ++i) StoreBufferLocked(offset + i, values[i]);
}

uint8_t Card::ReadRegister(uint32_t offset) {
    offset &= reg::kWindowSize - 1;
    const UniqueLock guard = AccessLock();
    if (!present_) return 0xFF;
    if (offset < reg::BUF_CTRL) return ReadBufferLocked(offset);
    switch (offset) {
        case reg::INT_STATUS: {
            const uint8_t status = intStatus_;
            if (spurious_) {
                spurious_ = false;
                UpdateInterruptLocked();
            }
            return status;
        }
        case reg::AUX_CTRL:
            return typeCode_;
        default:
            return 0xFF;  // write-only or not decoded
    }
}

void Card::WriteRegister(uint32_t offset, uint8_t value) {
    offset &= reg::kWindowSize - 1;
    if (offset == reg::LINE_CTRL || offset == reg::AUX_CTRL) {
        // These may reset the module or pass it a rate: done in order, after
        // the card's own state has changed, without the card's lock.
        LockGuard control(controlMutex_);
        ModuleActions actions;
        Module* module;
        {
            const UniqueLock guard = AccessLock();
            if (!present_) return;
            if (moveOnAccess_) quietKicks_ += 1;
            lastWritten_[offset] = value;
            if (offset == reg::LINE_CTRL) {
                WriteLineControlLocked(value, &actions);
            } else {
                WriteAuxControlLocked(value, &actions);
            }
            module = module_.get();
            UpdateInterruptLocked();
            Changed();
        }
        if (module != nullptr) {
            if (actions.latchRate != 0) {
                module->LatchRate(actions.latchRate);
                LockGuard guard(mutex_);
                latchInFlight_ = 0;
            }
            if (actions.reset == 1) module->SetReset(true);
            if (actions.reset == 0) module->SetReset(false);
        }
        if (moveOnAccess_) {
            UniqueLock lock(mutex_);
            quietKicks_ -= 1;
            MoveOnAccessLocked(lock);
        }
        return;
    }

    UniqueLock lock = AccessLock();
    if (!present_) return;
    if (offset < reg::BUF_CTRL) {
        StoreBufferLocked(offset, value);
        return;
    }
    lastWritten_[offset] = value;
    if (moveOnAccess_) quietKicks_ += 1;
    switch (offset) {
        case reg::BUF_CTRL:
            CommandLocked(value);
            break;
        case reg::INT_STATUS:
            intStatus_ = static_cast<uint8_t>(intStatus_ & ~value);
            break;
        case reg::INIT_CFG:
            // The card's configuration, cleared by a reset: the link runs
            // only once it holds the value the card works with.
            if (!inReset_) {
                initialised_ = value == kInitConfiguration;
                KickLinkLocked();
            }
            break;
        default:
            break;  // LED3_CTRL and the rest are stored only
    }
    UpdateInterruptLocked();
    Changed();
    if (moveOnAccess_) {
        quietKicks_ -= 1;
        MoveOnAccessLocked(lock);
    }
}

}  // namespace sim
