// The btcard program's command line: which card, which controller behind it,
// the line rate, and the options of each command. Parsed with CLI11; the
// help text follows BlueZ's tools ("name - description", then one line per
// option with its argument, default and meaning).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/btsnoop.h"

namespace btcard {

// Exit statuses of the program.
constexpr int kExitSuccess = 0;
constexpr int kExitFailed = 1;  // a step of the demo, the device or the bridge failed
constexpr int kExitUsage = 2;   // the command line was wrong

enum class CardKind { Ericsson, Tervalo };

enum class ControllerChoice { Builtin, Btvirt };

// The modelled card and what sits behind its Bluetooth module.
struct CardOptions {
    CardKind card = CardKind::Ericsson;
    ControllerChoice controller = ControllerChoice::Builtin;
    // btvirt's BR/EDR socket; empty means btvirt's own default path.
    std::string btvirtSocket;
    // The line rate between card and module once the device is open; 0 means
    // the card's highest rate.
    uint32_t rate = 0;
    // The driver's debugger output goes to standard error (else nowhere).
    bool debugOutput = false;
    // One decoded line per HCI packet on standard error.
    bool verbose = false;
};

// Where the traffic is recorded: -w FILE in btmon's own format (as btmon's
// -w writes it), --capture FILE in the format --format names (by default
// btsnoop with the HCI UART datalink), and --monitor pty, a live stream of
// BlueZ's TTY monitor protocol for `btmon -d`. Any of them may be absent.
struct CaptureOptions {
    std::string writePath;
    std::string capturePath;
    sim::CaptureFormat captureFormat = sim::CaptureFormat::Btsnoop;
    bool monitorPty = false;
};

// Faults a test can ask for, to prove that a failing step is reported and
// changes the exit status. Not listed in the help text.
struct DemoFaults {
    bool moduleIgnoresRateCommand = false;  // the Ericsson module never answers 0xFC09
    bool overrunDuringTransfer = false;     // the card overruns once while the loopback data flows
    std::string expectedBdAddr;             // "AA:BB:CC:DD:EE:FF": Read_BD_ADDR must report it
};

struct DemoOptions {
    CardOptions card;
    CaptureOptions capture;
    uint32_t transferBytes = 65536;  // each way, through local loopback
    bool transferBytesGiven = false;
    bool json = false;  // the summary as one JSON object on standard output
    DemoFaults faults;
};

enum class ListenKind { Unix, Tcp, Pty };

struct RunOptions {
    CardOptions card;
    CaptureOptions capture;
    ListenKind listen = ListenKind::Unix;
    std::string unixPath;
    uint16_t tcpPort = 0;  // 0: a free port, chosen by the system
    bool noConsole = false;
    // Test hook: the card overruns once when the first client comes.
    bool overrunAtFirstClient = false;
};

struct HciOptions {
    std::string connect;  // unix:PATH, tcp:[HOST:]PORT or a terminal's path
    uint16_t opcode = 0;
    std::vector<uint8_t> parameters;
    uint32_t timeoutMs = 2000;  // 0: wait for ever
};

enum class CommandKind { None, Demo, Run, Hci };

struct CommandLine {
    CommandKind command = CommandKind::None;
    DemoOptions demo;
    RunOptions run;
    HciOptions hci;
};

// Card type code as the card's auxiliary register reports it.
uint8_t CardTypeCode(CardKind card);
const char* CardName(CardKind card);
// The highest line rate the card type takes.
uint32_t HighestRate(CardKind card);
// The rate the card runs at right after a reset.
uint32_t DefaultRate(CardKind card);
// The rates the card type's line-rate switch takes.
std::vector<uint32_t> RatesOf(CardKind card);
// "57600, 115200, 230400, 460800"
std::string JoinRates(CardKind card);

// Parses the command line into *line. Returns -1 when a command is to run,
// else the exit status (0 after --help or --version, 2 for a usage error,
// with its message on standard error).
int ParseCommandLine(int argc, char** argv, CommandLine* line);

// The console's commands, one per line, for `run --help` and `help`.
std::string ConsoleCommandsText();

}  // namespace btcard
