#include "tools/btcard/console.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <functional>
#include <sstream>
#include <vector>

#include "platform/constants.h"
#include "platform/platform.h"
#include "tools/btcard/hex_text.h"
#include "tools/btcard/overrun_causes.h"
#include "tools/btcard/port_requests.h"

namespace btcard {

namespace {

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

bool ParseNumber(const std::string& text, uint32_t* value) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *value = static_cast<uint32_t>(std::stoul(text));
    return true;
}

const char* const kNoDevice = "the device is not open";

// The comm errors of the status record by their names.
std::string CommErrorNames(uint32_t errors) {
    static const struct {
        uint32_t bit;
        const char* name;
    } kNames[] = {{plat::CE_RXOVER, "CE_RXOVER"}, {plat::CE_OVERRUN, "CE_OVERRUN"}, {plat::CE_RXPARITY, "CE_RXPARITY"},
                  {plat::CE_FRAME, "CE_FRAME"},   {plat::CE_BREAK, "CE_BREAK"},     {plat::CE_TXFULL, "CE_TXFULL"},
                  {plat::CE_IOE, "CE_IOE"}};
    if (errors == 0) return "none";
    std::string text;
    for (const auto& named : kNames) {
        if ((errors & named.bit) == 0) continue;
        text += (text.empty() ? "" : "|") + std::string(named.name);
        errors &= ~named.bit;
    }
    if (errors != 0) {
        char rest[16];
        std::snprintf(rest, sizeof rest, "0x%x", errors);
        text += (text.empty() ? "" : "|") + std::string(rest);
    }
    return text;
}

}  // namespace

Console::Console(ModelledDevice& device, Bridge& bridge, uint32_t rate)
    : device_(device), bridge_(bridge), rate_(rate) {}

std::string Console::HelpLine() {
    return "help: stats [--json] | version | rate BPS | rts on|off | reset | led N on|off | regs | remove | "
           "insert | quit (or Ctrl-D on a terminal) | help";
}

