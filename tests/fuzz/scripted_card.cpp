#include "tests/fuzz/scripted_card.h"

#include "platform/host.h"
#include "tests/fuzz/fuzz_input.h"

namespace fuzz {

ScriptedCard::ScriptedCard() {
    plat::host::RegisterRegion region;
    region.read = [this](uint32_t offset) { return Read(offset); };
    region.write = [this](uint32_t offset, uint8_t value) { Write(offset, value); };
    // A run takes the script's next bytes in order, under one hold of the lock.
    region.readRun = [this](uint32_t offset, uint8_t* values, uint32_t count) {
        if (offset + count > 64) Violation("register read outside the 64-byte window");
        std::lock_guard<std::mutex> lock(mutex_);
        for (uint32_t i = 0; i < count; ++i) values[i] = NextLocked();
    };
    region.writeRun = [this](uint32_t offset, const uint8_t*, uint32_t count) {
        if (offset + count > 64) Violation("register write outside the 64-byte window");
        std::lock_guard<std::mutex> lock(mutex_);
        writes_ += count;
    };
    window_ = plat::host::MapRegisterRegion(64, region);
}

ScriptedCard::~ScriptedCard() {
    if (window_ != nullptr) plat::host::UnmapRegisterRegion(window_);
}

void ScriptedCard::Script(const uint8_t* bytes, size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = bytes;
    count_ = count;
    position_ = 0;
}

uint64_t ScriptedCard::Reads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
}

uint64_t ScriptedCard::Writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

uint8_t ScriptedCard::Read(uint32_t offset) {
    if (offset >= 64) Violation("register read outside the 64-byte window");
    std::lock_guard<std::mutex> lock(mutex_);
    return NextLocked();
}

uint8_t ScriptedCard::NextLocked() {
    ++reads_;
    if (position_ >= count_) return 0xFF;
    return script_[position_++];
}

void ScriptedCard::Write(uint32_t offset, uint8_t) {
    if (offset >= 64) Violation("register write outside the 64-byte window");
    std::lock_guard<std::mutex> lock(mutex_);
    ++writes_;
}

}  // namespace fuzz
