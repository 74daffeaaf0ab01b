#include "tools/btcard/options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <CLI/CLI.hpp>

#include "btcard/vendor_codes.h"

namespace btcard {

uint8_t CardTypeCode(CardKind card) { return card == CardKind::Ericsson ? 2 : 3; }

const char* CardName(CardKind card) { return card == CardKind::Ericsson ? "Ericsson" : "Tervalo"; }

uint32_t HighestRate(CardKind card) { return card == CardKind::Ericsson ? 460800 : 921600; }

uint32_t DefaultRate(CardKind card) { return card == CardKind::Ericsson ? 57600 : 115200; }

std::vector<uint32_t> RatesOf(CardKind card) {
    if (card == CardKind::Ericsson) return {57600, 115200, 230400, 460800};
    return {115200, 921600};
}

std::string JoinRates(CardKind card) {
    std::string text;
    for (uint32_t rate : RatesOf(card)) {
        if (!text.empty()) text += ", ";
        text += std::to_string(rate);
    }
    return text;
}

std::string ConsoleCommandsText() {
    return "\tstats                 the driver's statistics, the comm status, the bridge's counts\n"
           "\tstats --json          the same as one JSON object\n"
           "\tversion               the driver's version and the card type\n"
           "\trate BPS              a new line rate through IOCTL_SERIAL_SET_DCB\n"
           "\trts on|off            let the module send, or hold it off\n"
           "\treset                 reset the card, then the line back at the bridge's rate\n"
           "\tled N on|off          LED 1, 2 or 3 (LED 3: Tervalo card only)\n"
           "\tregs                  the 64-byte register window in hex\n"
           "\tremove                pull the card out (the client reads the removal notice)\n"
           "\tinsert                put the card back and open the device again\n"
           "\tquit                  close the device and exit (Ctrl-D on a terminal too)\n"
           "\thelp                  list the commands\n";
}

namespace {

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value, int base = 10) {
    if (text.empty()) return false;
    const char* digits = base == 16 ? "0123456789abcdefABCDEF" : "0123456789";
    if (text.find_first_not_of(digits) != std::string::npos) return false;
    errno = 0;
    unsigned long long parsed = std::strtoull(text.c_str(), nullptr, base);
    if (errno != 0 || parsed > max) return false;
    *value = parsed;
    return true;
}

// A number as people write HCI values: 0x1009 or 1009 are hexadecimal.
bool ParseHex(std::string text, uint64_t max, uint64_t* value) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text = text.substr(2);
    return text.size() <= 16 && ParseUnsigned(text, max, value, 16);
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

// Help in the manner of BlueZ's tools: "btcard run - what it does", the
// usage, then one line per option, its argument and what it does.
class BluezStyleFormatter : public CLI::Formatter {
public:
    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
        std::string name = app->get_parent() != nullptr ? "btcard " + app->get_name() : "btcard";
        std::string out = name + " - " + app->get_description() + "\n";
        out += "Usage:\n";
        std::string positionals;
        for (const CLI::Option* option : app->get_options()) {
            if (!option->get_positional()) continue;
            positionals += option->get_required() ? " " + option->get_type_name() : " [" + option->get_type_name() + "]";
        }
        if (app->get_parent() == nullptr) {
            out += "\tbtcard COMMAND [options]\n\tbtcard --help | --version\ncommands:\n";
            for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
                out += Line(sub->get_name(), sub->get_description());
            }
        } else {
            out += "\t" + name + " [options]" + positionals + "\n";
            for (const CLI::Option* option : app->get_options()) {
                if (option->get_positional()) out += Line(option->get_type_name(), option->get_description());
            }
        }
        out += "options:\n";
        for (const CLI::Option* option : app->get_options()) {
            if (option->get_positional() || option->get_group().empty()) continue;
            std::string names;
            for (const std::string& s : option->get_snames()) names += (names.empty() ? "-" : ", -") + s;
            if (names.empty()) names = "   ";
            for (const std::string& l : option->get_lnames()) names += (names == "   " ? " --" : ", --") + l;
            if (option->get_type_size() != 0) names += " " + option->get_type_name();
            out += Line(names, option->get_description());
        }
        if (!app->get_footer().empty()) out += app->get_footer();
        return out;
    }

