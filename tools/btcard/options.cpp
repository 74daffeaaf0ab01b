#include "tools/btcard/options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace btcard {

uint8_t CardTypeCode(CardKind card) { return card == CardKind::Ericsson ? 2 : 3; }

const char* CardName(CardKind card) { return card == CardKind::Ericsson ? "Ericsson" : "Tervalo"; }

uint32_t HighestRate(CardKind card) { return card == CardKind::Ericsson ? 460800 : 921600; }

uint32_t DefaultRate(CardKind card) { return card == CardKind::Ericsson ? 57600 : 115200; }

std::vector<uint32_t> RatesOf(CardKind card) {
    if (card == CardKind::Ericsson) return {57600, 115200, 230400, 460800};
    return {115200, 921600};
}

namespace {

std::string JoinRates(CardKind card) {
    std::string text;
    for (uint32_t rate : RatesOf(card)) {
        if (!text.empty()) text += ", ";
        text += std::to_string(rate);
    }
    return text;
}

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || parsed > max) return false;
    *value = parsed;
    return true;
}

// Walks "--name value" and "--name=value" pairs.
class ArgumentWalker {
public:
    explicit ArgumentWalker(const std::vector<std::string>& args) : args_(args) {}

    bool Next() {
        if (index_ >= args_.size()) return false;
        const std::string& arg = args_[index_++];
        size_t equals = arg.find('=');
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            name_ = arg.substr(0, equals);
            inlineValue_ = arg.substr(equals + 1);
            hasInlineValue_ = true;
        } else {
            name_ = arg;
            hasInlineValue_ = false;
        }
        return true;
    }

    const std::string& Name() const { return name_; }

    bool Value(std::string* value, std::string* error) {
        if (hasInlineValue_) {
            *value = inlineValue_;
            return true;
        }
        if (index_ >= args_.size()) {
            *error = "option " + name_ + " needs a value";
            return false;
        }
        *value = args_[index_++];
        return true;
    }

private:
    const std::vector<std::string>& args_;
    size_t index_ = 0;
    std::string name_;
    std::string inlineValue_;
    bool hasInlineValue_ = false;
};

// Takes one of the options every command shares; false when the name is not
// one of them.
bool TakeCardOption(ArgumentWalker& walker, CardOptions* card, std::string* error) {
    const std::string& name = walker.Name();
    std::string value;
    if (name == "--card") {
        if (!walker.Value(&value, error)) return true;
        if (value == "ericsson") {
            card->card = CardKind::Ericsson;
        } else if (value == "tervalo") {
            card->card = CardKind::Tervalo;
        } else {
            *error = "--card takes ericsson or tervalo, not '" + value + "'";
        }
        return true;
    }
    if (name == "--controller") {
        if (!walker.Value(&value, error)) return true;
        if (value == "builtin") {
            card->controller = ControllerChoice::Builtin;
        } else if (value == "btvirt") {
            card->controller = ControllerChoice::Btvirt;
            card->btvirtSocket.clear();
        } else if (value.rfind("btvirt:", 0) == 0 && value.size() > 7) {
            card->controller = ControllerChoice::Btvirt;
            card->btvirtSocket = value.substr(7);
        } else {
            *error = "--controller takes builtin, btvirt or btvirt:SOCKET, not '" + value + "'";
        }
        return true;
    }
    if (name == "--debug-output") {
        card->debugOutput = true;
        return true;
    }
    if (name == "--rate") {
        if (!walker.Value(&value, error)) return true;
        uint64_t rate = 0;
        if (!ParseUnsigned(value, 0xFFFFFFFFu, &rate) || rate == 0) {
            *error = "--rate takes a line rate in bits per second, not '" + value + "'";
            return true;
        }
        card->rate = static_cast<uint32_t>(rate);
        return true;
    }
    return false;
}

// The rate must be one the card type switches to.
std::string FinishCardOptions(CardOptions* card) {
    if (card->rate == 0) {
        card->rate = HighestRate(card->card);
        return {};
    }
    std::vector<uint32_t> rates = RatesOf(card->card);
    if (std::find(rates.begin(), rates.end(), card->rate) == rates.end()) {
        return "the " + std::string(CardName(card->card)) + " card runs at " + JoinRates(card->card) +
               " bits per second, not " + std::to_string(card->rate);
    }
    return {};
}

