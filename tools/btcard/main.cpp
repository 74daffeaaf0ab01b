// btcard: the driver for the PC Card Bluetooth radio, run on the modelled
// card. `btcard demo` shows an HCI session through the driver; `btcard run`
// lets a real host stack in; `btcard hci` sends one command to a running
// bridge.
#include "platform/host.h"
#include "tools/btcard/demo.h"
#include "tools/btcard/hci_command.h"
#include "tools/btcard/options.h"
#include "tools/btcard/run_command.h"

int main(int argc, char** argv) {
    btcard::CommandLine line;
    int status = btcard::ParseCommandLine(argc, argv, &line);
    if (status >= 0) return status;
    if (line.command == btcard::CommandKind::Demo || line.command == btcard::CommandKind::Run) {
        plat::host::WarnIfRealTimeRefused("btcard");
    }
    switch (line.command) {
        case btcard::CommandKind::Demo:
            return btcard::RunDemo(line.demo);
        case btcard::CommandKind::Run:
            return btcard::RunBridge(line.run);
        case btcard::CommandKind::Hci:
            return btcard::RunHciCommand(line.hci);
        case btcard::CommandKind::None:
            break;
    }
    return btcard::kExitUsage;
}
