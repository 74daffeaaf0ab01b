// btcard: the driver for the PC Card Bluetooth radio, run on the modelled
// card. `btcard demo` shows an HCI session through the driver; `btcard run`
// lets a real host stack in.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/host.h"
#include "tools/btcard/demo.h"
#include "tools/btcard/options.h"
#include "tools/btcard/run_command.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
        std::fputs(btcard::UsageText().c_str(), args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    plat::host::WarnIfRealTimeRefused("btcard");
    std::string command = args[0];
    args.erase(args.begin());
    if (command == "demo") {
        btcard::DemoOptions options;
        std::string error = btcard::ParseDemoOptions(args, &options);
        if (!error.empty()) {
            std::fprintf(stderr, "btcard demo: %s\n", error.c_str());
            return 2;
        }
        return btcard::RunDemo(options);
    }
    if (command == "run") {
        btcard::RunOptions options;
        std::string error = btcard::ParseRunOptions(args, &options);
        if (!error.empty()) {
            std::fprintf(stderr, "btcard run: %s\n", error.c_str());
            return 2;
        }
        return btcard::RunBridge(options);
    }
    std::fprintf(stderr, "btcard: unknown command '%s'\n%s", command.c_str(), btcard::UsageText().c_str());
    return 2;
}
