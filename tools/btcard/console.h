// The card console of `btcard run`: one command per line on standard
// input, one answer line each. Control requests go to the driver through
// its IOControl entry point; remove and insert pull the modelled card out
// of its socket and put it back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/btcard/bridge.h"
#include "tools/btcard/modelled_device.h"

namespace btcard {

class Console {
public:
    Console(ModelledDevice& device, Bridge& bridge, uint32_t rate);

    // Runs one command line; returns its answer line (no newline). Sets
    // *quit for `quit`.
    std::string Execute(const std::string& line, bool* quit);

    // The line rate the bridge keeps the device at (changed by `rate`).
    uint32_t Rate() const { return rate_; }

    static std::string HelpLine();

private:
    std::string Stats(const std::vector<std::string>& arguments, bool json);
    std::string Version();
    std::string SetRate(const std::string& argument);
    std::string Rts(const std::string& argument);
    std::string Reset();
    std::string Led(const std::string& number, const std::string& state);
    std::string Registers();
    std::string Remove();
    std::string Insert();

    ModelledDevice& device_;
    Bridge& bridge_;
    uint32_t rate_;
};

}  // namespace btcard
