#include "tools/btcard/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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
            positionals += option->get_required() ? " " + option->get_type_name()
                                                  : " [" + option->get_type_name() + "]";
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

// What each option that takes a value takes, for its help line's argument
// and for every refusal that names it.
struct Takes {
    const char* name;  // the long name, with its dashes
    const char* text;
};

constexpr Takes kTakes[] = {
    {"--card", "ericsson or tervalo"},
    {"--controller", "builtin, btvirt or btvirt:SOCKET"},
    {"--rate", "a line rate in bits per second: Ericsson 57600, 115200, 230400, 460800, Tervalo 115200, 921600"},
    {"--bytes", "a byte count from 0 to 1073741824"},
    {"--expect-bdaddr", "an address like 00:DB:CA:12:34:56"},
    {"--write", "the file to record in btmon's format"},
    {"--capture", "the file to record in the --format's format"},
    {"--format", "h4 or monitor"},
    {"--monitor", "pty"},
    {"--listen", "unix:PATH, tcp:PORT or pty"},
    {"--connect", "unix:PATH, tcp:[HOST:]PORT or the bridge's /dev/pts/N"},
    {"--timeout", "the milliseconds to wait for the answer (0: for ever)"},
    {"command", "OGF OCF (as hcitool cmd) or OPCODE, then its PARAM bytes"},
};

std::string TakesText(const std::string& name) {
    for (const Takes& takes : kTakes) {
        if (name == takes.name) return takes.text;
    }
    return {};
}

// "--rate takes a line rate ..., not 'abc'"
std::string Refusal(const std::string& option, const std::string& value) {
    return option + " takes " + TakesText(option) + ", not '" + value + "'";
}

// The options every command that opens the device shares, as text until
// they are checked.
struct CardText {
    std::string card = "ericsson";
    std::string controller = "builtin";
    std::string rate;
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
    app->add_flag("-v,--verbose", card->verbose,
                  "one decoded line per HCI packet on standard error, every line with its time");
    app->add_flag("--debug-output", card->debugOutput, "the driver's debugger output on standard error");
}

// The options that record the traffic, as text until they are checked.
struct CaptureText {
    std::string format;
    std::string monitor;
    std::string btsnoop;  // the option's old name, refused with the new ones
};

void AddCaptureOptions(CLI::App* app, CaptureOptions* capture, CaptureText* text) {
    app->add_option("-w,--write", capture->writePath,
                    "record the traffic in FILE as btmon -w does: btsnoop with btmon's notes on removal, "
                    "insertion, rate changes, resets, clients and overruns")
        ->type_name("FILE");
    app->add_option("--capture", capture->capturePath, "record the traffic in FILE in the --format's format")
        ->type_name("FILE");
    app->add_option("--format", text->format,
                    "h4: btsnoop with the HCI UART datalink, the bytes as they crossed (default); monitor: "
                    "btmon's format, as -w")
        ->type_name("FORMAT");
    app->add_option("--monitor", text->monitor,
                    "a pseudo-terminal carrying the session live in BlueZ's TTY monitor protocol, for btmon -d")
        ->type_name("pty");
    app->add_option("--btsnoop", text->btsnoop, "")->group("");
}

// btvirt listens on sockets beside its BR/EDR one that the card's module
// cannot use; pointing at one harms a btvirt every user shares.
struct UnusableBtvirtSocket {
    const char* path;
    const char* why;
};

constexpr UnusableBtvirtSocket kUnusableBtvirtSockets[] = {
    {"/tmp/bt-server-le", "btvirt's LE-only controller, which resets the connection"},
    {"/tmp/bt-server-bredrle", "btvirt's BR/EDR/LE controller, which resets the connection"},
    {"/tmp/bt-server-amp", "btvirt's AMP controller, which crashes btvirt 5.66 for every user of it"},
    {"/tmp/bt-server-mon", "btvirt's monitor socket, no controller"},
};

std::string RefuseUnusableBtvirtSocket(const std::string& socket) {
    char resolved[PATH_MAX];
    std::string path = ::realpath(socket.c_str(), resolved) != nullptr ? resolved : socket;
    for (const UnusableBtvirtSocket& unusable : kUnusableBtvirtSockets) {
        if (path == unusable.path) {
            return "--controller btvirt:" + socket + " leads to " + unusable.why +
                   "; the card's module needs BR/EDR: --controller btvirt (its socket /tmp/bt-server-bredr)";
        }
    }
    return {};
}

// A decimal number no larger than max.
bool ParseCount(const std::string& text, uint64_t max, uint64_t* value) {
    return text.size() <= 10 && ParseUnsigned(text, max, value);
}