private:
    static std::string Line(const std::string& left, const std::string& right) {
        std::string line = "\t" + left;
        constexpr size_t kWidth = 24;
        if (left.size() < kWidth) {
            line.append(kWidth - left.size(), ' ');
        } else {
            line += "\n\t" + std::string(kWidth, ' ');
        }
        return line + right + "\n";
    }
};

// The options every command that opens the device shares, as text until
// they are checked.
struct CardText {
    std::string card = "ericsson";
    std::string controller = "builtin";
    uint32_t rate = 0;
};

void AddCardOptions(CLI::App* app, CardText* text, CardOptions* card) {
    app->add_option("-c,--card", text->card, "ericsson or tervalo (default ericsson)")->type_name("NAME");
    app->add_option("--controller", text->controller,
                    "builtin, btvirt or btvirt:SOCKET: what answers behind the module (default builtin)")
        ->type_name("KIND");
    app->add_option("-r,--rate", text->rate,
                    "line rate once open; Ericsson 57600, 115200, 230400, 460800, Tervalo 115200, 921600 "
                    "(default the card's highest)")
        ->type_name("BPS");
    app->add_flag("-v,--verbose", card->verbose, "one decoded line per HCI packet on standard error");
    app->add_flag("--debug-output", card->debugOutput, "the driver's debugger output on standard error");
}

void AddCaptureOptions(CLI::App* app, CaptureOptions* capture, std::string* format) {
    app->add_option("-w,--btsnoop", capture->btsnoopPath, "record the traffic as btsnoop (HCI UART) in FILE")
        ->type_name("FILE");
    app->add_option("--capture", capture->capturePath, "record the traffic in FILE in the --format's format")
        ->type_name("FILE");
    app->add_option("--format", *format,
                    "btsnoop, or monitor: btmon's own, with notes on removal, insertion, rate changes, resets "
                    "and overruns (default btsnoop)")
        ->type_name("FORMAT");
}

std::string FinishCardOptions(const CardText& text, CardOptions* card) {
    if (text.card == "ericsson") {
        card->card = CardKind::Ericsson;
    } else if (text.card == "tervalo") {
        card->card = CardKind::Tervalo;
    } else {
        return "--card takes ericsson or tervalo, not '" + text.card + "'";
    }
    if (text.controller == "builtin") {
        card->controller = ControllerChoice::Builtin;
    } else if (text.controller == "btvirt") {
        card->controller = ControllerChoice::Btvirt;
    } else if (text.controller.rfind("btvirt:", 0) == 0 && text.controller.size() > 7) {
        card->controller = ControllerChoice::Btvirt;
        card->btvirtSocket = text.controller.substr(7);
    } else {
        return "--controller takes builtin, btvirt or btvirt:SOCKET, not '" + text.controller + "'";
    }
    card->rate = text.rate;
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

std::string FinishCaptureOptions(const std::string& format, CaptureOptions* capture) {
    if (format == "btsnoop") {
        capture->captureFormat = sim::CaptureFormat::Btsnoop;
    } else if (format == "monitor") {
        capture->captureFormat = sim::CaptureFormat::Monitor;
    } else {
        return "--format takes btsnoop or monitor, not '" + format + "'";
    }
    if (!capture->btsnoopPath.empty() && capture->btsnoopPath == capture->capturePath) {
        return "--btsnoop and --capture name the same file";
    }
    return {};
}

std::string FinishListen(const std::string& value, RunOptions* options) {
    if (value == "pty") {
        options->listen = ListenKind::Pty;
    } else if (value.rfind("unix:", 0) == 0 && value.size() > 5) {
        options->listen = ListenKind::Unix;
        options->unixPath = value.substr(5);
    } else if (value.rfind("tcp:", 0) == 0) {
        uint64_t port = 0;
        if (!ParseUnsigned(value.substr(4), 65535, &port)) {
            return "tcp:PORT takes a port number from 0 (any free port) to 65535, not '" + value.substr(4) + "'";
        }
        options->listen = ListenKind::Tcp;
        options->tcpPort = static_cast<uint16_t>(port);
    } else {
        return "--listen takes unix:PATH, tcp:PORT or pty, not '" + value + "'";
    }
    return {};
}

std::string FinishHci(const std::string& opcode, const std::vector<std::string>& parameters, HciOptions* hci) {
    if (hci->connect.empty()) return "hci needs --connect unix:PATH, tcp:HOST:PORT or a terminal's path";
    uint64_t value = 0;
    if (!ParseHex(opcode, 0xFFFF, &value)) return "OPCODE takes a 16-bit hexadecimal opcode such as 0x1009, not '" + opcode + "'";
    hci->opcode = static_cast<uint16_t>(value);
    for (const std::string& parameter : parameters) {
        // A byte each, or a longer hexadecimal run written as its bytes in
        // the order given (as hcitool cmd takes them).
        std::string digits = parameter;
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
        if (digits.size() % 2 == 1) digits = "0" + digits;
        if (digits.empty()) return "PARAM takes hexadecimal bytes, not '" + parameter + "'";
        for (size_t i = 0; i < digits.size(); i += 2) {
            if (!ParseUnsigned(digits.substr(i, 2), 0xFF, &value, 16)) {
                return "PARAM takes hexadecimal bytes, not '" + parameter + "'";
            }
            hci->parameters.push_back(static_cast<uint8_t>(value));
        }
    }
    if (hci->parameters.size() > 255) return "an HCI command carries at most 255 parameter bytes";
    return {};
}

std::string Version() {
    char text[96];
    std::snprintf(text, sizeof text, "btcard %u.%u.%u (the driver's version; CLI11 %s)", kOskraDriverVersion >> 16,
                  (kOskraDriverVersion >> 8) & 0xFF, kOskraDriverVersion & 0xFF, CLI11_VERSION);
    return text;
}

}  // namespace

