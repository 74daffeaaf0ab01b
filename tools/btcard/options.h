// The btcard program's command line: which card, which controller behind it,
// the line rate, and the options of each command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace btcard {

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
};

// Faults a test can ask for, to prove that a failing step is reported and
// changes the exit status. Not listed in the help text.
struct DemoFaults {
    bool moduleIgnoresRateCommand = false;  // the Ericsson module never answers 0xFC09
    std::string expectedBdAddr;             // "AA:BB:CC:DD:EE:FF": Read_BD_ADDR must report it
};

struct DemoOptions {
    CardOptions card;
    uint32_t transferBytes = 65536;  // each way, through local loopback
    DemoFaults faults;
};

enum class ListenKind { Unix, Tcp, Pty };

struct RunOptions {
    CardOptions card;
    ListenKind listen = ListenKind::Unix;
    std::string unixPath;
    uint16_t tcpPort = 0;  // 0: a free port, chosen by the system
    std::string btsnoopPath;  // empty: no capture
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

// Each returns an empty string on success, else a message for the user.
std::string ParseDemoOptions(const std::vector<std::string>& args, DemoOptions* options);
std::string ParseRunOptions(const std::vector<std::string>& args, RunOptions* options);

// Usage text of the whole program.
std::string UsageText();

}  // namespace btcard
