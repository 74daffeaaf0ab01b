// One card of the card model in a socket of a shared world, with the
// driver's device activated on it and opened: what the whole-system
// benchmarks drive through the entry points the device manager bound.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/card.h"
#include "sim/device_manager.h"
#include "sim/module.h"
#include "sim/world.h"

struct DeviceContext;

namespace bench {

class ModelledPort {
public:
    // `module` null: the card type's module with the built-in controller
    // (no line noise after reset). `stopLevel` false: the port clears the
    // card's RTS stop level after the open and every rate change
    // (IOCTL_OSKRA_SET_RTS_STOP_LEVEL 0), so a full card loses bytes.
    ModelledPort(sim::World& world, uint8_t socket, uint8_t cardType, std::unique_ptr<sim::Module> module = nullptr,
                 sim::LinkPacing pacing = sim::LinkPacing::Default, bool stopLevel = true);
    ~ModelledPort();
    ModelledPort(const ModelledPort&) = delete;
    ModelledPort& operator=(const ModelledPort&) = delete;

    // Activates and opens the device with time-outs that suit a streaming
    // host: reads end 5 ms after the line went quiet or after 100 ms,
    // writes wait up to 10 s.
    bool Open(std::string* error);
    void Close();
    // The card's line rate through the vendor code; true when the card and
    // its module both run at it afterwards.
    bool SetRate(uint32_t rate);

    uint32_t Read(void* buffer, uint32_t count) const;
    uint32_t Write(const void* buffer, uint32_t count) const;
    bool Control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength) const;

    sim::Card& Card() const { return *card_; }
    DeviceContext* Ctx() const;
    uint8_t CardType() const { return cardType_; }
    static uint32_t TopRate(uint8_t cardType) { return cardType == sim::kEricssonCardType ? 460800u : 921600u; }

    // Ring sizes now (count plus free space); a ring that grew shows a
    // larger size than at open.
    uint32_t ReceiveRingSize() const;
    uint32_t SendRingSize() const;
    bool RingsGrew() const;

private:
    void ClearStopLevelUnlessKept() const;

    sim::World& world_;
    uint8_t socket_;
    uint8_t cardType_;
    sim::Card* card_ = nullptr;
    sim::Device* device_ = nullptr;
    uintptr_t open_ = 0;
    bool stopLevel_ = true;
    uint32_t receiveRingAtOpen_ = 0;
    uint32_t sendRingAtOpen_ = 0;
};

}  // namespace bench
