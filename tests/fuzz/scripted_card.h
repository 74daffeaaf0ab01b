// A register window whose reads the fuzz input answers: the card as the
// interrupt service sees it, with nothing assumed about what it shows. Each
// read of any register takes the next byte of the current script; once the
// script is used up every read gives 0xFF, as a card that has gone does.
// Writes are taken and dropped. The handlers run on whichever thread
// touches the window, so the script is guarded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace fuzz {

class ScriptedCard {
public:
    ScriptedCard();
    ~ScriptedCard();
    ScriptedCard(const ScriptedCard&) = delete;
    ScriptedCard& operator=(const ScriptedCard&) = delete;

    volatile uint8_t* Window() const { return window_; }

    // The bytes the next reads return (not copied: keep them alive while set).
    void Script(const uint8_t* bytes, size_t count);
    void ClearScript() { Script(nullptr, 0); }
    uint64_t Reads() const;
    uint64_t Writes() const;

private:
    uint8_t Read(uint32_t offset);
    void Write(uint32_t offset, uint8_t value);
    uint8_t NextLocked();  // the next byte of the script, or 0xFF

    mutable std::mutex mutex_;
    const uint8_t* script_ = nullptr;
    size_t count_ = 0;
    size_t position_ = 0;
    uint64_t reads_ = 0;
    uint64_t writes_ = 0;
    volatile uint8_t* window_ = nullptr;
};

}  // namespace fuzz
