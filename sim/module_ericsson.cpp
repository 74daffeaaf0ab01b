#include "sim/module_ericsson.h"

namespace sim {

EricssonModule::EricssonModule(std::unique_ptr<Controller> controller, const ModuleKnobs& knobs)
    : BluetoothModule(std::move(controller), knobs, kPowerOnRate) {}

uint32_t EricssonModule::RateOfCode(uint8_t code) {
    static constexpr uint32_t kRates[] = {460800, 230400, 115200, 57600};
    return code < 4 ? kRates[code] : 0;
}

bool EricssonModule::TakeOwnPacket(const std::vector<uint8_t>& packet) {
    if (hci::CommandOpcode(packet.data(), packet.size()) != hci::kEricssonSetUartRate) {
        return false;
    }
    CountVendorCommand();
    const VendorAnswerKnobs answer = VendorAnswer();
    const uint32_t rate = (packet.size() == 5 && packet[3] == 1) ? RateOfCode(packet[4]) : 0;
    if (rate == 0) {
        // A code the module does not know: refused at the rate it runs at.
        AnswerLater(answer.delayMs, hci::CommandComplete(hci::kEricssonSetUartRate, {hci::kInvalidParameters}), 0);
        return true;
    }
    const auto complete = hci::CommandComplete(hci::kEricssonSetUartRate, {answer.status});
    if (!answer.answer) {
        SwitchRate(rate);
    } else if (answer.atOldRate) {
        AnswerLater(answer.delayMs, complete, rate);
    } else {
        SwitchRate(rate);
        AnswerLater(answer.delayMs, complete, 0);
    }
    return true;
}

}  // namespace sim
