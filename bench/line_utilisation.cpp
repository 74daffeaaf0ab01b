// Line utilisation: full-duplex ACL loopback through the built-in controller
// at each card type's top rate (Ericsson 460800, Tervalo 921600), H4 bytes
// per second each way as a share of the line's byte rate (rate / 10, 8N1).
// Target: 98 % or more in the busier direction (card to host: every packet
// comes back with its Number_Of_Completed_Packets).
//
//   bench_line_utilisation [--seconds 60] [--warmup 2] [--card ericsson|tervalo|both]
//                          [--hold-module] [--out DIR]
//
// --hold-module: a full card holds the module off instead of losing bytes
// (for a host that cannot promise the interrupt thread the processor
// within half a millisecond; see the card model's holdModuleWhenFull).
#include <cstdio>
#include <string>

#include "bench/bench_report.h"
#include "bench/loopback_host.h"
#include "bench/modelled_port.h"
#include "device/device_context.h"
#include "platform/host.h"
#include "sim/world.h"
#include "support/debug_print.h"
#include "tools/driver_module.h"

int main(int argc, char** argv) {
    const bench::Args args(argc, argv);
    const double seconds = args.Number("--seconds", 60);
    const double warmup = args.Number("--warmup", 2);
    debugMask = 0;
    tools::RegisterDriverModule();

    bench::Figures figures(args.Flag("--hold-module") ? "line_utilisation_module_held" : "line_utilisation");
    bool ok = true;
    const std::string only = args.Text("--card", "both");
    for (const uint8_t type : {sim::kEricssonCardType, sim::kTervaloCardType}) {
        if ((only == "ericsson" && type != sim::kEricssonCardType) || (only == "tervalo" && type != sim::kTervaloCardType)) {
            continue;
        }
        const char* name = type == sim::kEricssonCardType ? "ericsson" : "tervalo";
        const uint32_t rate = bench::ModelledPort::TopRate(type);
        sim::World world;  // paced
        bench::ModelledPort port(world, 0, type, nullptr, sim::LinkPacing::Default, args.Flag("--hold-module"));
        std::string error;
        if (!port.Open(&error) || !port.SetRate(rate)) {
            std::fprintf(stderr, "line utilisation: %s card: %s\n", name, error.empty() ? "rate not taken" : error.c_str());
            ok = false;
            continue;
        }
        bench::LoopbackHost host(port);
        if (!host.Start(&error)) {
            std::fprintf(stderr, "line utilisation: %s card: %s\n", name, error.c_str());
            ok = false;
            continue;
        }
        const bench::LoopbackFigures f = host.Run(warmup, seconds);
        const sim::LinkCounters link = port.Card().Counters();
        const double lineBytes = rate / 10.0;
        const double toHost = 100.0 * f.bytesRead / f.seconds / lineBytes;
        const double toCard = 100.0 * f.bytesWritten / f.seconds / lineBytes;
        const std::string prefix = std::string(name) + " " + std::to_string(rate) + ": ";
        figures.Add(prefix + "card to host (busier)", toHost, "% of line", ">= 98 %", toHost >= 98.0 ? 1 : 0);
        figures.Add(prefix + "host to card", toCard, "% of line");
        figures.Add(prefix + "card to host", f.bytesRead / f.seconds, "bytes/s");
        figures.Add(prefix + "host to card", f.bytesWritten / f.seconds, "bytes/s");
        // A byte the card lost (its buffers and FIFO full: the interrupt
        // was served too late) damages the packet it belonged to.
        figures.Add(prefix + "packets back damaged", static_cast<double>(f.damaged), "packets");
        figures.Add(prefix + "bytes the card lost (overrun)", static_cast<double>(link.bytesLost), "bytes");
        figures.Add(prefix + "credits lost with a packet, given up", static_cast<double>(f.creditsRestored), "times");
        figures.Add(prefix + "measured over", f.seconds, "s");
        const sim::CardState state = port.Card().State();
        figures.Add(prefix + "card and module rate at the end", state.cardRate == state.moduleRate ? state.cardRate : 0,
                    "bit/s", std::to_string(rate), state.cardRate == rate && state.moduleRate == rate ? 1 : 0);
        figures.Add(prefix + "overruns the driver counted", port.Ctx()->hwOverrunCount.load(), "");
        figures.Add(prefix + "times the driver held the far side off (RTS)", port.Ctx()->flowStopCount.load(), "");
        const bool grew = port.RingsGrew();
        figures.Add(prefix + "rings grew", grew ? 1 : 0, "", "0", grew ? 0 : 1);
    }
    figures.Publish(args.OutputDir());
    return ok ? 0 : 1;
}
