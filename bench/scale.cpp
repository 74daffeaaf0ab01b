// Scale: 1, 2, 4 and 8 devices in one process, each with a card of its own
// at its top rate (Ericsson and Tervalo cards in turn), all running
// full-duplex ACL loopback at once. Each card must keep its line
// utilisation (98 % each way) and lose nothing (no byte the card lost, no
// overrun the driver counted; each loss laid to whoever was late), and the
// process's CPU must grow at most linearly with the number of devices.
//
//   bench_scale [--seconds 10] [--devices 8] [--stop-level-cleared] [--load] [--out DIR]   (see bench_line_utilisation)
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "bench/loopback_host.h"
#include "bench/machine_load.h"
#include "bench/modelled_port.h"
#include "bench/overrun_breakdown.h"
#include "device/device_context.h"
#include "sim/world.h"
#include "support/debug_print.h"
#include "tools/driver_module.h"

namespace {

struct CardFigures {
    std::string name;   // "ericsson 460800 #0"
    double toHost = 0;  // % of line
    double toCard = 0;
    uint64_t bytesLost = 0;  // by the card
    uint64_t overruns = 0;   // counted by the driver
};

struct Round {
    std::vector<CardFigures> cards;
    double worstUtilisation = 0;  // % of line, either way, of the worst device
    double cpuCores = 0;          // process CPU seconds per second
    double cpuPerByte = 0;        // process CPU seconds per H4 byte carried (both ways, all devices)
    bool ringsGrew = false;
    bool ok = true;
};

Round RunRound(int devices, double seconds, bool stopLevel, bench::Figures& report) {
    Round round;
    sim::World world;
    std::vector<std::unique_ptr<bench::ModelledPort>> ports;
    std::vector<std::unique_ptr<bench::LoopbackHost>> hosts;
    for (int i = 0; i < devices; ++i) {
        const uint8_t type = i % 2 == 0 ? sim::kEricssonCardType : sim::kTervaloCardType;
        ports.push_back(std::make_unique<bench::ModelledPort>(world, static_cast<uint8_t>(i), type, nullptr,
                                                              sim::LinkPacing::Default, stopLevel));
    }
    // Opening resets each card and waits out its settle time: all at once.
    std::vector<std::thread> openers;
    std::vector<int> opened(devices, 0);
    for (int i = 0; i < devices; ++i) {
        openers.emplace_back([&, i] {
            std::string error;
            bench::ModelledPort& port = *ports[i];
            if (!port.Open(&error) || !port.SetRate(bench::ModelledPort::TopRate(port.CardType()))) return;
            opened[i] = 1;
        });
    }
    for (std::thread& t : openers) t.join();
    for (int i = 0; i < devices; ++i) {
        hosts.push_back(std::make_unique<bench::LoopbackHost>(*ports[i]));
        std::string error;
        if (!opened[i] || !hosts.back()->Start(&error)) round.ok = false;
    }
    if (!round.ok) return round;
    std::vector<bench::LoopbackFigures> figures(devices);
    std::vector<uint64_t> lostAtStart(devices), overrunsAtStart(devices);
    for (int i = 0; i < devices; ++i) {
        lostAtStart[i] = ports[i]->Card().Counters().bytesLost;
        overrunsAtStart[i] = ports[i]->Ctx()->hwOverrunCount.load();
    }
    const uint64_t startedAt = bench::WallMicrosecondsNow();
    const double cpu0 = bench::CpuSecondsOfProcess();
    const double start = bench::WallSeconds();
    std::vector<std::thread> runners;
    for (int i = 0; i < devices; ++i) {
        runners.emplace_back([&, i] { figures[i] = hosts[i]->Run(1.0, seconds); });
    }
    for (std::thread& t : runners) t.join();
    const double cpu = bench::CpuSecondsOfProcess() - cpu0;
    round.cpuCores = cpu / (bench::WallSeconds() - start);
    round.worstUtilisation = 1e9;
    double carried = 0;
    for (int i = 0; i < devices; ++i) {
        carried += static_cast<double>(figures[i].bytesRead + figures[i].bytesWritten);
        const uint32_t rate = bench::ModelledPort::TopRate(ports[i]->CardType());
        const double line = rate / 10.0;
        CardFigures card;
        card.name = std::string(ports[i]->CardType() == sim::kEricssonCardType ? "ericsson " : "tervalo ") +
                    std::to_string(rate) + " #" + std::to_string(i);
        card.toHost = 100.0 * figures[i].bytesRead / figures[i].seconds / line;
        card.toCard = 100.0 * figures[i].bytesWritten / figures[i].seconds / line;
        card.bytesLost = ports[i]->Card().Counters().bytesLost - lostAtStart[i];
        card.overruns = ports[i]->Ctx()->hwOverrunCount.load() - overrunsAtStart[i];
        round.worstUtilisation = std::min({round.worstUtilisation, card.toHost, card.toCard});
        round.ringsGrew = round.ringsGrew || ports[i]->RingsGrew();
        bench::AddOverrunBreakdown(report, std::to_string(devices) + " device(s), " + card.name + ": ",
                                   ports[i]->Card(), startedAt);
        round.cards.push_back(card);
    }
    round.cpuPerByte = carried > 0 ? cpu / carried : 0;
    return round;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Args args(argc, argv, {"--seconds S", "--devices N", "--stop-level-cleared"});
    const bench::MachineLoad load(args, "bench_scale");
    const double seconds = args.Number("--seconds", 10);
    const int most = static_cast<int>(args.Number("--devices", 8));
    debugMask = 0;
    tools::RegisterDriverModule();
    bench::Figures figures(load.Named(args.Flag("--stop-level-cleared") ? "scale_stop_level_cleared" : "scale"));
    figures.Note(load.Describe());
    double cpuPerByteOfOne = 0;
    bool ok = true;
    for (int devices = 1; devices <= most; devices *= 2) {
        const Round round = RunRound(devices, seconds, !args.Flag("--stop-level-cleared"), figures);
        const std::string prefix = std::to_string(devices) + " device(s): ";
        if (!round.ok) {
            figures.Add(prefix + "did not start", 1, "", "", 0);
            ok = false;
            continue;
        }
        if (devices == 1) cpuPerByteOfOne = round.cpuPerByte;
        figures.Add(prefix + "worst utilisation either way", round.worstUtilisation, "% of line", ">= 98 %",
                    round.worstUtilisation >= 98 ? 1 : 0);
        for (const CardFigures& card : round.cards) {
            const std::string each = prefix + card.name + ": ";
            figures.Add(each + "card to host", card.toHost, "% of line", ">= 98 %", card.toHost >= 98 ? 1 : 0);
            figures.Add(each + "host to card", card.toCard, "% of line", ">= 98 %", card.toCard >= 98 ? 1 : 0);
            figures.Add(each + "bytes the card lost", static_cast<double>(card.bytesLost), "bytes", "0",
                        card.bytesLost == 0 ? 1 : 0);
            figures.Add(each + "overruns the driver counted", static_cast<double>(card.overruns), "", "0",
                        card.overruns == 0 ? 1 : 0);
        }
        figures.Add(prefix + "process CPU", round.cpuCores, "cores");
        figures.Add(prefix + "process CPU per byte carried", round.cpuPerByte * 1e9, "ns/byte");
        if (devices > 1 && cpuPerByteOfOne > 0) {
            // Linear growth: each byte costs what it cost with one device.
            const double growth = round.cpuPerByte / cpuPerByteOfOne;
            figures.Add(prefix + "CPU per byte / that of one device", growth, "", "<= 1.2 (linear)",
                        growth <= 1.2 ? 1 : 0);
        }
        figures.Add(prefix + "rings grew", round.ringsGrew ? 1 : 0, "", "0", round.ringsGrew ? 0 : 1);
    }
    figures.Note(
        "CPU is the whole process: the card model's link and interrupt threads with the driver's; the "
        "cards differ in rate (Ericsson 460800, Tervalo 921600), so CPU is compared per byte carried");
    figures.Publish(args.OutputDir());
    return ok ? 0 : 1;
}