bool ValidBdAddrText(const std::string& text) {
    if (text.size() != 17) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i % 3 == 2) {
            if (c != ':') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string ParseDemoOptions(const std::vector<std::string>& args, DemoOptions* options) {
    ArgumentWalker walker(args);
    std::string error;
    while (error.empty() && walker.Next()) {
        if (TakeCardOption(walker, &options->card, &error)) continue;
        const std::string& name = walker.Name();
        std::string value;
        if (name == "--bytes") {
            if (!walker.Value(&value, &error)) break;
            uint64_t bytes = 0;
            if (!ParseUnsigned(value, 1u << 30, &bytes)) {
                error = "--bytes takes a byte count up to 1073741824, not '" + value + "'";
                break;
            }
            options->transferBytes = static_cast<uint32_t>(bytes);
        } else if (name == "--expect-bdaddr") {
            if (!walker.Value(&value, &error)) break;
            if (!ValidBdAddrText(value)) {
                error = "--expect-bdaddr takes an address like 00:DB:CA:12:34:56, not '" + value + "'";
                break;
            }
            options->faults.expectedBdAddr = value;
        } else if (name == "--fault") {
            // Test hook: make one step of the session fail on purpose.
            if (!walker.Value(&value, &error)) break;
            if (value == "no-rate-answer") {
                options->faults.moduleIgnoresRateCommand = true;
            } else {
                error = "unknown fault '" + value + "'";
            }
        } else {
            error = "unknown option '" + name + "' for demo";
        }
    }
    if (error.empty()) error = FinishCardOptions(&options->card);
    return error;
}

std::string ParseRunOptions(const std::vector<std::string>& args, RunOptions* options) {
    ArgumentWalker walker(args);
    std::string error;
    bool listenGiven = false;
    while (error.empty() && walker.Next()) {
        if (TakeCardOption(walker, &options->card, &error)) continue;
        const std::string& name = walker.Name();
        std::string value;
        if (name == "--listen") {
            if (!walker.Value(&value, &error)) break;
            listenGiven = true;
            if (value == "pty") {
                options->listen = ListenKind::Pty;
            } else if (value.rfind("unix:", 0) == 0 && value.size() > 5) {
                options->listen = ListenKind::Unix;
                options->unixPath = value.substr(5);
            } else if (value.rfind("tcp:", 0) == 0) {
                uint64_t port = 0;
                if (!ParseUnsigned(value.substr(4), 65535, &port)) {
                    error = "tcp:PORT takes a port number from 0 (any free port) to 65535, not '" +
                            value.substr(4) + "'";
                    break;
                }
                options->listen = ListenKind::Tcp;
                options->tcpPort = static_cast<uint16_t>(port);
            } else {
                error = "--listen takes unix:PATH, tcp:PORT or pty, not '" + value + "'";
            }
        } else if (name == "--btsnoop") {
            if (!walker.Value(&value, &error)) break;
            if (value.empty()) {
                error = "--btsnoop needs a file name";
                break;
            }
            options->btsnoopPath = value;
        } else {
            error = "unknown option '" + name + "' for run";
        }
    }
    if (error.empty() && !listenGiven) error = "run needs --listen unix:PATH, tcp:PORT or pty";
    if (error.empty()) error = FinishCardOptions(&options->card);
    return error;
}

std::string UsageText() {
    return "usage:\n"
           "  btcard demo [--card ericsson|tervalo] [--controller builtin|btvirt[:SOCKET]]\n"
           "              [--rate BPS] [--bytes N] [--expect-bdaddr XX:XX:XX:XX:XX:XX]\n"
           "      runs an HCI session on a modelled card through the driver and prints it\n"
           "  btcard run --listen unix:PATH|tcp:PORT|pty [--card ericsson|tervalo]\n"
           "             [--controller builtin|btvirt[:SOCKET]] [--rate BPS] [--btsnoop FILE]\n"
           "      opens the device and bridges its H4 byte stream to one client at a time;\n"
           "      standard input takes console commands (help lists them)\n"
           "  btcard help\n"
           "\n"
           "both commands take --debug-output: the driver's debugger output on standard error\n"
           "\n"
           "rates: Ericsson card 57600, 115200, 230400, 460800 (default 460800);\n"
           "       Tervalo card 115200, 921600 (default 921600)\n";
}

}  // namespace btcard
