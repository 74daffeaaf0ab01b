#include "sim/bluetooth_module.h"

#include <utility>

#include "platform/host.h"

namespace sim {

std::vector<uint8_t> DefaultJunkAfterReset() { return {0x00, 0xFF, 0x7F, 0x80}; }

namespace {
// QueueForCard's generation for bytes that no reset can cancel any more.
constexpr uint64_t kCurrentGeneration = ~uint64_t{0};
}  // namespace

BluetoothModule::BluetoothModule(std::unique_ptr<Controller> controller, const ModuleKnobs& knobs, uint32_t initialRate)
    : controller_(std::move(controller)), knobs_(knobs), rate_(initialRate) {
    // The link and timer threads run time-critical and share these with
    // ordinary threads (tests turning knobs, reading counters).
    InheritPriority(mutex_);
    InheritPriority(wakeMutex_);
    controller_->SetSink([this](const std::vector<uint8_t>& packet) { FromController(packet); });
}

BluetoothModule::~BluetoothModule() {
    // The timer and the controller's thread call back into the module: stop
    // both while every field still exists.
    timers_.Stop();
    controller_.reset();
}

void BluetoothModule::SetReset(bool inReset) {
    bool leftReset = false;
    {
        LockGuard lock(mutex_);
        if (inReset == inReset_) {
            return;
        }
        inReset_ = inReset;
        ++generation_;
        forCard_.clear();
        rateSwitchAfter_ = 0;
        fromCard_.Reset();
        if (!inReset) {
            leftReset = true;
            readyAt_ = ModelClock::now() + std::chrono::milliseconds(knobs_.settleMs);
            const uint32_t rate = RateAfterReset();
            if (rate != 0) {
                rate_ = rate;
            }
            if (knobs_.junkAfterReset && !knobs_.silent) {
                forCard_.insert(forCard_.end(), knobs_.junkBytes.begin(), knobs_.junkBytes.end());
            }
        }
    }
    if (inReset) {
        timers_.Clear();
        controller_->Reset();
    } else if (leftReset) {
        Wake();
    }
}

void BluetoothModule::LatchRate(uint32_t bitsPerSecond) {
    if (FollowsLatchedRate()) {
        SwitchRate(bitsPerSecond);
    }
}

uint32_t BluetoothModule::Rate() const {
    LockGuard lock(mutex_);
    return rate_;
}

void BluetoothModule::ReceiveFromCard(uint8_t byte) { ReceiveRunFromCard(&byte, 1); }

// The bytes up to each packet's end under one hold of the lock and one look
// at the clock; each packet is handled, without the lock, before the bytes
// after it are heard, as byte by byte.
void BluetoothModule::ReceiveRunFromCard(const uint8_t* bytes, size_t count) {
    std::vector<std::vector<uint8_t>> packets;
    size_t i = 0;
    while (i < count) {
        packets.clear();
        {
            LockGuard lock(mutex_);
            const auto now = ModelClock::now();
            for (; i < count && packets.empty(); ++i) {
                ++counters_.bytesFromCard;
                if (inReset_) continue;  // a module held in reset hears nothing
                if (now < readyAt_) {
                    ++counters_.bytesBeforeReady;  // not settled yet: it hears nothing
                    continue;
                }
                fromCard_.Feed(bytes[i], [&](const std::vector<uint8_t>& packet) {
                    ++counters_.packetsFromHost;
                    packets.push_back(packet);
                });
            }
        }
        // Packets leave in the order they came: only the link thread calls
        // here, and the timer thread runs what is due at once in order. The
        // controller's work is done there, not in the link's pass; a reset
        // drops what it has not begun.
        for (auto& packet : packets) {
            if (TakeOwnPacket(packet)) continue;
            timers_.Post(0,
                         [this, packet = std::move(packet)] { controller_->FromHost(packet.data(), packet.size()); });
        }
    }
}

bool BluetoothModule::TakeByteForCard(uint8_t* byte) {
    LockGuard lock(mutex_);
    if (inReset_ || knobs_.silent || forCard_.empty()) {
        return false;
    }
    *byte = forCard_.front();
    forCard_.pop_front();
    ++counters_.bytesToCard;
    if (rateSwitchAfter_ > 0 && --rateSwitchAfter_ == 0) {
        rate_ = pendingRate_;
        ++counters_.rateSwitches;
    }
    return true;
}

bool BluetoothModule::ClearToSend() const {
    LockGuard lock(mutex_);
    return !knobs_.clearToSendHeld && forCard_.size() < knobs_.bufferForCard / 2;
}

void BluetoothModule::SetWakeCallback(std::function<void()> wake) {
    UniqueLock lock(wakeMutex_);
    wake_ = std::move(wake);
    // Wait for other threads still in the old callback; a call from inside
    // the callback does not wait for itself.
    const auto self = CurrentThreadId();
    wakeReturned_.wait(lock, [&] {
        for (const auto& caller : wakeCallers_) {
            if (caller != self) return false;
        }
        return true;
    });
}

bool BluetoothModule::WaitForController(std::chrono::milliseconds timeout) {
    struct Done {
        Mutex mutex;
        CondVar changed;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    timers_.Post(0, [done] {
        LockGuard lock(done->mutex);
        done->done = true;
        done->changed.notify_all();
    });
    UniqueLock lock(done->mutex);
    return done->changed.wait_for(lock, timeout, [&] { return done->done; });
}

ModuleKnobs BluetoothModule::Knobs() const {
    LockGuard lock(mutex_);
    return knobs_;
}

void BluetoothModule::SetKnobs(const ModuleKnobs& knobs) {
    SetSilent(knobs.silent);
    LockGuard lock(mutex_);
    knobs_ = knobs;
}

void BluetoothModule::SetVendorAnswer(const VendorAnswerKnobs& answer) {
    LockGuard lock(mutex_);
    knobs_.vendorAnswer = answer;
}

void BluetoothModule::SetJunkAfterReset(bool on) {
    LockGuard lock(mutex_);
    knobs_.junkAfterReset = on;
}

void BluetoothModule::SetJunkBytes(std::vector<uint8_t> bytes) {
    LockGuard lock(mutex_);
    knobs_.junkBytes = std::move(bytes);
}

void BluetoothModule::SetSilent(bool silent) {
    bool resumed = false;
    {
        LockGuard lock(mutex_);
        if (silent && !knobs_.silent) {
            counters_.packetsDropped += forCard_.empty() ? 0 : 1;
            forCard_.clear();
            if (rateSwitchAfter_ > 0) {
                // The answer that was to go first is lost; the switch is not.
                rateSwitchAfter_ = 0;
                rate_ = pendingRate_;
                ++counters_.rateSwitches;
            }
        }
        resumed = knobs_.silent && !silent;
        knobs_.silent = silent;
    }
    if (resumed) {
        Wake();
    }
}

void BluetoothModule::SetClearToSendHeld(bool held) {
    LockGuard lock(mutex_);
    knobs_.clearToSendHeld = held;
}

ModuleCounters BluetoothModule::Counters() const {
    LockGuard lock(mutex_);
    ModuleCounters counters = counters_;
    counters.garbageBytes = fromCard_.GarbageBytes();
    counters.oversizedPackets = fromCard_.OversizedPackets();
    return counters;
}

bool BluetoothModule::InReset() const {
    LockGuard lock(mutex_);
    return inReset_;
}

size_t BluetoothModule::BytesQueuedForCard() const {
    LockGuard lock(mutex_);
    return forCard_.size();
}

void BluetoothModule::SendToCard(const std::vector<uint8_t>& bytes) {
    QueueForCard(bytes, true, 0, kCurrentGeneration, false);
}

void BluetoothModule::CountVendorCommand() {
    LockGuard lock(mutex_);
    ++counters_.vendorCommands;
}

VendorAnswerKnobs BluetoothModule::VendorAnswer() const {
    LockGuard lock(mutex_);
    return knobs_.vendorAnswer;
}

void BluetoothModule::SwitchRate(uint32_t bitsPerSecond) {
    LockGuard lock(mutex_);
    if (rate_ != bitsPerSecond) {
        rate_ = bitsPerSecond;
        ++counters_.rateSwitches;
    }
    rateSwitchAfter_ = 0;  // a later switch overrides one still waiting
}

void BluetoothModule::AnswerLater(uint32_t delayMs, std::vector<uint8_t> packet, uint32_t rateAfterAnswer) {
    uint64_t generation;
    {
        LockGuard lock(mutex_);
        generation = generation_;
    }
    timers_.Post(delayMs, [this, packet = std::move(packet), rateAfterAnswer, generation] {
        QueueForCard(packet, true, rateAfterAnswer, generation);
    });
}

void BluetoothModule::QueueForCard(const std::vector<uint8_t>& bytes, bool isPacket, uint32_t rateAfterBytes,
                                   uint64_t generation, bool bounded) {
    {
        LockGuard lock(mutex_);
        if (generation != kCurrentGeneration && generation != generation_) {
            return;  // a reset came between the command and its answer
        }
        const bool noRoom = bounded && forCard_.size() + bytes.size() > knobs_.bufferForCard;
        if (inReset_ || knobs_.silent || (noRoom && rateAfterBytes == 0)) {
            if (isPacket) {
                ++counters_.packetsDropped;
            }
            if (rateAfterBytes != 0 && !inReset_) {
                rate_ = rateAfterBytes;
                ++counters_.rateSwitches;
            }
            return;
        }
        forCard_.insert(forCard_.end(), bytes.begin(), bytes.end());
        if (isPacket) {
            ++counters_.packetsForCard;
        }
        if (rateAfterBytes != 0) {
            if (forCard_.empty()) {
                rate_ = rateAfterBytes;
                ++counters_.rateSwitches;
            } else {
                rateSwitchAfter_ = forCard_.size();
                pendingRate_ = rateAfterBytes;
            }
        }
    }
    Wake();
}

void BluetoothModule::FromController(const std::vector<uint8_t>& packet) {
    QueueForCard(packet, true, 0, kCurrentGeneration);
}

void BluetoothModule::Wake() {
    std::function<void()> wake;
    const auto self = CurrentThreadId();
    {
        LockGuard lock(wakeMutex_);
        if (!wake_) {
            return;
        }
        wake = wake_;
        wakeCallers_.push_back(self);
    }
    wake();
    wake = nullptr;  // the copy goes before the callback's owner may
    {
        LockGuard lock(wakeMutex_);
        for (auto it = wakeCallers_.begin(); it != wakeCallers_.end(); ++it) {
            if (*it == self) {
                wakeCallers_.erase(it);
                break;
            }
        }
    }
    wakeReturned_.notify_all();
}

}  // namespace sim