std::string FinishCardOptions(const CardText& text, CardOptions* card) {
    if (text.card == "ericsson") {
        card->card = CardKind::Ericsson;
    } else if (text.card == "tervalo") {
        card->card = CardKind::Tervalo;
    } else {
        return Refusal("--card", text.card);
    }
    if (text.controller == "builtin") {
        card->controller = ControllerChoice::Builtin;
    } else if (text.controller == "btvirt") {
        card->controller = ControllerChoice::Btvirt;
    } else if (text.controller.rfind("btvirt:", 0) == 0 && text.controller.size() > 7) {
        card->controller = ControllerChoice::Btvirt;
        card->btvirtSocket = text.controller.substr(7);
        std::string refused = RefuseUnusableBtvirtSocket(card->btvirtSocket);
        if (!refused.empty()) return refused;
    } else {
        return Refusal("--controller", text.controller);
    }
    uint64_t rate = 0;
    if (!text.rate.empty() && !ParseCount(text.rate, UINT32_MAX, &rate)) return Refusal("--rate", text.rate);
    card->rate = static_cast<uint32_t>(rate);
    if (card->rate == 0) {
        card->rate = HighestRate(card->card);
        return {};
    }
    std::vector<uint32_t> rates = RatesOf(card->card);
    if (std::find(rates.begin(), rates.end(), card->rate) == rates.end()) {
        return "--rate: the " + std::string(CardName(card->card)) + " card runs at " + JoinRates(card->card) +
               " bits per second, not " + std::to_string(card->rate);
    }
    return {};
}

std::string FinishCaptureOptions(const CaptureText& text, CaptureOptions* capture) {
    if (!text.btsnoop.empty()) {
        return "--btsnoop is no more: -w FILE records in btmon's format (as btmon -w does), --capture FILE in "
               "btsnoop with the HCI UART datalink";
    }
    // "btsnoop" names the h4 format too: its file is a btsnoop one with the
    // HCI UART datalink.
    if (text.format.empty() || text.format == "h4" || text.format == "btsnoop") {
        capture->captureFormat = sim::CaptureFormat::Btsnoop;
    } else if (text.format == "monitor") {
        capture->captureFormat = sim::CaptureFormat::Monitor;
    } else {
        return Refusal("--format", text.format);
    }
    if (!text.format.empty() && capture->capturePath.empty()) {
        return "--format says how --capture records, and no --capture FILE was given";
    }
    if (!text.monitor.empty() && text.monitor != "pty") return Refusal("--monitor", text.monitor);
    capture->monitorPty = !text.monitor.empty();
    if (!capture->writePath.empty() && capture->writePath == capture->capturePath) {
        return "--write and --capture name the same file";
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
            return "--listen tcp:PORT takes a port number from 0 (any free port) to 65535, not '" + value.substr(4) +
                   "'";
        }
        options->listen = ListenKind::Tcp;
        options->tcpPort = static_cast<uint16_t>(port);
    } else {
        return Refusal("--listen", value);
    }
    return {};
}

// The command as hcitool cmd takes it, OGF OCF, or as one 16-bit OPCODE:
// a first number of at most 0x3F can only be an OGF (the opcodes below
// 0x40 all have OGF 0, which holds no command but NOP), so it needs its
// OCF after it; a larger one is the opcode. Each parameter is one byte,
// as hcitool takes them.
std::string FinishHci(const std::vector<std::string>& words, const std::string& timeout, HciOptions* hci) {
    if (hci->connect.empty()) return "hci needs --connect: it takes " + TakesText("--connect");
    uint64_t value = 0;
    if (!timeout.empty()) {
        if (!ParseCount(timeout, UINT32_MAX, &value)) return Refusal("--timeout", timeout);
        hci->timeoutMs = static_cast<uint32_t>(value);
    }
    if (!ParseHex(words[0], 0xFFFF, &value)) {
        return "the command takes OGF OCF or a 16-bit OPCODE in hex, such as 0x04 0x0009 or 0x1009, not '" + words[0] +
               "'";
    }
    size_t parametersAt = 1;
    if (value <= 0x3F) {
        uint64_t ocf = 0;
        if (words.size() < 2 || !ParseHex(words[1], 0x3FF, &ocf)) {
            return "OGF " + words[0] + " needs its OCF after it, in hex from 0x000 to 0x3ff" +
                   (words.size() < 2 ? std::string() : ", not '" + words[1] + "'") + " (an OPCODE is above 0x3f)";
        }
        hci->opcode = static_cast<uint16_t>(value << 10 | ocf);
        parametersAt = 2;
    } else {
        hci->opcode = static_cast<uint16_t>(value);
    }
    for (size_t i = parametersAt; i < words.size(); ++i) {
        if (!ParseHex(words[i], 0xFF, &value)) {
            return "PARAM takes one byte in hex, as hcitool cmd does (write 0x1234 as 34 12), not '" + words[i] + "'";
        }
        hci->parameters.push_back(static_cast<uint8_t>(value));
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

namespace {

// What CLI11 found wrong, in the words of the rest of the program: the
// option it is about, what that takes, and nothing of CLI11's own texts.
std::string UsageProblem(const CLI::ParseError& error) {
    std::string message = error.what();
    std::string option = message.substr(0, message.find_first_of(": "));
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        std::string takes = TakesText(option);
        return takes.empty() ? option + " takes no value" : option + " takes " + takes + "; none was given";
    }
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
        return option + " is needed: it takes " + TakesText(option);
    }
    if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr) return option + " takes no value";
    return message;
}