int ParseCommandLine(int argc, char** argv, CommandLine* line) {
    CLI::App app("the PC Card Bluetooth driver on a modelled card", "btcard");
    app.formatter(std::make_shared<BluezStyleFormatter>());
    app.set_help_flag("-h,--help", "show this help");
    app.set_version_flag("--version", Version(), "show the version");
    app.require_subcommand(1);
    app.footer("exit status: 0 success, 1 a step or the device failed, 2 a wrong command line\n"
               "'btcard COMMAND --help' lists the options of each command.\n");

    CardText demoCard, runCard;
    std::string demoFormat = "btsnoop", runFormat = "btsnoop", listen, opcode, fault;
    std::vector<std::string> parameters;

    CLI::App* demo = app.add_subcommand("demo", "an HCI session on the modelled card through the driver, printed");
    demo->set_help_flag("-h,--help", "show this help");
    AddCardOptions(demo, &demoCard, &line->demo.card);
    demo->add_option("-b,--bytes", line->demo.transferBytes,
                     "bytes each way through the controller's local loopback (default 65536; built-in controller)")
        ->check(CLI::Range(0u, 1u << 30))
        ->type_name("N");
    demo->add_option("--expect-bdaddr", line->demo.faults.expectedBdAddr,
                     "the address Read_BD_ADDR must report (default the built-in controller's own, any with btvirt)")
        ->type_name("ADDR");
    AddCaptureOptions(demo, &line->demo.capture, &demoFormat);
    demo->add_flag("--json", line->demo.json, "the summary as one JSON object on standard output");
    // Test hooks: make one step fail on purpose. Not in the help.
    demo->add_option("--fault", fault, "")->group("");
    demo->footer("exit status: 0 when every step checked out, 1 when one failed, 2 a wrong command line\n");

    CLI::App* run = app.add_subcommand("run", "the device's H4 byte stream for a host stack, one client at a time");
    run->set_help_flag("-h,--help", "show this help");
    run->add_option("-l,--listen", listen,
                    "unix:PATH, tcp:PORT (127.0.0.1; 0 picks a free port) or pty: where a client connects")
        ->type_name("WHERE")
        ->required();
    AddCardOptions(run, &runCard, &line->run.card);
    AddCaptureOptions(run, &line->run.capture, &runFormat);
    run->add_flag("--no-console", line->run.noConsole,
                  "read no console commands (for scripts; a terminal in the background is left alone anyway)");
    std::string runFault;
    run->add_option("--fault", runFault, "")->group("");
    run->footer("console commands (standard input, one per line, one answer line each):\n" + ConsoleCommandsText() +
                "exit status: 0 after quit or a signal (SIGINT, SIGTERM, SIGHUP), 1 when the device failed, "
                "2 a wrong command line\n");

    CLI::App* hci = app.add_subcommand("hci", "one HCI command to a running `btcard run`, its answer decoded");
    hci->set_help_flag("-h,--help", "show this help");
    hci->add_option("-C,--connect", line->hci.connect, "unix:PATH, tcp:HOST:PORT or /dev/pts/N of the bridge")
        ->type_name("WHERE")
        ->required();
    hci->add_option("-t,--timeout", line->hci.timeoutMs, "how long to wait for the answer (default 2000)")
        ->type_name("MS");
    hci->add_option("opcode", opcode, "the command's opcode in hex, such as 0x1009 (Read_BD_ADDR)")
        ->type_name("OPCODE")
        ->required();
    hci->add_option("parameters", parameters, "the parameter bytes in hex, such as 01 or 0x33 0x8b 0x9e")
        ->type_name("PARAM...");
    hci->footer("exit status: 0 the command was answered with status 0x00, 1 another status or no answer, "
                "2 a wrong command line\n");

    // `btcard help` as earlier versions took it.
    if (argc == 2 && std::string(argv[1]) == "help") {
        std::fputs(app.help().c_str(), stdout);
        return kExitSuccess;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        CLI::App* asked = &app;
        for (CLI::App* sub : {demo, run, hci}) {
            if (sub->parsed()) asked = sub;
        }
        std::fputs(asked->help().c_str(), stdout);
        return kExitSuccess;
    } catch (const CLI::CallForVersion&) {
        std::printf("%s\n", Version().c_str());
        return kExitSuccess;
    } catch (const CLI::ParseError& error) {
        std::string where = "btcard";
        for (CLI::App* sub : {demo, run, hci}) {
            if (sub->parsed()) where += " " + sub->get_name();
        }
        std::string message = error.what();
        if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
            size_t colon = message.find(": ");
            message = "unknown option or argument " + (colon == std::string::npos ? message : message.substr(colon + 2));
        }
        if (argc <= 1) message = "a command is needed: demo, run or hci";
        std::fprintf(stderr, "%s: %s\n(%s --help lists the options)\n", where.c_str(), message.c_str(), where.c_str());
        return kExitUsage;
    }

    std::string problem;
    const char* where = "btcard";
    if (demo->parsed()) {
        where = "btcard demo";
        line->command = CommandKind::Demo;
        line->demo.transferBytesGiven = demo->count("--bytes") > 0;
        problem = FinishCardOptions(demoCard, &line->demo.card);
        if (problem.empty()) problem = FinishCaptureOptions(demoFormat, &line->demo.capture);
        if (problem.empty() && !line->demo.faults.expectedBdAddr.empty() &&
            !ValidBdAddrText(line->demo.faults.expectedBdAddr)) {
            problem = "--expect-bdaddr takes an address like 00:DB:CA:12:34:56, not '" +
                      line->demo.faults.expectedBdAddr + "'";
        }
        if (problem.empty() && line->demo.card.controller == ControllerChoice::Btvirt &&
            line->demo.transferBytesGiven) {
            problem = "--bytes needs the built-in controller: btvirt has no local loopback to send them through";
        }
        if (problem.empty() && !fault.empty()) {
            if (fault == "no-rate-answer") {
                line->demo.faults.moduleIgnoresRateCommand = true;
            } else if (fault == "overrun") {
                line->demo.faults.overrunDuringTransfer = true;
            } else {
                problem = "unknown fault '" + fault + "'";
            }
        }
    } else if (run->parsed()) {
        where = "btcard run";
        line->command = CommandKind::Run;
        problem = FinishListen(listen, &line->run);
        if (problem.empty()) problem = FinishCardOptions(runCard, &line->run.card);
        if (problem.empty()) problem = FinishCaptureOptions(runFormat, &line->run.capture);
        if (problem.empty() && !runFault.empty()) {
            if (runFault == "overrun") {
                line->run.overrunAtFirstClient = true;
            } else {
                problem = "unknown fault '" + runFault + "'";
            }
        }
    } else if (hci->parsed()) {
        where = "btcard hci";
        line->command = CommandKind::Hci;
        problem = FinishHci(opcode, parameters, &line->hci);
    }
    if (!problem.empty()) {
        std::fprintf(stderr, "%s: %s\n(%s --help lists the options)\n", where, problem.c_str(), where);
        return kExitUsage;
    }
    return -1;
}

}  // namespace btcard
