// The activity LED: a one-shot 62 ms timer per blink, driven by send-empty
// indications.
#pragma once

#include <cstdint>

#include "support/timer_service.h"

struct DeviceContext;

// Deleted directly as an ActivityLedClient by the device context that owns it.
class ActivityLedClient final : public TimerClient {
public:
    explicit ActivityLedClient(DeviceContext* owner) : owner_(owner) {}
    void OnTimer(uint16_t timerId, uint32_t userValue) override;

private:
    DeviceContext* owner_;
};
static_assert(alignof(ActivityLedClient) <= plat::kHeapRecordAlignment,
              "the LED's timer client asks for no more than a pointer's alignment");

constexpr uint16_t kActivityTimerId = 1;
constexpr uint32_t kActivityBlinkMs = 62;