// Arguments left over: an option the command does not have (perhaps
// another command's), or an argument it takes none of.
std::string ExtrasProblem(const std::vector<std::string>& extras, const CLI::App* command,
                          const std::vector<CLI::App*>& commands) {
    std::string extra = extras.front();
    if (extra.empty() || extra[0] != '-') return "unexpected argument '" + extra + "'";
    std::string name = extra.substr(0, extra.find('='));
    std::string text = "unknown option " + name;
    for (const CLI::App* other : commands) {
        if (other != command && other->get_option_no_throw(name) != nullptr) {
            text += " (an option of btcard " + other->get_name() + ")";
            break;
        }
    }
    return text;
}

void PrintUsageError(const std::string& where, const std::string& problem) {
    std::fprintf(stderr, "%s: %s\n(%s --help lists the options)\n", where.c_str(), problem.c_str(), where.c_str());
}

}  // namespace

int ParseCommandLine(int argc, char** argv, CommandLine* line) {
    CLI::App app("the PC Card Bluetooth driver on a modelled card", "btcard");
    app.formatter(std::make_shared<BluezStyleFormatter>());
    app.set_help_flag("-h,--help", "show this help");
    app.set_version_flag("--version", Version(), "show the version");
    // The command and any argument CLI11 cannot place are checked below,
    // so that every refusal is in the program's own words.
    app.require_subcommand(0, 1);
    app.allow_extras();
    app.footer(
        "exit status: 0 success, 1 a step or the device failed, 2 a wrong command line\n"
        "'btcard COMMAND --help' lists the options of each command.\n");

    CardText demoCard, runCard;
    CaptureText demoCapture, runCapture;
    std::string bytes, listen, timeout, fault;
    std::vector<std::string> words;

    CLI::App* demo = app.add_subcommand("demo", "an HCI session on the modelled card through the driver, printed");
    demo->set_help_flag("-h,--help", "show this help");
    demo->allow_extras();
    AddCardOptions(demo, &demoCard, &line->demo.card);
    demo->add_option("-b,--bytes", bytes,
                     "bytes each way through the controller's local loopback (default 65536, at most 1073741824; "
                     "built-in controller)")
        ->type_name("N");
    demo->add_option("--expect-bdaddr", line->demo.faults.expectedBdAddr,
                     "the address Read_BD_ADDR must report (default the built-in controller's own, any with btvirt)")
        ->type_name("ADDR");
    AddCaptureOptions(demo, &line->demo.capture, &demoCapture);
    demo->add_flag("--json", line->demo.json, "the summary as one JSON object on standard output");
    // Test hooks: make one step fail on purpose. Not in the help.
    demo->add_option("--fault", fault, "")->group("");
    demo->footer("exit status: 0 when every step checked out, 1 when one failed, 2 a wrong command line\n");

    CLI::App* run = app.add_subcommand("run", "the device's H4 byte stream for a host stack, one client at a time");
    run->set_help_flag("-h,--help", "show this help");
    run->allow_extras();
    run->add_option("-l,--listen", listen,
                    "unix:PATH, tcp:PORT (127.0.0.1; 0 picks a free port) or pty: where a client connects")
        ->type_name("WHERE")
        ->required();
    AddCardOptions(run, &runCard, &line->run.card);
    AddCaptureOptions(run, &line->run.capture, &runCapture);
    run->add_flag("--no-console", line->run.noConsole,
                  "read no console commands (for scripts; a terminal in the background is left alone anyway)");
    std::string runFault;
    run->add_option("--fault", runFault, "")->group("");
    run->footer("console commands (standard input, one per line, one answer line each):\n" + ConsoleCommandsText() +
                "exit status: 0 after quit or a signal (SIGINT, SIGTERM, SIGHUP), 1 when the device failed, "
                "2 a wrong command line\n");

    CLI::App* hci = app.add_subcommand("hci", "one HCI command to a running `btcard run`, its answer decoded");
    hci->set_help_flag("-h,--help", "show this help");
    hci->allow_extras();
    hci->add_option("-C,--connect", line->hci.connect,
                    "unix:PATH, tcp:[HOST:]PORT (HOST 127.0.0.1 when left out) or /dev/pts/N of the bridge")
        ->type_name("WHERE")
        ->required();
    hci->add_option("-t,--timeout", timeout, "how long to wait for the answer (default 2000; 0 waits for ever)")
        ->type_name("MS");
    hci->add_option("command", words,
                    "OGF OCF as hcitool cmd takes them (0x04 0x0009), or one OPCODE above 0x3f (0x1009), then one "
                    "byte in hex per PARAM (01 or 0x33 0x8b 0x9e)")
        ->type_name("OGF OCF|OPCODE [PARAM...]")
        ->required();
    hci->footer(
        "exit status: 0 the command was answered with status 0x00, 1 another status or no answer, "
        "2 a wrong command line\n");
    const std::vector<CLI::App*> commands = {demo, run, hci};

    // `btcard help` and `btcard version`, as the options.
    if (argc == 2 && std::string(argv[1]) == "help") {
        std::fputs(app.help().c_str(), stdout);
        return kExitSuccess;
    }
    if (argc == 2 && std::string(argv[1]) == "version") {
        std::printf("%s\n", Version().c_str());
        return kExitSuccess;
    }
    CLI::App* parsed = nullptr;
    std::string where = "btcard";
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        CLI::App* asked = &app;
        for (CLI::App* sub : commands) {
            if (sub->parsed()) asked = sub;
        }
        std::fputs(asked->help().c_str(), stdout);
        return kExitSuccess;
    } catch (const CLI::CallForVersion&) {
        std::printf("%s\n", Version().c_str());
        return kExitSuccess;
    } catch (const CLI::ParseError& error) {
        for (CLI::App* sub : commands) {
            if (sub->parsed()) where += " " + sub->get_name();
        }
        PrintUsageError(where, UsageProblem(error));
        return kExitUsage;
    }
    for (CLI::App* sub : commands) {
        if (sub->parsed()) parsed = sub;
    }
    if (parsed == nullptr) {
        std::vector<std::string> extras = app.remaining();
        std::string problem = "a command is needed: demo, run or hci";
        if (!extras.empty() && !extras.front().empty() && extras.front()[0] == '-') {
            problem = ExtrasProblem(extras, &app, commands) + "; the options follow a command: demo, run or hci" +
                      (extras.front() == "-V" || extras.front() == "-v" ? " (--version prints the version)" : "");
        } else if (!extras.empty()) {
            problem = "unknown command '" + extras.front() + "': the commands are demo, run and hci";
        }
        PrintUsageError(where, problem);
        return kExitUsage;
    }
    where += " " + parsed->get_name();
    if (!parsed->remaining().empty()) {
        PrintUsageError(where, ExtrasProblem(parsed->remaining(), parsed, commands));
        return kExitUsage;
    }

    std::string problem;
    if (parsed == demo) {
        line->command = CommandKind::Demo;
        line->demo.transferBytesGiven = !bytes.empty();
        uint64_t count = line->demo.transferBytes;
        if (!bytes.empty() && !ParseCount(bytes, 1u << 30, &count)) problem = Refusal("--bytes", bytes);
        line->demo.transferBytes = static_cast<uint32_t>(count);
        if (problem.empty()) problem = FinishCardOptions(demoCard, &line->demo.card);
        if (problem.empty()) problem = FinishCaptureOptions(demoCapture, &line->demo.capture);
        if (problem.empty() && !line->demo.faults.expectedBdAddr.empty() &&
            !ValidBdAddrText(line->demo.faults.expectedBdAddr)) {
            problem = Refusal("--expect-bdaddr", line->demo.faults.expectedBdAddr);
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
    } else if (parsed == run) {
        line->command = CommandKind::Run;
        problem = FinishListen(listen, &line->run);
        if (problem.empty()) problem = FinishCardOptions(runCard, &line->run.card);
        if (problem.empty()) problem = FinishCaptureOptions(runCapture, &line->run.capture);
        if (problem.empty() && !runFault.empty()) {
            if (runFault == "overrun") {
                line->run.overrunAtFirstClient = true;
            } else {
                problem = "unknown fault '" + runFault + "'";
            }
        }
    } else {
        line->command = CommandKind::Hci;
        problem = FinishHci(words, timeout, &line->hci);
    }
    if (!problem.empty()) {
        PrintUsageError(where, problem);
        return kExitUsage;
    }
    return -1;
}

}  // namespace btcard