std::string Console::Execute(const std::string& line, bool* quit) {
    *quit = false;
    std::vector<std::string> words = Words(line);
    if (words.empty()) return "error: empty command (help lists the commands)";
    // Commands and their words as people type them: any case.
    for (std::string& word : words) {
        std::transform(word.begin(), word.end(), word.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    using Arguments = std::vector<std::string>;
    struct Command {
        const char* name;
        size_t fewest, most;  // arguments
        std::string takes;    // what a wrong count is told
        std::function<std::string(const Arguments&)> run;
    };
    const Command commands[] = {
        {"help", 0, 0, "no arguments", [](const Arguments&) { return HelpLine(); }},
        {"quit", 0, 0, "no arguments",
         [quit](const Arguments&) {
             *quit = true;
             return std::string("quit: closing the device");
         }},
        {"stats", 0, 1, "nothing, or --json", [this](const Arguments& a) { return Stats(a, a.size() == 1); }},
        {"version", 0, 0, "no arguments", [this](const Arguments&) { return Version(); }},
        {"rate", 1, 1, "BPS, the line rate in bits per second: " + JoinRates(device_.Options().card),
         [this](const Arguments& a) { return SetRate(a[0]); }},
        {"rts", 1, 1, "on or off", [this](const Arguments& a) { return Rts(a[0]); }},
        {"reset", 0, 0, "no arguments", [this](const Arguments&) { return Reset(); }},
        {"led", 2, 2, "N on|off, N the LED: 1, 2 or 3", [this](const Arguments& a) { return Led(a[0], a[1]); }},
        {"regs", 0, 0, "no arguments", [this](const Arguments&) { return Registers(); }},
        {"remove", 0, 0, "no arguments", [this](const Arguments&) { return Remove(); }},
        {"insert", 0, 0, "no arguments", [this](const Arguments&) { return Insert(); }},
    };
    Arguments arguments(words.begin() + 1, words.end());
    for (const Command& command : commands) {
        if (words[0] != command.name) continue;
        if (arguments.size() < command.fewest || arguments.size() > command.most) {
            return std::string(command.name) + ": takes " + command.takes + " (help lists the commands)";
        }
        return command.run(arguments);
    }
    return "error: no command '" + words[0] + "' (help lists the commands)";
}

std::string Console::Stats(const std::vector<std::string>& arguments, bool json) {
    if (json && arguments[0] != "--json") return "stats: takes nothing, or --json (help lists the commands)";
    SerialPort* port = bridge_.Port();
    if (port == nullptr)
        return json ? std::string("{\"error\": \"") + kNoDevice + "\"}" : std::string("stats: ") + kNoDevice;
    DriverStatistics statistics;
    CommStatus status;
    if (!GetStatistics(*port, &statistics) || !GetCommStatus(*port, &status)) {
        return json ? "{\"error\": \"the driver refused the request\"}" : "stats: the driver refused the request";
    }
    BridgeCounters counters = bridge_.Counters();
    auto u = [](uint64_t value) { return static_cast<unsigned long long>(value); };
    char text[512];
    if (json) {
        std::snprintf(text, sizeof text,
                      "{\"overruns\": %u, \"bytes_dropped\": %u, \"flow_stops\": %u, \"card_present\": %s, "
                      "\"comm_errors\": %u, \"comm_error_names\": \"%s\", \"in_queue\": %u, \"out_queue\": %u, "
                      "\"bytes_to_device\": %llu, "
                      "\"bytes_from_device\": %llu, \"bytes_dropped_by_bridge\": %llu, \"clients\": %llu, "
                      "\"client_connected\": %s, \"resets_between_clients\": %llu, "
                      "\"controller_resets_between_clients\": %llu, \"line_rate\": %u}",
                      statistics.hwOverruns, statistics.bytesDropped, statistics.flowStops,
                      statistics.cardAbsent ? "false" : "true", status.errors, CommErrorNames(status.errors).c_str(),
                      status.inQueue, status.outQueue, u(counters.toDevice), u(counters.fromDevice),
                      u(counters.droppedToDevice + counters.droppedFromDevice), u(counters.clients),
                      bridge_.ClientAttached() ? "true" : "false", u(counters.resetsBetweenClients),
                      u(counters.controllerResets), rate_);
        std::string out = text;
        out.insert(out.size() - 1, ", \"overrun_causes\": " + OverrunCausesJson(device_.Overruns()));
        return out;
    }
    std::snprintf(text, sizeof text,
                  "stats: overruns %u, bytes dropped %u, flow stops %u, card %s; errors %s, queued in %u, out %u; "
                  "bridge %llu bytes to the device, %llu from it, %llu dropped, %llu %s%s",
                  statistics.hwOverruns, statistics.bytesDropped, statistics.flowStops,
                  statistics.cardAbsent ? "absent" : "present", CommErrorNames(status.errors).c_str(), status.inQueue,
                  status.outQueue, u(counters.toDevice), u(counters.fromDevice),
                  u(counters.droppedToDevice + counters.droppedFromDevice), u(counters.clients),
                  counters.clients == 1 ? "client" : "clients", bridge_.ClientAttached() ? ", one connected" : "");
    return std::string(text) + "; overruns laid to " + OverrunCausesText(device_.Overruns());
}

std::string Console::Version() {
    SerialPort* port = bridge_.Port();
    if (port == nullptr) return std::string("version: ") + kNoDevice;
    DriverVersion version;
    if (!GetVersion(*port, &version)) return "version: the driver refused the request";
    char text[128];
    std::snprintf(text, sizeof text, "version: driver %u.%u.%u, card type %u (%s)", version.version >> 16,
                  (version.version >> 8) & 0xFF, version.version & 0xFF, version.hwIdentifier,
                  version.hwIdentifier == 2   ? "Ericsson"
                  : version.hwIdentifier == 3 ? "Tervalo"
                                              : "unknown");
    return text;
}

std::string Console::SetRate(const std::string& argument) {
    uint32_t rate = 0;
    if (!ParseNumber(argument, &rate)) return "rate: '" + argument + "' is not a line rate in bits per second";
    std::vector<uint32_t> rates = RatesOf(device_.Options().card);
    if (std::find(rates.begin(), rates.end(), rate) == rates.end()) {
        std::string list;
        for (uint32_t r : rates) list += (list.empty() ? "" : ", ") + std::to_string(r);
        return "rate: the " + std::string(CardName(device_.Options().card)) + " card runs at " + list + ", not " +
               argument;
    }
    SerialPort* port = bridge_.Port();
    if (port == nullptr) return std::string("rate: ") + kNoDevice;
    if (!SetLineRateByDcb(*port, rate)) {
        return "rate: the driver refused " + std::to_string(rate) + " (error " + std::to_string(plat::GetLastError()) +
               "), line at " + std::to_string(device_.CardState().cardRate);
    }
    rate_ = rate;
    bridge_.Note("line rate " + std::to_string(rate) + " bit/s");
    return "rate: line at " + std::to_string(rate) + " bit/s";
}

std::string Console::Rts(const std::string& argument) {
    if (argument != "on" && argument != "off") return "rts: say on or off";
    SerialPort* port = bridge_.Port();
    if (port == nullptr) return std::string("rts: ") + kNoDevice;
    bool on = argument == "on";
    if (!SetRts(*port, on)) return "rts: the driver refused the request";
    return on ? "rts: on, the module may send" : "rts: off, the module holds its data";
}

std::string Console::Reset() {
    std::string error;
    bool reset = bridge_.ResetCard(rate_, &error);
    // Made ready at once, for the client there now or the next one.
    bridge_.PrepareForClient(rate_);
    if (!reset) return "reset: " + error;
    return "reset: card reset, line back at " + std::to_string(rate_) + " bit/s";
}

std::string Console::Led(const std::string& number, const std::string& state) {
    uint32_t led = 0;
    if (!ParseNumber(number, &led)) return "led: '" + number + "' is not an LED number";
    if (state != "on" && state != "off") return "led: say on or off";
    SerialPort* port = bridge_.Port();
    if (port == nullptr) return std::string("led: ") + kNoDevice;
    bool on = state == "on";
    // LED 3 of the Tervalo card takes a value too: all five bits lit.
    if (!LedControl(*port, led, on, 0x1F)) return "led: the driver refused LED " + number;
    // The driver takes a request for LED 3 on a card without it, and
    // changes nothing.
    if (led == 3 && device_.Options().card != CardKind::Tervalo) {
        return "led: the " + std::string(CardName(device_.Options().card)) +
               " card has no LED 3; the driver changed nothing";
    }
    return "led: " + number + " " + state;
}

std::string Console::Registers() {
    SerialPort* port = bridge_.Port();
    if (port == nullptr) return std::string("regs: ") + kNoDevice;
    std::array<uint8_t, 64> registers{};
    if (!ReadRegisters(*port, &registers)) return "regs: the driver refused the request";
    std::string text = "regs:";
    for (size_t row = 0; row < registers.size(); row += 16) {
        text += " " + HexByte(static_cast<uint8_t>(row)) + ": " + HexBytes(registers.data() + row, 16) + ";";
    }
    text.pop_back();
    return text;
}

std::string Console::Remove() {
    if (!device_.CardPresent()) return "remove: no card in the socket";
    // Said first, so that the capture has the note ahead of the removal
    // notice the driver sends at once.
    bridge_.CardGone();
    if (!device_.RemoveCard()) return "remove: the socket kept the card";
    return "remove: card removed";
}

std::string Console::Insert() {
    if (device_.CardPresent()) return "insert: the card is in already";
    if (!device_.InsertCard()) return "insert: the socket refused the card";
    bridge_.Note("card inserted");
    // The open the card was lost under is of no use any more: open the
    // device again, as a stack does after it saw the card go.
    std::string error;
    if (!bridge_.ReopenDevice(rate_, &error)) return "insert: card inserted, but " + error;
    bridge_.PrepareForClient(rate_);
    return "insert: card inserted, device open again at " + std::to_string(rate_) + " bit/s";
}

}  // namespace btcard
