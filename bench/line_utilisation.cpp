// Line utilisation: full-duplex ACL loopback through the built-in controller
// at each card type's top rate (Ericsson 460800, Tervalo 921600), H4 bytes
// per second each way as a share of the line's byte rate (rate / 10, 8N1).
// Targets: 98 % or more each way, and nothing lost: no byte the card lost,
// no overrun. Beside them, the register accesses per byte each way, counted
// in a window in the middle of the run.
//
//   bench_line_utilisation [--seconds 60] [--warmup 2] [--card ericsson|tervalo|both]
//                          [--stop-level-cleared] [--load] [--out DIR]
//
// --load: one busy thread per core at normal priority beside the run.
// --stop-level-cleared: the card's RTS stop level cleared after the open
// (IOCTL_OSKRA_SET_RTS_STOP_LEVEL 0): a full card loses bytes instead of
// holding its module off, and every loss is laid to whoever was late.
#include <cstdio>
#include <string>

#include "bench/bench_report.h"
#include "bench/loopback_host.h"
#include "bench/machine_load.h"
#include "bench/modelled_port.h"
#include "bench/overrun_breakdown.h"
#include "bench/register_cost.h"
#include "device/device_context.h"
#include "platform/host.h"
#include "sim/world.h"
#include "support/debug_print.h"
#include "tools/driver_module.h"

int main(int argc, char** argv) {
    const bench::Args args(argc, argv,
                           {"--seconds S", "--warmup S", "--card ericsson|tervalo|both", "--stop-level-cleared"});
    const double seconds = args.Number("--seconds", 60);
    const double warmup = args.Number("--warmup", 2);
    debugMask = 0;
    tools::RegisterDriverModule();
    const bench::MachineLoad load(args, "bench_line_utilisation");

    bench::Figures figures(
        load.Named(args.Flag("--stop-level-cleared") ? "line_utilisation_stop_level_cleared" : "line_utilisation"));
    figures.Note(load.Describe());
    bool ok = true;
    const std::string only = args.Text("--card", "both");
    for (const uint8_t type : {sim::kEricssonCardType, sim::kTervaloCardType}) {
        if ((only == "ericsson" && type != sim::kEricssonCardType) ||
            (only == "tervalo" && type != sim::kTervaloCardType)) {
            continue;
        }
        const char* name = type == sim::kEricssonCardType ? "ericsson" : "tervalo";
        const uint32_t rate = bench::ModelledPort::TopRate(type);
        sim::World world;  // paced
        bench::ModelledPort port(world, 0, type, nullptr, sim::LinkPacing::Default, !args.Flag("--stop-level-cleared"));
        std::string error;
        if (!port.Open(&error) || !port.SetRate(rate)) {
            std::fprintf(stderr, "line utilisation: %s card: %s\n", name,
                         error.empty() ? "rate not taken" : error.c_str());
            ok = false;
            continue;
        }
        bench::LoopbackHost host(port);
        if (!host.Start(&error)) {
            std::fprintf(stderr, "line utilisation: %s card: %s\n", name, error.c_str());
            ok = false;
            continue;
        }
        // The losses are counted over the whole run; the register accesses
        // after it, while the traffic still flows, so that the counting
        // window's bookkeeping does not disturb the figures.
        const sim::LinkCounters start = port.Card().Counters();
        const uint64_t startedAt = bench::WallMicrosecondsNow();
        const uint64_t overrunsAtStart = port.Ctx()->hwOverrunCount.load();
        sim::LinkCounters link;
        uint64_t overrunsAtEnd = 0;
        bench::RegisterCost cost;
        const bench::LoopbackFigures f = host.Run(warmup, seconds, 1021, [&] {
            link = port.Card().Counters();
            overrunsAtEnd = port.Ctx()->hwOverrunCount.load();
            cost = bench::CountRegisterAccesses(world.GetSocket(0), port.Card(), 0.1);
        });
        const uint64_t lost = link.bytesLost - start.bytesLost;
        const uint64_t overruns = overrunsAtEnd - overrunsAtStart;
        const double lineBytes = rate / 10.0;
        const double toHost = 100.0 * f.bytesRead / f.seconds / lineBytes;
        const double toCard = 100.0 * f.bytesWritten / f.seconds / lineBytes;
        const std::string prefix = std::string(name) + " " + std::to_string(rate) + ": ";
        figures.Add(prefix + "card to host", toHost, "% of line", ">= 98 %", toHost >= 98.0 ? 1 : 0);
        figures.Add(prefix + "host to card", toCard, "% of line", ">= 98 %", toCard >= 98.0 ? 1 : 0);
        // A byte the card lost (its buffers and FIFO full: the interrupt
        // was served too late) damages the packet it belonged to.
        figures.Add(prefix + "bytes the card lost", static_cast<double>(lost), "bytes", "0", lost == 0 ? 1 : 0);
        figures.Add(prefix + "overruns the driver counted", static_cast<double>(overruns), "", "0",
                    overruns == 0 ? 1 : 0);
        bench::AddOverrunBreakdown(figures, prefix, port.Card(), startedAt);
        figures.Add(prefix + "card to host", f.bytesRead / f.seconds, "bytes/s");
        figures.Add(prefix + "host to card", f.bytesWritten / f.seconds, "bytes/s");
        figures.Add(prefix + "packets back damaged", static_cast<double>(f.damaged), "packets");
        figures.Add(prefix + "all credits given up (nothing came back)", static_cast<double>(f.creditsRestored),
                    "times");
        if (cost.counted) {
            figures.Add(prefix + "register accesses per byte received", cost.receivePerByte, "accesses");
            figures.Add(prefix + "register accesses per byte sent", cost.transmitPerByte, "accesses");
            figures.Add(prefix + "service accesses per byte either way", cost.servicePerByte, "accesses");
        }
        figures.Add(prefix + "measured over", f.seconds, "s");
        const sim::CardState state = port.Card().State();
        figures.Add(prefix + "card and module rate at the end", state.cardRate == state.moduleRate ? state.cardRate : 0,
                    "bit/s", std::to_string(rate), state.cardRate == rate && state.moduleRate == rate ? 1 : 0);
        figures.Add(prefix + "times the driver held the far side off (RTS)", port.Ctx()->flowStopCount.load(), "");
        const bool grew = port.RingsGrew();
        figures.Add(prefix + "rings grew", grew ? 1 : 0, "", "0", grew ? 0 : 1);
    }
    figures.Publish(args.OutputDir());
    return ok ? 0 : 1;
}
